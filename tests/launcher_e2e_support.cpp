#include "launcher_e2e.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <random>

#include "unique.h"

namespace tarnwick::test {

namespace {

using tarnwick::UniqueKey;

constexpr char kAppDefaultsKey[] = "Software\\Wine\\AppDefaults\\";

// Callers append a backslash and a name themselves, so the trailing backslash that GetTempPathA
// returns is dropped: "C:\temp\" becomes "C:\temp".
std::string TempRoot()
{
    char buffer[MAX_PATH] = {};
    DWORD n = GetTempPathA(MAX_PATH, buffer);
    std::string root(buffer, n);
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    return root;
}

// Deletes a folder with everything in it; only our own case folders come here.
void RemoveTree(const std::string& folder)
{
    // Works depth first, because RemoveDirectoryA only removes an empty folder. Failures are
    // ignored, so a file that is still open stays behind together with the folders above it.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            // Following these two entries would send the recursion back into this folder or up
            // into its parent.
            if (name == "." || name == "..")
                continue;
            std::string child = folder + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(search, &found));
        // The search handle keeps the folder in use, so it is closed before the folder itself is
        // removed.
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Fills in the version as the launcher should show it: Message::Old with major 2 and minor 5 turns
// "%d.%d" into "2.5". The unsupported text has no placeholder, so it comes back unchanged and the
// two numbers are ignored.
std::wstring ExpectedText(const Texts& texts, const ExpectedBox& box)
{
    std::wstring text = box.message == Message::Current ? texts.current
                        : box.message == Message::Old   ? texts.old
                                                        : texts.unsupported;
    const std::wstring placeholder = L"%d.%d";
    size_t at = text.find(placeholder);
    if (at != std::wstring::npos)
        text.replace(at, placeholder.size(), std::to_wstring(box.major) + L"." + std::to_wstring(box.minor));
    return text;
}

bool UnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The build passes host paths; Wine shows the host's root as drive Z:.
std::string ToWindowsPath(std::string path)
{
    // Only an absolute host path is converted: "/build/out/a.exe" becomes "Z:\build\out\a.exe". An
    // empty path, or one that does not begin with a slash, such as "C:\a.exe", is returned as it
    // came.
    if (path.empty() || path[0] != '/')
        return path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return "Z:" + path;
}

// The initializers are positional and must follow the field order of Texts: caption, current, old,
// unsupported. Boxes are compared with these strings for exact equality, so every space and line
// break counts, including the double space after "first.".
const Texts kEnglish = {
    L"Tarnwick Service Setup",
    L"Current Version : %d.%d\nThe required version of the Tarnwick Service has been already installed.\n"
    L"This installation step is skipped.",
    L"Current Version : %d.%d\nThe old version of the Tarnwick Service has been installed.\n"
    L"This old version will be uninstalled first.  And the new version will be installed.",
    L"This software does not support the current OS.",
};

const Texts kJapanese = {
    L"Tarnwickサービスセットアップ",
    L"現在のバージョン : %d.%d\nすでに必要なバージョンのTarnwickサービスがインストールされています。\n"
    L"Tarnwickサービスのインストールを中止します。",
    L"現在のバージョン : %d.%d\n古いバージョンのTarnwickサービスがインストールされています。\n"
    L"まず、アンインストールを行い、その後最新版のインストールを行います。",
    L"お使いの OS では本ソフトウェアはご利用できません。",
};

// TARNWICK_E2E_LAUNCHER in the environment runs the suite against another copy of the
// launcher, such as the signed one of a release.
std::string LauncherPath()
{
    char other[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableA("TARNWICK_E2E_LAUNCHER", other, MAX_PATH);
    // The call returns 0 for a variable that is unset or empty, and the needed size when the value
    // does not fit. In either case the launcher named by the build is used.
    if (n > 0 && n < MAX_PATH)
        return ToWindowsPath(other);
    return ToWindowsPath(TARNWICK_E2E_LAUNCHER);
}
std::string InstallerPath() { return ToWindowsPath(TARNWICK_E2E_INSTALLER); }

// Wine hands out the same process ids again in a new session, so a folder left by a run that
// was killed can carry this run's id: a random part per run keeps the names apart, and a folder
// that is there already fails the case instead of feeding it another run's files.
CaseFolder::CaseFolder(const std::string& tag, const std::string& root)
{
    // Drawn once per process and shared by all case folders, while the counter tells the folders
    // of one run apart. With process id 32 and a run tag of 0x1a2b, the first folder for tag "old"
    // is named "tarnwick-e2e-32-00001a2b-1-old".
    static const unsigned runTag = std::random_device{}();
    static std::atomic<int> counter{0};
    char run[16];
    snprintf(run, sizeof(run), "%08x", runTag);
    path_ = (root.empty() ? TempRoot() : root) + "\\tarnwick-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + run + "-" +
            std::to_string(++counter) + "-" + tag;
    // CreateDirectoryA makes only the last folder of a path, so a root passed in must already
    // exist.
    if (!CreateDirectoryA(path_.c_str(), nullptr))
        ADD_FAILURE() << "case folder " << path_ << " not made, error " << GetLastError()
                      << (GetLastError() == ERROR_ALREADY_EXISTS ? " (left by another run)" : "");
}

CaseFolder::~CaseFolder() { RemoveTree(path_); }

// The folder flags become true only when CreateDirectoryA really made the folder, so one that
// existed before is left for its owner. A folder that could not be made shows up in ok_ through
// the failing copy. Without an installer the Tarnwick folder is still made but stays empty, and
// installer_ stays empty too. A build that is passed in is used as given, so it must already be a
// Windows path.
Medium::Medium(const std::string& folder, const std::string& launcherName, bool withInstaller,
               const std::string& build)
    : folder_(folder)
{
    // A drive root comes in as "T:"; the launcher then sits at T:\<name>.
    madeFolder_ = CreateDirectoryA((folder_ + "\\").c_str(), nullptr) != 0;
    launcher_ = folder_ + "\\" + launcherName;
    installerFolder_ = folder_ + "\\Tarnwick";
    madeInstallerFolder_ = CreateDirectoryA(installerFolder_.c_str(), nullptr) != 0;
    ok_ = CopyFileA((build.empty() ? LauncherPath() : build).c_str(), launcher_.c_str(), FALSE) != 0;
    if (withInstaller) {
        installer_ = installerFolder_ + "\\SETUP.EXE";
        ok_ = ok_ && CopyFileA(InstallerPath().c_str(), installer_.c_str(), FALSE) != 0;
    }
}

// Files go before folders and the inner folder before the outer one, since RemoveDirectoryA
// refuses a folder that is not empty. Anything else a run left in the medium therefore keeps its
// folder in place.
Medium::~Medium()
{
    DeleteFileA(launcher_.c_str());
    if (!installer_.empty())
        DeleteFileA(installer_.c_str());
    if (madeInstallerFolder_)
        RemoveDirectoryA(installerFolder_.c_str());
    if (madeFolder_)
        RemoveDirectoryA(folder_.c_str());
}

// The subkey goes first because RegDeleteKeyA does not delete a key that still has subkeys. Keys
// that are absent make the calls fail without effect, so this can be called in any state.
void RemoveService()
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParametersKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServiceKey);
}

// Starts from a clean key, so a Version left by an earlier case cannot survive a call with
// withVersion false. In that case version is ignored and only InstallPath is written.
bool RegisterService(bool withVersion, DWORD version)
{
    RemoveService();
    UniqueKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return false;
    static const char kPath[] = "C:\\Program Files\\Tarnwick";
    if (RegSetValueExA(key.get(), "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(kPath), sizeof(kPath)) !=
        ERROR_SUCCESS)
        return false;
    if (!withVersion)
        return true;
    return RegSetValueExA(key.get(), "Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                          sizeof(version)) == ERROR_SUCCESS;
}

ServiceState ReadService()
{
    ServiceState state;
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return state;
    state.present = true;
    DWORD type = 0, size = sizeof(state.version);
    // A value named Version counts only if it is a REG_DWORD. One of another type may still have
    // written bytes into state.version, so callers must look at hasVersion before using the
    // number.
    state.hasVersion = RegQueryValueExA(key.get(), "Version", nullptr, &type,
                                        reinterpret_cast<BYTE*>(&state.version), &size) == ERROR_SUCCESS &&
                       type == REG_DWORD;
    char path[MAX_PATH] = {};
    // One byte of the zeroed buffer is held back, so the text is terminated even if the registry
    // value was stored without its final null. A longer value makes the query fail and leaves
    // installPath empty.
    size = sizeof(path) - 1;
    if (RegQueryValueExA(key.get(), "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) ==
        ERROR_SUCCESS)
        state.installPath = path;
    return state;
}

WineVersionFor::WineVersionFor(const std::string& exeName, const char* version)
{
    // With no version key_ stays empty, which tells the destructor that there is nothing to
    // delete.
    if (!version)
        return;
    key_ = std::string(kAppDefaultsKey) + exeName;
    UniqueKey key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return;
    // The size of a REG_SZ value includes the terminating null, so a five-letter version is
    // written as six bytes.
    RegSetValueExA(key.get(), "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>(lstrlenA(version) + 1));
}

WineVersionFor::~WineVersionFor()
{
    if (!key_.empty())
        RegDeleteKeyA(HKEY_CURRENT_USER, key_.c_str());
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) { SetEnvironmentVariableA(name, value); }

// Leaves the variable unset instead of bringing back an earlier value, so scopes for the same name
// should not be nested.
ScopedEnv::~ScopedEnv() { SetEnvironmentVariableA(name_.c_str(), nullptr); }

bool LauncherProcess::Start(const std::string& exe, const std::string& args, const std::string& cwd)
{
    std::string command = "\"" + exe + "\"";
    if (!args.empty())
        command += " " + args;
    tarnwick::test::ChildOptions options;
    options.folder = cwd.c_str();
    // The launcher must not execute anything before Watch has put it in the job, or a program it
    // started early would go unseen. Watch resumes it.
    options.creationFlags = CREATE_SUSPENDED;
    if (!child_.Start(exe, command, options)) {
        ADD_FAILURE() << command << " in " << cwd << " did not start, error " << child_.startError();
        return false;
    }
    return Watch();
}

// The order matters: the port is tied to the job before the launcher is assigned, and the listener
// runs before the launcher is resumed, so no start or end is missed. Processes the launcher
// creates join its job by inheritance. The thread receives this pointer, so the object has to stay
// where it is until StopListening.
bool LauncherProcess::Watch()
{
    job_.reset(CreateJobObjectA(nullptr, nullptr));
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    // Zero initialization leaves the completion key at 0, which is how Listen tells job messages
    // from the stop message with key 1.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {};
    link.CompletionPort = port_.get();
    if (!job_ || !port_ ||
        !SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &link, sizeof(link)) ||
        !AssignProcessToJobObject(job_.get(), child_.handle())) {
        ADD_FAILURE() << "the launcher could not be watched in a job, error " << GetLastError();
        return false;
    }
    listener_.reset(CreateThread(nullptr, 0, &LauncherProcess::Listen, this, 0, nullptr));
    if (!listener_) {
        ADD_FAILURE() << "the job could not be listened to, error " << GetLastError();
        return false;
    }
    if (ResumeThread(child_.thread()) == static_cast<DWORD>(-1)) {
        ADD_FAILURE() << "the launcher could not be resumed, error " << GetLastError();
        return false;
    }
    return true;
}

namespace {
constexpr ULONG_PTR kStopListening = 1;   // a completion key the job never uses (it uses 0)
constexpr DWORD kListenerStopMs = 5000;
constexpr DWORD kListenPollMs = 1000;
}  // namespace

// Stops the thread before any member is destroyed, since the listener uses port_, child_,
// programs_ and events_. As the first member declared, child_ is destroyed last.
LauncherProcess::~LauncherProcess() { StopListening(); }

DWORD WINAPI LauncherProcess::Listen(void* self)
{
    // In the order the job saw them, so that runs that overlapped (an installer started before
    // the one before it had ended) show as such; a crash Wine reports as an ordinary end shows
    // by its exit code.
    auto* process = static_cast<LauncherProcess*>(self);
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    for (;;) {
        if (!GetQueuedCompletionStatus(process->port_.get(), &message, &key, &detail, kListenPollMs)) {
            // A timeout only means the job was quiet for a second, so the loop waits again. Any
            // other error ends the listener.
            if (GetLastError() == WAIT_TIMEOUT)
                continue;
            break;
        }
        if (key == kStopListening)
            break;
        // For job messages the overlapped pointer is not an address but carries the process id.
        // Messages without a process give 0, match neither branch below and add no event.
        const DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail));
        if (id == process->child_.id())
            continue;
        char event[80] = {};
        if (message == JOB_OBJECT_MSG_NEW_PROCESS) {
            // The open handle keeps the exit code readable after the program has ended. If the
            // program could not be opened, the entry holds a null handle and its end is reported
            // as "unknown 0x0".
            process->programs_.emplace_back(
                id, tarnwick::UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)));
            snprintf(event, sizeof(event), "pid 0x%lx started", static_cast<unsigned long>(id));
        } else if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
            DWORD code = 0;
            bool known = false;
            for (auto& program : process->programs_)
                if (program.first == id && program.second)
                    known = GetExitCodeProcess(program.second.get(), &code) != 0;
            snprintf(event, sizeof(event), "pid 0x%lx ended%s with %s0x%lx", static_cast<unsigned long>(id),
                     message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS ? " abnormally" : "", known ? "" : "unknown ",
                     static_cast<unsigned long>(code));
        }
        if (event[0] != '\0')
            process->events_ += (process->events_.empty() ? "" : ", ") + std::string(event);
    }
    return 0;
}

