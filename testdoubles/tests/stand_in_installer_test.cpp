// The installer stand-in keeps the contract that launcher tests rely on: the record format,
// the default log place, installer mode, holding, the exit code, concurrent appends, and the
// report of a log it cannot write.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "installer_log.h"
#include "sup_test_support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::test::ChildOptions;
using tarnwick::test::ChildProcess;
using tarnwick::UniqueKey;
using tarnwick::test::InstallerRun;
using tarnwick::test::ReadInstallerLog;

// Lies under HKEY_LOCAL_MACHINE, so the installer-mode tests change state shared by the whole
// machine and need the rights to write there.
constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";

std::string StandIn() { return tarnwick::test::BesideThisProgram("stand_in_installer.exe"); }

// Sets the stand-in's environment for the scope of one test; children inherit it.
class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) { SetEnvironmentVariableA(name, value.c_str()); }
    // Removes the variable instead of restoring an earlier value. The name is kept as a bare
    // pointer, so it must outlive the object; the tests pass literals.
    ~Env() { SetEnvironmentVariableA(name_, nullptr); }

private:
    const char* name_;
};

// True means only that the program started and ended within 30 seconds; a non-zero exit code does
// not make it false. The program's path goes separately from the command line, so tests can pass
// command lines such as "x" that name no program. On failure exitCode is left as it was.
bool RunToEnd(const std::string& program, const std::string& cmdline, const char* cwd, DWORD* exitCode = nullptr)
{
    ChildProcess child;
    ChildOptions options;
    options.folder = cwd;
    if (!child.Start(program, cmdline, options) || !child.Wait(30000))
        return false;
    if (exitCode)
        *exitCode = child.exitCode();
    return true;
}

void DeleteParametersKey()
{
    // RegDeleteKeyA refuses a key that still has subkeys, so Parameters goes before its parent.
    // The results are ignored because the keys are often not there.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParametersKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnwickService");
}

TEST(StandInInstaller, RecordsCommandLineAndFolderBytes)
{
    const std::string dir = tarnwick::test::ScratchFolder("rec");
    const std::string log = dir + "\\log.txt";
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    // Double blanks and a trailing blank must survive byte for byte.
    const std::string cmdline = "\"" + StandIn() + "\"  /s ";
    // Starts at a value the test does not expect, so the check below passes only if the run
    // delivered its own code; malformed is set to true for the same reason.
    DWORD code = 1;
    ASSERT_TRUE(RunToEnd(StandIn(), cmdline, dir.c_str(), &code));
    EXPECT_EQ(code, 0u);

    bool malformed = true;
    std::vector<InstallerRun> runs = ReadInstallerLog(log, &malformed);
    EXPECT_FALSE(malformed);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cmdline, cmdline);
    EXPECT_EQ(runs[0].cwd, dir);
    EXPECT_EQ(runs[0].action, "recorded");
}

TEST(StandInInstaller, LineIsLowercaseHexWithCrLf)
{
    const std::string dir = tarnwick::test::ScratchFolder("fmt");
    const std::string log = dir + "\\log.txt";
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    // The command line is the bytes 22 78 22 ff and the folder 43 3a 5c. The byte ff shows that a
    // value above 7f still comes out as exactly two digits.
    ASSERT_TRUE(RunToEnd(StandIn(), "\"x\"\xff", "C:\\"));
    std::vector<InstallerRun> runs = ReadInstallerLog(log);
    ASSERT_EQ(runs.size(), 1u);

    HANDLE f = CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    char text[256] = {};
    DWORD n = 0;
    // The expected line is 49 bytes, well within the buffer. Comparing all n bytes read also
    // catches anything written after the CR LF.
    ReadFile(f, text, sizeof(text) - 1, &n, nullptr);
    CloseHandle(f);
    EXPECT_EQ(std::string(text, n), "run cmdline=227822ff cwd=433a5c action=recorded\r\n");
}

TEST(StandInInstaller, DefaultLogIsBesideTheProgram)
{
    const std::string dir = tarnwick::test::ScratchFolder("def");
    const std::string copy = dir + "\\SETUP.EXE";
    ASSERT_TRUE(CopyFileA(StandIn().c_str(), copy.c_str(), FALSE));
    // Clears a value the test program may itself have inherited, which would send the log
    // elsewhere.
    SetEnvironmentVariableA("TARNWICK_INSTALLER_LOG", nullptr);
    ASSERT_TRUE(RunToEnd(copy, "\"" + copy + "\"", dir.c_str()));
    std::vector<InstallerRun> runs = ReadInstallerLog(dir + "\\installer-log.txt");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cmdline, "\"" + copy + "\"");
}

