// The real TarnwickSetup.exe, black-box: a setup medium per case, the service's registry
// state set beforehand, the launcher started as a user would, its message boxes read and
// answered from outside, its installer runs read from the stand-in installer's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <utility>

#include "launcher_e2e.h"
#include "unique.h"

namespace tarnwick::test {
namespace {

using tarnwick::test::InstallerRun;

// Every case starts from a quiet machine: no launcher running, no leftovers of the last case.
class LauncherE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(MutexHeld()) << "a launcher is still running";
        RemoveService();
    }
    void TearDown() override { RemoveService(); }
};

// ---------------------------------------------------------------------------------------
// One launcher run per row.

enum class Service { None, Version, NoVersionValue };
enum class Final { Unchecked, Absent, CurrentInstalled };

struct Case {
    const char* name;
    Service service;
    DWORD version;
    const char* wineVersion;      // Wine's Windows version for this launcher; null: Wine's default
    const char* args;             // given to the launcher after its path
    bool installerPresent;
    const char* installerMode;    // null: the stand-in only records
    const char* installerExit;    // null: 0
    std::vector<ExpectedBox> boxes;
    std::vector<std::string> actions;
    Final final;
};

const std::vector<std::string> kNoRun;
const std::vector<std::string> kOneRun = {"recorded"};
const std::vector<std::string> kTwoRuns = {"recorded", "recorded"};
const ExpectedBox kUnsupportedBox = {Message::Unsupported};

const Case kCases[] = {
    {"not_registered", Service::None, 0, nullptr, "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"version_1_30_0_is_current", Service::Version, 0x00011E00, nullptr, "", true, nullptr, nullptr,
     {{Message::Current, 1, 30}}, kNoRun, Final::Unchecked},
    {"version_1_30_5_is_current", Service::Version, 0x00011E05, nullptr, "", true, nullptr, nullptr,
     {{Message::Current, 1, 30}}, kNoRun, Final::Unchecked},
    {"version_1_29_255_is_old", Service::Version, 0x00011DFF, nullptr, "", true, nullptr, nullptr,
     {{Message::Old, 1, 29}}, kTwoRuns, Final::Unchecked},
    {"version_1_20_is_old", Service::Version, 0x00011400, nullptr, "", true, nullptr, nullptr,
     {{Message::Old, 1, 20}}, kTwoRuns, Final::Unchecked},
    {"version_1_5_shows_no_leading_zero", Service::Version, 0x00010500, nullptr, "", true, nullptr, nullptr,
     {{Message::Old, 1, 5}}, kTwoRuns, Final::Unchecked},
    {"version_word_0_is_old", Service::Version, 0, nullptr, "", true, nullptr, nullptr, {{Message::Old, 0, 0}},
     kTwoRuns, Final::Unchecked},
    // The whole word is compared: bit 24 alone is above 1.30, yet major and minor read 0.0.
    {"only_bit_24_is_current", Service::Version, 0x01000000, nullptr, "", true, nullptr, nullptr,
     {{Message::Current, 0, 0}}, kNoRun, Final::Unchecked},
    // Compared unsigned: the top bit set is no negative, old number.
    {"all_bits_set_is_current", Service::Version, 0xFFFFFFFF, nullptr, "", true, nullptr, nullptr,
     {{Message::Current, 255, 255}}, kNoRun, Final::Unchecked},
    {"version_value_missing_is_old", Service::NoVersionValue, 0, nullptr, "", true, nullptr, nullptr,
     {{Message::Old, 0, 0}}, kTwoRuns, Final::Unchecked},
    {"arguments_change_nothing", Service::Version, 0x00011400, nullptr,
     "/uninstall --silent \"C:\\Other Place\\Tarnwick\" -- x", true, nullptr, nullptr, {{Message::Old, 1, 20}},
     kTwoRuns, Final::Unchecked},
    {"arguments_change_nothing_when_current", Service::Version, 0x00011E00, nullptr, "/force", true, nullptr,
     nullptr, {{Message::Current, 1, 30}}, kNoRun, Final::Unchecked},
    {"installer_exit_code_ignored", Service::Version, 0x00011400, nullptr, "", true, nullptr, "7",
     {{Message::Old, 1, 20}}, kTwoRuns, Final::Unchecked},
    {"installer_missing_when_old", Service::Version, 0x00011400, nullptr, "", false, nullptr, nullptr,
     {{Message::Old, 1, 20}}, kNoRun, Final::Unchecked},
    {"installer_missing_when_not_registered", Service::None, 0, nullptr, "", false, nullptr, nullptr, {}, kNoRun,
     Final::Unchecked},

    // The stand-in acting as the real installer: it removes what is registered, or installs 1.30.
    {"installs_when_not_registered", Service::None, 0, nullptr, "", true, "installer", nullptr, {}, {"installed"},
     Final::CurrentInstalled},
    {"upgrade_removes_then_installs", Service::Version, 0x00011400, nullptr, "", true, "installer", nullptr,
     {{Message::Old, 1, 20}}, {"removed", "installed"}, Final::CurrentInstalled},
    {"upgrade_without_version_value", Service::NoVersionValue, 0, nullptr, "", true, "installer", nullptr,
     {{Message::Old, 0, 0}}, {"removed", "installed"}, Final::CurrentInstalled},

    // Windows versions as Wine reports them to one program name. An old version is registered,
    // so a launcher that wrongly went on would show 103 and run the installer.
    {"unsupported_nt40", Service::Version, 0x00011400, "nt40", "", true, nullptr, nullptr, {kUnsupportedBox},
     kNoRun, Final::Unchecked},
    {"unsupported_win95", Service::Version, 0x00011400, "win95", "", true, nullptr, nullptr, {kUnsupportedBox},
     kNoRun, Final::Unchecked},
    {"unsupported_win98", Service::Version, 0x00011400, "win98", "", true, nullptr, nullptr, {kUnsupportedBox},
     kNoRun, Final::Unchecked},
    {"unsupported_winme", Service::Version, 0x00011400, "winme", "", true, nullptr, nullptr, {kUnsupportedBox},
     kNoRun, Final::Unchecked},
    // Wine's win31 is Win32s to a 32-bit program: a bit outside the supported set.
    {"unsupported_win31_as_win32s", Service::Version, 0x00011400, "win31", "", true, nullptr, nullptr,
     {kUnsupportedBox}, kNoRun, Final::Unchecked},
    // NT 3.51 falls under "any other Windows NT", which is supported.
    {"supported_nt351_as_other_nt", Service::None, 0, "nt351", "", true, nullptr, nullptr, {}, kOneRun,
     Final::Unchecked},
    {"supported_win2k", Service::None, 0, "win2k", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_winxp", Service::None, 0, "winxp", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win2003", Service::None, 0, "win2003", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_vista", Service::None, 0, "vista", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win2008", Service::None, 0, "win2008", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win7", Service::None, 0, "win7", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win2008r2", Service::None, 0, "win2008r2", "", true, nullptr, nullptr, {}, kOneRun,
     Final::Unchecked},
    {"supported_win8", Service::None, 0, "win8", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win81", Service::None, 0, "win81", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win10", Service::None, 0, "win10", "", true, nullptr, nullptr, {}, kOneRun, Final::Unchecked},
    {"supported_win7_old_version", Service::Version, 0x00011400, "win7", "", true, nullptr, nullptr,
     {{Message::Old, 1, 20}}, kTwoRuns, Final::Unchecked},
};