// Waiting for the thread is what lets Started read events_ without a lock. Resetting listener_
// makes a second call return at once, so the destructor can follow Started.
void LauncherProcess::StopListening()
{
    if (!listener_)
        return;
    // Queued after every message the job has posted, so the listener takes those first.
    PostQueuedCompletionStatus(port_.get(), 0, kStopListening, nullptr);
    if (WaitForSingleObject(listener_.get(), kListenerStopMs) != WAIT_OBJECT_0)
        ADD_FAILURE() << "the job's listener did not stop within " << kListenerStopMs << " ms";
    listener_.reset();
}

std::string LauncherProcess::Started()
{
    StopListening();
    return events_.empty() ? "none" : events_;
}

bool LauncherProcess::StartLongPath(const std::wstring& exe, const std::string& cwd)
{
    // CreateProcessW in Wine looks the program up in a MAX_PATH buffer and answers "not
    // found" for a longer path; the native call below takes the NT path of any length.
    using CreateParameters = LONG(NTAPI*)(void**, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*,
                                          void*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*, UNICODE_STRING*);
    using DestroyParameters = LONG(NTAPI*)(void*);
    using CreateUserProcess = LONG(NTAPI*)(UNICODE_STRING*, ULONG, void*, void*, void*, HANDLE, BOOLEAN, HANDLE,
                                           HANDLE, void*);
    struct UserProcessInformation {
        ULONG length;
        HANDLE process, thread;
        CLIENT_ID client;
        BYTE image[64];   // SECTION_IMAGE_INFORMATION, not read
    };
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto createParameters = reinterpret_cast<CreateParameters>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlCreateProcessParameters")));
    auto destroyParameters = reinterpret_cast<DestroyParameters>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDestroyProcessParameters")));
    auto createUserProcess = reinterpret_cast<CreateUserProcess>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlCreateUserProcess")));
    if (!createParameters || !destroyParameters || !createUserProcess)
        return false;

    std::wstring image = exe, ntImage = L"\\??\\" + exe, command = L"\"" + exe + L"\"";
    std::wstring folder(cwd.begin(), cwd.end());   // an ASCII case folder
    // The result points into the string's own buffer, so each string must stay alive and unchanged
    // until the calls below are done. Lengths are in bytes, not characters: a path of 300
    // characters has a Length of 600.
    auto text = [](std::wstring& s) {
        UNICODE_STRING u;
        u.Buffer = &s[0];
        u.Length = u.MaximumLength = static_cast<USHORT>(s.size() * sizeof(wchar_t));
        return u;
    };
    UNICODE_STRING imageText = text(image), ntImageText = text(ntImage), commandText = text(command),
                   folderText = text(folder);
    void* parameters = nullptr;
    LPWCH environment = GetEnvironmentStringsW();   // with this test's TARNWICK_INSTALLER_* settings
    LONG status = createParameters(&parameters, &imageText, nullptr, &folderText, &commandText, environment, nullptr,
                                   nullptr, nullptr, nullptr);
    FreeEnvironmentStringsW(environment);
    if (status != 0)
        return false;
    UserProcessInformation created = {};
    created.length = sizeof(created);
    status = createUserProcess(&ntImageText, 0, parameters, nullptr, nullptr, nullptr, FALSE, nullptr, nullptr,
                               &created);
    destroyParameters(parameters);
    if (status != 0) {
        ADD_FAILURE() << "the launcher at a path of " << exe.size() << " characters did not start, status 0x"
                      << std::hex << status;
        return false;
    }
    // From here child_ holds the process and thread, just as after Start, so Watch and the
    // accessors work the same for both ways of starting.
    child_.Adopt(created.process, created.thread,
                 static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(created.client.UniqueProcess)),
                 "the launcher at a path of " + std::to_string(exe.size()) + " characters");
    return Watch();   // it starts suspended
}