// A record it cannot write is reported beside the log with the step and the system's error,
// so that a launcher test fails with the reason instead of a run gone missing.
TEST(StandInInstaller, ReportsALogItCannotWrite)
{
    const std::string dir = tarnwick::test::ScratchFolder("unwritable");
    const std::string log = dir + "\\log.txt";
    ASSERT_TRUE(CreateDirectoryA(log.c_str(), nullptr));   // a folder where the log should be
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    ASSERT_TRUE(RunToEnd(StandIn(), "\"" + StandIn() + "\"", dir.c_str()));
    const std::string failures = tarnwick::test::ReadInstallerLogFailures(log);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(failures.rfind("open error ", 0), 0u) << failures;
    // Error 0 would mean that the system's reason was lost before it was reported.
    EXPECT_NE(failures, "open error 0\r\n");
    // The guard matters for a report shorter than two bytes: the unsigned subtraction would wrap
    // round and substr would throw, instead of the expectation failing with a message.
    EXPECT_EQ(failures.substr(failures.size() < 2 ? 0 : failures.size() - 2), "\r\n");

    // A log it can write leaves no report.
    const std::string good = dir + "\\good.txt";
    // Replaces the value logEnv set for the same variable. Both destructors then remove it, and
    // the second removal does no harm.
    Env goodEnv("TARNWICK_INSTALLER_LOG", good);
    ASSERT_TRUE(RunToEnd(StandIn(), "\"" + StandIn() + "\"", dir.c_str()));
    EXPECT_EQ(ReadInstallerLog(good).size(), 1u);
    EXPECT_EQ(tarnwick::test::ReadInstallerLogFailures(good), "");
}

TEST(StandInInstaller, ExitCodeComesFromTheEnvironment)
{
    const std::string dir = tarnwick::test::ScratchFolder("exit");
    Env logEnv("TARNWICK_INSTALLER_LOG", dir + "\\log.txt");
    Env exitEnv("TARNWICK_INSTALLER_EXIT", "7");
    DWORD code = 0;
    ASSERT_TRUE(RunToEnd(StandIn(), "x", nullptr, &code));
    EXPECT_EQ(code, 7u);
}

TEST(StandInInstaller, HoldsUntilTheEventIsSignalled)
{
    const std::string dir = tarnwick::test::ScratchFolder("hold");
    const std::string log = dir + "\\log.txt";
    // The process id keeps test programs running side by side from signalling each other's event.
    const std::string eventName = "sup-hold-" + std::to_string(GetCurrentProcessId());
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(event);
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    Env holdEnv("TARNWICK_INSTALLER_HOLD_EVENT", eventName);
    ChildProcess child;
    ASSERT_TRUE(child.Start(StandIn(), "x"));
    // The record is written before the hold begins.
    for (int i = 0; i < 500 && ReadInstallerLog(log).empty(); ++i)
        Sleep(10);
    // The loop above polls for up to 500 times 10 ms, about five seconds, and leaves the verdict
    // to this check.
    EXPECT_EQ(ReadInstallerLog(log).size(), 1u);
    // Still running 200 ms after its record was seen, with the event unsignalled, the child is
    // being held; only then is it let go.
    EXPECT_FALSE(child.EndsWithin(200));
    SetEvent(event.get());
    EXPECT_TRUE(child.Wait(30000));
}

TEST(StandInInstaller, HoldsForTheGivenMilliseconds)
{
    const std::string dir = tarnwick::test::ScratchFolder("ms");
    Env logEnv("TARNWICK_INSTALLER_LOG", dir + "\\log.txt");
    // Far longer than the 300 ms checked below. The test shows that the child is held, not for how
    // long, and so need not wait the time out.
    Env holdEnv("TARNWICK_INSTALLER_HOLD_MS", "30000");
    ChildProcess child;
    ASSERT_TRUE(child.Start(StandIn(), "x"));
    EXPECT_FALSE(child.EndsWithin(300));   // ended as `child` goes
}