class LauncherCase : public LauncherE2E, public ::testing::WithParamInterface<Case> {};

// A unique program name for every row that sets a Windows version, so the setting binds to it alone.
std::string LauncherNameFor(const Case& c)
{
    if (!c.wineVersion)
        return kLauncherName;
    return std::string("tw-e2e-") + c.wineVersion + "-" + std::to_string(GetCurrentProcessId()) + ".exe";
}

TEST_P(LauncherCase, Run)
{
    const Case& c = GetParam();
    CaseFolder folder(c.name);
    Medium medium(folder.path() + "\\medium", LauncherNameFor(c), c.installerPresent);
    ASSERT_TRUE(medium.ok());
    WineVersionFor version(LauncherNameFor(c), c.wineVersion);
    if (c.service != Service::None) {
        ASSERT_TRUE(RegisterService(c.service == Service::Version, c.version));
    }

    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
    ScopedEnv mode("TARNWICK_INSTALLER_MODE", c.installerMode);
    ScopedEnv exitCode("TARNWICK_INSTALLER_EXIT", c.installerExit);

    Outcome outcome = RunLauncher(medium.launcher(), c.args, folder.log(), folder.path());
    ExpectOutcome(outcome, kEnglish, c.boxes, c.actions, medium.installerFolder());

    if (c.final == Final::CurrentInstalled) {
        ServiceState state = ReadService();
        EXPECT_TRUE(state.present);
        EXPECT_TRUE(state.hasVersion);
        EXPECT_EQ(state.version, 0x00011E00u);
        EXPECT_EQ(state.installPath, medium.installerFolder());
    }
    if (c.installerMode == nullptr && c.service == Service::Version) {
        // Only the installer changes the registration; the launcher itself reads.
        ServiceState state = ReadService();
        EXPECT_TRUE(state.present);
        EXPECT_EQ(state.version, c.version);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LauncherCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// One copy at a time.

// Starts a second copy (from a medium of its own) while the first is busy, and checks that it
// ends by itself with exit code 0, showing nothing and running nothing.
void ExpectSecondCopyEndsSilently(const std::string& log, size_t runsBefore)
{
    CaseFolder folder("second");
    Medium other(folder.path() + "\\medium");
    ASSERT_TRUE(other.ok());
    Outcome second = RunLauncher(other.launcher(), "", log, folder.path());
    ASSERT_TRUE(second.ended) << "the second copy did not end while the first was busy";
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty());
    EXPECT_EQ(second.runs.size(), runsBefore);
}

TEST_F(LauncherE2E, SecondCopyWhileTheFirstShowsItsMessage)
{
    CaseFolder folder("box");
    Medium medium(folder.path() + "\\medium");
    ASSERT_TRUE(medium.ok());
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess first;
    ASSERT_TRUE(first.Start(medium.launcher(), "", folder.path()));
    tarnwick::test::BoxWatcher observer(first.id(), false);
    ASSERT_TRUE(observer.WaitForBoxes(first.handle(), 1, kRunTimeoutMs));
    EXPECT_TRUE(MutexHeld());

    ExpectSecondCopyEndsSilently(folder.log(), 0);

    // The first is untouched: still showing its box, and on OK it goes on to both runs.
    ASSERT_TRUE(first.running());
    std::vector<HWND> open = observer.OpenBoxes();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(LoggedRuns(folder.log()), 0u);
    ASSERT_TRUE(tarnwick::test::PressOk(open[0]));
    Outcome rest = WatchToEnd(first, folder.log());
    ExpectOutcome(rest, kEnglish, {}, kTwoRuns, medium.installerFolder());
}

// The stand-in waits for this event after logging its run, keeping the first launcher waiting.
class HoldEvent {
public:
    HoldEvent()
        : name_("TarnwickE2EHold-" + std::to_string(GetCurrentProcessId())),
          event_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str()))
    {
    }
    // Whatever happened, no installer is left waiting.
    ~HoldEvent() { Release(); }
    HoldEvent(const HoldEvent&) = delete;
    HoldEvent& operator=(const HoldEvent&) = delete;
    bool ok() const { return static_cast<bool>(event_); }
    const char* name() const { return name_.c_str(); }
    void Release() { SetEvent(event_.get()); }