size_t LoggedRuns(const std::string& log) { return tarnwick::test::ReadInstallerLog(log).size(); }

Outcome WatchToEnd(LauncherProcess& process, const std::string& log)
{
    Outcome outcome;
    std::vector<size_t> runsAtBox;
    tarnwick::test::BoxWatcher watcher(process.id());
    // Counts the logged runs at the moment a box is seen, because afterwards the log no longer
    // tells which runs came before it. The counts are matched to the boxes by index below, so the
    // callback has to add exactly one entry per box.
    watcher.SetOnBox([&](const tarnwick::test::MessageBoxSeen&) { runsAtBox.push_back(LoggedRuns(log)); });
    outcome.ended = watcher.WatchUntilExit(process.handle(), kRunTimeoutMs);
    if (outcome.ended)
        outcome.exitCode = process.exitCode();
    for (size_t i = 0; i < watcher.boxes().size(); ++i)
        outcome.boxes.push_back({watcher.boxes()[i], runsAtBox[i]});
    outcome.runs = tarnwick::test::ReadInstallerLog(log, &outcome.malformedLog);
    outcome.logFailures = tarnwick::test::ReadInstallerLogFailures(log);
    // Comes last, after the launcher has been watched to its end, because Started stops the
    // listener and later events would be lost.
    outcome.started = process.Started();
    return outcome;
}

