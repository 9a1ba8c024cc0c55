// Shared pieces of the launcher's end-to-end tests: setup media in unique folders, the
// service's registry state, Wine's per-program Windows version, and one launcher run watched
// from outside (its message boxes answered with OK, its installer runs read from the log).
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "box_watcher.h"
#include "child_process.h"
#include "installer_log.h"
#include "unique.h"

namespace tarnwick::test {

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService";
constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";
constexpr char kMutexName[] = "TarnwickServiceSetup";
constexpr char kLauncherName[] = "TarnwickSetup.exe";
constexpr DWORD kRunTimeoutMs = 30000;   // a launcher that has not ended by then has hung

// The built programs, as Windows paths.
std::string LauncherPath();
std::string InstallerPath();
// A path the build passes in (a host path), as a Windows path.
std::string ToWindowsPath(std::string path);

// A folder of its own for one case: removed with everything in it at the end.
class CaseFolder {
public:
    // Below the temporary folder, or below root (a share, say) when it is given.
    explicit CaseFolder(const std::string& tag, const std::string& root = std::string());
    ~CaseFolder();
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string log() const { return path_ + "\\installer-log.txt"; }

private:
    std::string path_;
};

// A setup medium: the launcher (under the given file name) beside Tarnwick\SETUP.EXE.
// The files are removed at the end; folders only when this medium made them. `build` names
// another build of the launcher than LauncherPath().
class Medium {
public:
    Medium(const std::string& folder, const std::string& launcherName = kLauncherName, bool withInstaller = true,
           const std::string& build = std::string());
    ~Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    bool ok() const { return ok_; }
    const std::string& launcher() const { return launcher_; }
    // What the launcher must run: "<medium>\Tarnwick", without a trailing backslash.
    std::string installerFolder() const { return installerFolder_; }

private:
    std::string folder_, launcher_, installerFolder_, installer_;
    bool madeFolder_ = false, madeInstallerFolder_ = false, ok_ = false;
};

// The service's Parameters key.
void RemoveService();
bool RegisterService(bool withVersion, DWORD version);
struct ServiceState {
    bool present = false;
    bool hasVersion = false;
    DWORD version = 0;
    std::string installPath;
};
ServiceState ReadService();

// Wine's Windows version for one program name (HKCU\Software\Wine\AppDefaults\<name>).
class WineVersionFor {
public:
    WineVersionFor(const std::string& exeName, const char* version);   // null: Wine's default
    ~WineVersionFor();
    WineVersionFor(const WineVersionFor&) = delete;
    WineVersionFor& operator=(const WineVersionFor&) = delete;

private:
    std::string key_;
};

// Sets an environment variable of this process (inherited by the launcher) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);   // null value: leave it unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
};

// A started launcher; ended by force if a test leaves it running. It runs in a job object, so
// that every program it starts is seen, whether or not that program logs anything.
class LauncherProcess {
public:
    LauncherProcess() = default;
    ~LauncherProcess();
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;
    // Command line: the quoted path, then the arguments if any. Its current folder is `cwd`.
    // A start that fails is a test failure with the system's error.
    bool Start(const std::string& exe, const std::string& args, const std::string& cwd);
    // The same for a program whose path the ANSI calls cannot take (longer than 260 bytes).
    bool StartLongPath(const std::wstring& exe, const std::string& cwd);
    HANDLE handle() const { return child_.handle(); }
    DWORD id() const { return child_.id(); }
    bool running() const { return child_.running(); }
    DWORD exitCode() const { return child_.exitCode(); }
    // The programs started under the launcher, and how each ended with its exit code, in order,
    // for a failure's message: "none", or "pid 0x2c started, pid 0x2c ended with 0x0, ...".
    // Called once the launcher has ended; the job is no longer listened to after it.
    std::string Started();

private:
    bool Watch();   // puts the started, suspended launcher in its job and lets it run
    // The job's messages are taken as they come, so that each program is opened while it still
    // exists and its exit code can be read when it ends.
    static DWORD WINAPI Listen(void* self);
    void StopListening();

    tarnwick::test::ChildProcess child_;   // one still running at the end is ended
    tarnwick::UniqueHandle job_, port_, listener_;
    std::vector<std::pair<DWORD, tarnwick::UniqueHandle>> programs_;   // the listener's own
    std::string events_;   // what the job announced, written by the listener alone
};

struct BoxAndRuns {
    tarnwick::test::MessageBoxSeen box;
    size_t runsBefore = 0;   // installer runs logged while the box was up
};

struct Outcome {
    bool ended = false;
    DWORD exitCode = 0;
    std::vector<BoxAndRuns> boxes;
    std::vector<tarnwick::test::InstallerRun> runs;
    bool malformedLog = false;
    std::string logFailures;   // what the installer could not write to its log, with the reason
    std::string started;       // the programs the launcher started, as LauncherProcess::Started
};

// Watches a started launcher to its end, answering every box with OK.
Outcome WatchToEnd(LauncherProcess& process, const std::string& log);

// Starts the launcher, watches it to its end, answering every box with OK.
Outcome RunLauncher(const std::string& exe, const std::string& args, const std::string& log,
                    const std::string& cwd);

// What the user is shown, per language; "%d.%d" is where major.minor go.
struct Texts {
    const wchar_t* caption;
    const wchar_t* current;       // 102
    const wchar_t* old;           // 103
    const wchar_t* unsupported;   // 104
};

extern const Texts kEnglish;
extern const Texts kJapanese;

enum class Message { Current, Old, Unsupported };

struct ExpectedBox {
    Message message;
    int major = 0, minor = 0;
};

// The text of one expected box, major.minor in place of "%d.%d".
std::wstring ExpectedText(const Texts& texts, const ExpectedBox& box);

// True under Wine (its ntdll exports wine_get_version): rows about what only Windows shows
// skip there.
bool UnderWine();

// Everything a finished run must show: exit code 0, exactly these boxes (each before any
// installer run), and the installer started `actions.size()` times with its quoted path as
// the whole command line and its own folder as current folder.
// cwd: the current folder each run must report, when it is not installerFolder itself.
void ExpectOutcome(const Outcome& outcome, const Texts& texts, const std::vector<ExpectedBox>& boxes,
                   const std::vector<std::string>& actions, const std::string& installerFolder,
                   const std::string& cwd = std::string());

// The current folder that a program started in `folder` reports (the stand-in installer, run
// once with a log of its own): Wine gives a program started in a UNC folder C:\windows.
std::string CurrentFolderGivenFor(const std::string& folder, const std::string& scratch);

// Whether a launcher holds the single-instance mutex right now.
bool MutexHeld();

// The installer's log as it stands.
size_t LoggedRuns(const std::string& log);

}  // namespace tarnwick::test