private:
    std::string name_;
    tarnwick::UniqueHandle event_;
};

// Polls the log until it holds `count` runs, while the launcher lives.
bool WaitForRuns(const LauncherProcess& process, const std::string& log, size_t count)
{
    const DWORD start = GetTickCount();
    while (LoggedRuns(log) < count) {
        if (!process.running() || GetTickCount() - start >= kRunTimeoutMs)
            return false;
        Sleep(10);
    }
    return true;
}

TEST_F(LauncherE2E, SecondCopyWhileTheFirstWaitsForTheInstaller)
{
    CaseFolder folder("hold");
    Medium medium(folder.path() + "\\medium");
    ASSERT_TRUE(medium.ok());
    HoldEvent hold;
    ASSERT_TRUE(hold.ok());
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
    ScopedEnv holdEnv("TARNWICK_INSTALLER_HOLD_EVENT", hold.name());

    LauncherProcess first;
    ASSERT_TRUE(first.Start(medium.launcher(), "", folder.path()));
    ASSERT_TRUE(WaitForRuns(first, folder.log(), 1));
    EXPECT_TRUE(MutexHeld());

    // A second copy that wrongly went on would start an installer that holds as well.
    ExpectSecondCopyEndsSilently(folder.log(), 1);

    ASSERT_TRUE(first.running()) << "the launcher did not wait for its installer";
    hold.Release();
    Outcome rest = WatchToEnd(first, folder.log());
    ExpectOutcome(rest, kEnglish, {}, kOneRun, medium.installerFolder());
}