Outcome RunLauncher(const std::string& exe, const std::string& args, const std::string& log, const std::string& cwd)
{
    LauncherProcess process;
    // Start has already recorded the test failure. The empty Outcome has ended false, so
    // ExpectOutcome stops at its first check.
    if (!process.Start(exe, args, cwd))
        return Outcome();
    return WatchToEnd(process, log);
}

bool MutexHeld()
{
    // Opening the mutex by name only tests that it exists and does not take ownership. The
    // temporary handle is closed at once, so the probe does not keep the mutex alive.
    return static_cast<bool>(tarnwick::UniqueHandle(OpenMutexA(SYNCHRONIZE, FALSE, kMutexName)));
}

std::string CurrentFolderGivenFor(const std::string& folder, const std::string& scratch)
{
    const std::string log = scratch + "\\probe-log.txt";
    // When this scope ends the variable is unset, so a test that needs its own
    // TARNWICK_INSTALLER_LOG has to set it after calling this function.
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", log.c_str());
    if (RunChild(InstallerPath(), Quoted(InstallerPath()), folder.c_str()) != 0)
        return std::string();
    const std::vector<InstallerRun> runs = ReadInstallerLog(log);
    DeleteFileA(log.c_str());
    // Anything but exactly one logged run gives an empty string, as does a probe that fails.
    // ExpectOutcome reads an empty cwd as "use the installer folder", so callers should check the
    // result first.
    return runs.size() == 1 ? runs[0].cwd : std::string();
}