TEST(StandInInstaller, ConcurrentRunsLoseNoRecord)
{
    const std::string dir = tarnwick::test::ScratchFolder("many");
    const std::string log = dir + "\\log.txt";
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    constexpr int kRuns = 16;
    std::vector<ChildProcess> children(kRuns);
    // All sixteen are started before any is waited for, so that their appends can overlap.
    for (int i = 0; i < kRuns; ++i)
        ASSERT_TRUE(children[i].Start(StandIn(), "\"run\" " + std::to_string(i)));
    for (ChildProcess& c : children)
        ASSERT_TRUE(c.Wait(30000));

    bool malformed = true;
    std::vector<InstallerRun> runs = ReadInstallerLog(log, &malformed);
    EXPECT_FALSE(malformed);
    ASSERT_EQ(runs.size(), static_cast<size_t>(kRuns));
    std::vector<bool> seen(kRuns, false);
    // The prefix "run" with its quotes and the blank takes six characters, so substr(6) leaves the
    // number: "run" 12 gives 12. Sixteen records with every number seen also rule out duplicates,
    // while their order in the log is left open.
    for (const InstallerRun& r : runs)
        seen[std::stoi(r.cmdline.substr(6))] = true;
    for (int i = 0; i < kRuns; ++i)
        EXPECT_TRUE(seen[i]) << i;
}

TEST(StandInInstaller, InstallerModeInstallsThenRemoves)
{
    // The same program installs or removes depending on what is registered, so a key left by an
    // earlier run would turn the first run into a removal.
    DeleteParametersKey();
    const std::string dir = tarnwick::test::ScratchFolder("inst");
    const std::string copy = dir + "\\SETUP.EXE";
    ASSERT_TRUE(CopyFileA(StandIn().c_str(), copy.c_str(), FALSE));
    const std::string log = dir + "\\log.txt";
    Env logEnv("TARNWICK_INSTALLER_LOG", log);
    Env modeEnv("TARNWICK_INSTALLER_MODE", "installer");
    // Read as hexadecimal without a prefix: the text 00011400 must arrive in the registry as the
    // number 0x00011400.
    Env versionEnv("TARNWICK_INSTALLER_VERSION", "00011400");

    ASSERT_TRUE(RunToEnd(copy, "\"" + copy + "\"", dir.c_str()));
    {
        // The inner scope closes this handle before the second run, since Windows keeps a deleted
        // key until its last open handle is closed.
        UniqueKey key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
        DWORD version = 0, size = sizeof(version), type = 0;
        ASSERT_EQ(RegQueryValueExA(key.get(), "Version", nullptr, &type, reinterpret_cast<BYTE*>(&version), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(version, 0x00011400u);
        char path[MAX_PATH] = {};
        // The query uses size for both input and output, and after the version it holds 4, too
        // small for the path.
        size = sizeof(path);
        ASSERT_EQ(RegQueryValueExA(key.get(), "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(path), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::string(path), dir);
        // The stored size of a REG_SZ value counts its terminating NUL, hence one more than the
        // folder's length.
        EXPECT_EQ(size, dir.size() + 1);
    }

    ASSERT_TRUE(RunToEnd(copy, "\"" + copy + "\"", dir.c_str()));
    UniqueKey gone;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, gone.put()), ERROR_SUCCESS);
    // The parent key must be gone too, not just Parameters.
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnwickService", 0, KEY_READ,
                            gone.put()),
              ERROR_SUCCESS);

    std::vector<InstallerRun> runs = ReadInstallerLog(log);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].action, "installed");
    EXPECT_EQ(runs[1].action, "removed");
    // Clears up if the second run failed to remove the keys. A failed ASSERT returns before this
    // line, which is why the installer-mode tests also clean up at their start.
    DeleteParametersKey();
}

TEST(StandInInstaller, InstallerModeDefaultVersion)
{
    DeleteParametersKey();
    const std::string dir = tarnwick::test::ScratchFolder("dver");
    Env logEnv("TARNWICK_INSTALLER_LOG", dir + "\\log.txt");
    Env modeEnv("TARNWICK_INSTALLER_MODE", "installer");
    // A single run, so the registration is still there to be read and the test has to remove it
    // itself.
    ASSERT_TRUE(RunToEnd(StandIn(), "x", nullptr));
    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
    DWORD version = 0, size = sizeof(version);
    ASSERT_EQ(RegQueryValueExA(key.get(), "Version", nullptr, nullptr, reinterpret_cast<BYTE*>(&version), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(version, 0x00011E00u);
    // Closed before the deletion, so that the key really goes and does not linger behind an open
    // handle.
    key.reset();
    DeleteParametersKey();
}

}  // namespace