TEST_F(LauncherE2E, UnsupportedSystemReleasesTheGuardWhenItsMessageCloses)
{
    CaseFolder folder("unsupported");
    const std::string refusedName = "tw-e2e-refused-" + std::to_string(GetCurrentProcessId()) + ".exe";
    Medium refusedMedium(folder.path() + "\\refused", refusedName);
    Medium medium(folder.path() + "\\medium");
    ASSERT_TRUE(refusedMedium.ok());
    ASSERT_TRUE(medium.ok());
    WineVersionFor nt4(refusedName, "nt40");
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess refused;
    ASSERT_TRUE(refused.Start(refusedMedium.launcher(), "", folder.path()));
    tarnwick::test::BoxWatcher observer(refused.id(), false);
    ASSERT_TRUE(observer.WaitForBoxes(refused.handle(), 1, kRunTimeoutMs));
    ASSERT_EQ(observer.boxes()[0].text, kEnglish.unsupported);
    EXPECT_TRUE(MutexHeld()) << "the guard must hold while the message is up";

    ExpectSecondCopyEndsSilently(folder.log(), 0);

    // OK closes the message; from then on the guard is gone, whether or not the refused
    // launcher has ended yet.
    std::vector<HWND> open = observer.OpenBoxes();
    ASSERT_EQ(open.size(), 1u);
    ASSERT_TRUE(tarnwick::test::PressOk(open[0]));
    const DWORD start = GetTickCount();
    while (IsWindow(open[0]) || MutexHeld()) {
        ASSERT_LT(GetTickCount() - start, kRunTimeoutMs) << "the guard was not released";
        Sleep(1);
    }
    RecordProperty("refused_launcher_alive_after_release", refused.running() ? "yes" : "no");

    Outcome next = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
    ExpectOutcome(next, kEnglish, {}, kOneRun, medium.installerFolder());

    ASSERT_EQ(WaitForSingleObject(refused.handle(), kRunTimeoutMs), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(refused.exitCode(), 0u);
    EXPECT_EQ(observer.Poll(), 0u) << "the refused launcher showed more than its one message";
}

// ---------------------------------------------------------------------------------------
// From a drive's root: the launcher's folder is the bare drive.

TEST_F(LauncherE2E, FromTheRootOfADrive)
{
    CaseFolder folder("root");
    Medium medium("T:");
    ASSERT_TRUE(medium.ok()) << "drive T: of the bench is missing";
    ASSERT_EQ(medium.launcher(), "T:\\TarnwickSetup.exe");
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    Outcome outcome = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, kTwoRuns, "T:\\Tarnwick");
    ASSERT_EQ(outcome.runs.size(), 2u);
    EXPECT_EQ(outcome.runs[0].cmdline, "\"T:\\Tarnwick\\SETUP.EXE\"");
    EXPECT_EQ(outcome.runs[0].cwd, "T:\\Tarnwick");
}

// ---------------------------------------------------------------------------------------
// From a folder whose path does not fit 260 bytes: the launcher cannot know its own folder,
// and the folder of its cut path is another one, where an installer waits.

// Files and folders of a path too long for the ANSI calls; removed in reverse order.
class LongTree {
public:
    ~LongTree()
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            it->second ? RemoveDirectoryW(it->first.c_str()) : DeleteFileW(it->first.c_str());
    }
    bool Folder(const std::string& path) { return Made(path, CreateDirectoryW(Long(path).c_str(), nullptr), true); }
    bool Copy(const std::string& from, const std::string& to)
    {
        return Made(to, CopyFileW(Long(from).c_str(), Long(to).c_str(), FALSE), false);
    }
    // The \\?\ form passes any length to the wide calls.
    static std::wstring Long(const std::string& path) { return L"\\\\?\\" + std::wstring(path.begin(), path.end()); }

private:
    bool Made(const std::string& path, BOOL ok, bool folder)
    {
        if (ok)
            made_.emplace_back(Long(path), folder);
        return ok != FALSE;
    }
    std::vector<std::pair<std::wstring, bool>> made_;
};