void ExpectOutcome(const Outcome& outcome, const Texts& texts, const std::vector<ExpectedBox>& boxes,
                   const std::vector<std::string>& actions, const std::string& installerFolder,
                   const std::string& cwd)
{
    ASSERT_TRUE(outcome.ended) << "the launcher did not end";
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.logFailures, "") << "the installer could not log its run";

    // The sizes are asserted before the loop indexes both lists. A failed ASSERT returns only from
    // this function, so the calling test carries on after it.
    ASSERT_EQ(outcome.boxes.size(), boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const auto& seen = outcome.boxes[i];
        EXPECT_EQ(seen.box.caption, texts.caption) << "box " << i;
        EXPECT_EQ(seen.box.text, ExpectedText(texts, boxes[i])) << "box " << i << ": " << seen.box.textAnsi;
        EXPECT_EQ(seen.runsBefore, 0u) << "box " << i << " came after an installer run";
    }

    EXPECT_FALSE(outcome.malformedLog);
    // A run that missed TARNWICK_INSTALLER_LOG logs beside itself; such records are named.
    const size_t besideItself = ReadInstallerLog(installerFolder + "\\installer-log.txt").size();
    ASSERT_EQ(outcome.runs.size(), actions.size())
        << "programs the launcher started: " << outcome.started << "; runs logged beside the installer: "
        << besideItself;
    const std::string command = Quoted(installerFolder + "\\SETUP.EXE");
    for (size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(outcome.runs[i].cmdline, command) << "run " << i;
        // An empty cwd means the run must report the installer folder itself. For a medium on a
        // share, the caller passes what CurrentFolderGivenFor returned.
        EXPECT_EQ(outcome.runs[i].cwd, cwd.empty() ? installerFolder : cwd) << "run " << i;
        EXPECT_EQ(outcome.runs[i].action, actions[i]) << "run " << i;
    }
    if (outcome.runs.size() == 2) {
        EXPECT_EQ(outcome.runs[0].cmdline, outcome.runs[1].cmdline);
        EXPECT_EQ(outcome.runs[0].cwd, outcome.runs[1].cwd);
    }
}

}  // namespace tarnwick::test