TEST_F(LauncherE2E, FromAFolderPastTheBufferRunsNoInstallerAtAll)
{
    CaseFolder folder("long");
    // <case>\aaa...\bbb...\TarnwickSetup.exe: the first 259 bytes end inside bbb..., so the
    // folder of the cut path is <case>\aaa....
    const std::string cutFolder = folder.path() + "\\" + std::string(100, 'a');
    const std::string ownFolder = cutFolder + "\\" + std::string(200, 'b');
    const std::string launcher = ownFolder + "\\" + kLauncherName;
    ASSERT_GT(launcher.size(), 260u);
    ASSERT_EQ(launcher.substr(0, 259).rfind('\\'), cutFolder.size());

    LongTree tree;
    for (const std::string& medium : {cutFolder, ownFolder}) {
        ASSERT_TRUE(tree.Folder(medium)) << medium.size();
        ASSERT_TRUE(tree.Folder(medium + "\\Tarnwick"));
        ASSERT_TRUE(tree.Copy(InstallerPath(), medium + "\\Tarnwick\\SETUP.EXE"));
    }
    // Where a launcher that lost its folder would look: the root of its current drive.
    ASSERT_TRUE(tree.Folder("T:\\Tarnwick")) << "drive T: of the bench is missing or not empty";
    ASSERT_TRUE(tree.Copy(InstallerPath(), "T:\\Tarnwick\\SETUP.EXE"));
    ASSERT_TRUE(tree.Copy(LauncherPath(), launcher));
    // An old version: a launcher that went on would show 103 and run an installer twice.
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess process;
    ASSERT_TRUE(process.StartLongPath(std::wstring(launcher.begin(), launcher.end()), "T:\\"));
    Outcome outcome = WatchToEnd(process, folder.log());
    ExpectOutcome(outcome, kEnglish, {}, kNoRun, ownFolder + "\\Tarnwick");
    for (const InstallerRun& run : outcome.runs)
        ADD_FAILURE() << "installer run in " << run.cwd;
}

// ---------------------------------------------------------------------------------------
// A Japanese system: run only under LANG=ja_JP.UTF-8 (its own CTest test).

struct JapaneseCase {
    const char* name;
    DWORD version;             // 0: not registered
    const char* wineVersion;
    std::vector<ExpectedBox> boxes;
    std::vector<std::string> actions;
    const wchar_t* folderName = nullptr;     // the medium's folder; null: "medium"
    const wchar_t* launcherName = nullptr;   // null: the usual name
};

const JapaneseCase kJapaneseCases[] = {
    {"current", 0x00011E00, nullptr, {{Message::Current, 1, 30}}, kNoRun},
    {"old", 0x00011400, nullptr, {{Message::Old, 1, 20}}, kTwoRuns},
    {"unsupported", 0x00011400, "win98", {kUnsupportedBox}, kNoRun},
    {"not_registered", 0, nullptr, {}, kOneRun},
    // In code page 932 表 is 95 5C and ソ is 83 5C: a path scan that does not step over
    // double-byte characters takes their trail bytes for backslashes.
    {"old_with_trail_byte_5c_in_folder_and_name", 0x00011400, nullptr, {{Message::Old, 1, 20}}, kTwoRuns,
     L"ソフト表", L"セットアップ表.exe"},
};

// The ANSI (here code page 932) form of a name, as the launcher sees its own path.
std::string Ansi(const wchar_t* text)
{
    char buffer[MAX_PATH] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
    return n > 0 ? std::string(buffer) : std::string();
}

class LauncherJapanese : public LauncherE2E, public ::testing::WithParamInterface<JapaneseCase> {};

TEST_P(LauncherJapanese, Run)
{
    ASSERT_EQ(GetACP(), 932u) << "run with LANG=ja_JP.UTF-8";
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_JAPANESE);

    const JapaneseCase& c = GetParam();
    CaseFolder folder(std::string("ja-") + c.name);
    const std::string name = c.launcherName ? Ansi(c.launcherName)
                             : c.wineVersion ? "tw-e2e-ja-" + std::to_string(GetCurrentProcessId()) + ".exe"
                                             : std::string(kLauncherName);
    const std::string mediumFolder = folder.path() + "\\" + (c.folderName ? Ansi(c.folderName) : "medium");
    Medium medium(mediumFolder, name);
    ASSERT_TRUE(medium.ok());
    WineVersionFor version(name, c.wineVersion);
    if (c.version) {
        ASSERT_TRUE(RegisterService(true, c.version));
    }
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    Outcome outcome = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
    ExpectOutcome(outcome, kJapanese, c.boxes, c.actions, medium.installerFolder());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LauncherJapanese, ::testing::ValuesIn(kJapaneseCases),
                         [](const ::testing::TestParamInfo<JapaneseCase>& info) {
                             return std::string(info.param.name);
                         });

// The English runs must not be on a Japanese system by accident.
TEST(LauncherE2ELanguage, EnglishSuiteRunsOnANonJapaneseSystem)
{
    EXPECT_NE(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_JAPANESE);
}

}  // namespace
}  // namespace tarnwick::test
