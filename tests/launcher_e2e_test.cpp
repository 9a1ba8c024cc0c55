// The real TarnwickSetup.exe, black-box: a setup medium per case, the service's registry
// state set beforehand, the launcher started as a user would, its message boxes read and
// answered from outside, its installer runs read from the stand-in installer's log.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
    // Closed before the rest is watched: a watcher that still found the box open would take it
    // for a second one, answer it again, and read the log after the first run.
    ASSERT_TRUE(tarnwick::test::CloseWithOk(open[0], kRunTimeoutMs)) << "the box did not close on OK";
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
    ASSERT_TRUE(tarnwick::test::CloseWithOk(open[0], kRunTimeoutMs)) << "the box did not close on OK";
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
// What runs is what was decided: the folder, Tarnwick and SETUP.EXE swapped for a stranger's
// while message 103 is open or between the two runs. The stranger's SETUP.EXE is a program
// that logs nothing (a copy of the launcher, which ends silently beside the running one), so
// every program started that the log does not show is the stranger's.

enum class Part {
    Folder,     // the launcher's folder
    Tarnwick,   // its Tarnwick
    Installer,  // Tarnwick\SETUP.EXE
    Parent,     // the folder above the launcher's
};

enum class Swap {
    Rename,    // renamed away, a look-alike put in its place
    Replace,   // the stranger moved over it (a file only)
    Delete,    // deleted, the stranger put in its place (a file only)
    Write,     // opened for writing, which is all a writer needs (a file only)
    Open,      // opened with DELETE access, which every rename, move and delete needs
};

enum class When { MessageOpen, BetweenRuns };

struct SwapCase {
    const char* name;
    Part part;
    Swap swap;
    When when;
    // What Wine cannot show: Windows refuses to rename a folder that has a file or folder open
    // beneath it, so the folders above the launcher's stay where they are while it holds its
    // own. Wine renames them; there the check of the paths before each start is what keeps
    // the look-alike from running (the other parent rows).
    bool refusedOnWindowsOnly = false;
};

const SwapCase kSwaps[] = {
    {"folder_renamed_while_message_open", Part::Folder, Swap::Rename, When::MessageOpen},
    {"tarnwick_renamed_while_message_open", Part::Tarnwick, Swap::Rename, When::MessageOpen},
    {"installer_renamed_while_message_open", Part::Installer, Swap::Rename, When::MessageOpen},
    {"installer_replaced_while_message_open", Part::Installer, Swap::Replace, When::MessageOpen},
    {"installer_deleted_while_message_open", Part::Installer, Swap::Delete, When::MessageOpen},
    {"installer_written_while_message_open", Part::Installer, Swap::Write, When::MessageOpen},
    {"folder_opened_for_deleting_while_message_open", Part::Folder, Swap::Open, When::MessageOpen},
    {"tarnwick_opened_for_deleting_while_message_open", Part::Tarnwick, Swap::Open, When::MessageOpen},
    {"installer_opened_for_deleting_while_message_open", Part::Installer, Swap::Open, When::MessageOpen},
    {"parent_renamed_while_message_open", Part::Parent, Swap::Rename, When::MessageOpen},
    {"folder_renamed_between_runs", Part::Folder, Swap::Rename, When::BetweenRuns},
    {"tarnwick_renamed_between_runs", Part::Tarnwick, Swap::Rename, When::BetweenRuns},
    {"installer_renamed_between_runs", Part::Installer, Swap::Rename, When::BetweenRuns},
    {"installer_replaced_between_runs", Part::Installer, Swap::Replace, When::BetweenRuns},
    {"parent_renamed_between_runs", Part::Parent, Swap::Rename, When::BetweenRuns},
    {"parent_rename_refused_while_message_open", Part::Parent, Swap::Rename, When::MessageOpen, true},
    {"parent_rename_refused_between_runs", Part::Parent, Swap::Rename, When::BetweenRuns, true},
};

// The programs a launcher started, counted in what its job announced.
size_t ProgramsStarted(const std::string& started)
{
    size_t count = 0;
    for (size_t at = started.find(" started"); at != std::string::npos; at = started.find(" started", at + 1))
        ++count;
    return count;
}

// Makes every folder of a path that is not there yet (below a drive or a share).
void MakeFoldersOf(const std::string& folder)
{
    for (size_t at = folder.find('\\', 3); at != std::string::npos; at = folder.find('\\', at + 1))
        CreateDirectoryA(folder.substr(0, at).c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
}

// Tries the swap; true when the system let it through.
bool TrySwap(const SwapCase& c, const std::string& parent, const Medium& medium, const std::string& stranger)
{
    const std::string folder = parent + "\\medium";
    const std::string installer = medium.installerFolder() + "\\SETUP.EXE";
    const std::string renamed = c.part == Part::Parent      ? parent
                                : c.part == Part::Folder    ? folder
                                : c.part == Part::Tarnwick  ? medium.installerFolder()
                                                            : installer;
    switch (c.swap) {
    case Swap::Rename:
        if (!MoveFileExA(renamed.c_str(), (renamed + "-away").c_str(), 0))
            return false;
        MakeFoldersOf(medium.installerFolder());
        return CopyFileA(stranger.c_str(), installer.c_str(), FALSE) != 0;
    case Swap::Replace:
        return MoveFileExA(stranger.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    case Swap::Delete:
        return DeleteFileA(installer.c_str()) && CopyFileA(stranger.c_str(), installer.c_str(), FALSE) != 0;
    case Swap::Write: {
        tarnwick::UniqueFile file(CreateFileA(installer.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
        return static_cast<bool>(file);   // open for writing is enough to write anything
    }
    case Swap::Open: {
        tarnwick::UniqueFile file(CreateFileA(renamed.c_str(), DELETE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        EXPECT_TRUE(file || GetLastError() == ERROR_SHARING_VIOLATION) << "error " << GetLastError();
        return static_cast<bool>(file);
    }
    }
    return false;
}

class LauncherSwap : public LauncherE2E, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(LauncherSwap, TheStrangersFileNeverRuns)
{
    const SwapCase& c = GetParam();
    if (c.refusedOnWindowsOnly && UnderWine())
        GTEST_SKIP() << "Wine renames a folder with a folder open beneath it, which Windows refuses";
    CaseFolder folder(c.name);   // the log and the stranger, outside what is swapped
    const std::string parent = folder.path() + "\\box";
    ASSERT_TRUE(CreateDirectoryA(parent.c_str(), nullptr));
    Medium medium(parent + "\\medium");
    ASSERT_TRUE(medium.ok());
    // On the medium's volume, so that moving it over SETUP.EXE is a rename.
    const std::string stranger = folder.path() + "\\stranger.exe";
    ASSERT_TRUE(CopyFileA(LauncherPath().c_str(), stranger.c_str(), FALSE));
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    HoldEvent hold;
    ASSERT_TRUE(hold.ok());
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
    ScopedEnv holdEnv("TARNWICK_INSTALLER_HOLD_EVENT", c.when == When::BetweenRuns ? hold.name() : nullptr);

    LauncherProcess process;
    ASSERT_TRUE(process.Start(medium.launcher(), "", folder.path()));
    tarnwick::test::BoxWatcher observer(process.id(), false);
    ASSERT_TRUE(observer.WaitForBoxes(process.handle(), 1, kRunTimeoutMs));
    ASSERT_EQ(observer.boxes()[0].text, ExpectedText(kEnglish, {Message::Old, 1, 20}));
    bool swapped = false;
    if (c.when == When::MessageOpen)
        swapped = TrySwap(c, parent, medium, stranger);
    std::vector<HWND> open = observer.OpenBoxes();
    ASSERT_EQ(open.size(), 1u);
    ASSERT_TRUE(tarnwick::test::CloseWithOk(open[0], kRunTimeoutMs)) << "the box did not close on OK";
    if (c.when == When::BetweenRuns) {
        ASSERT_TRUE(WaitForRuns(process, folder.log(), 1));
        swapped = TrySwap(c, parent, medium, stranger);
        hold.Release();
    }
    Outcome outcome = WatchToEnd(process, folder.log());
    RecordProperty("swapped", swapped ? "yes" : "no");

    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(ProgramsStarted(outcome.started), outcome.runs.size())
        << "a program that did not log ran: the stranger's; started: " << outcome.started;
    if (c.part != Part::Parent || c.refusedOnWindowsOnly) {
        // Held: the system refuses the swap, and both runs are the genuine installer's.
        EXPECT_FALSE(swapped) << "the held part was swapped";
        EXPECT_EQ(outcome.runs.size(), 2u) << outcome.started;
        return;
    }
    // Windows refuses to rename a folder with an open folder beneath it; Wine renames it. Then
    // the launcher's path leads to the look-alike, and nothing more runs.
    EXPECT_EQ(outcome.runs.size(), !swapped ? 2u : c.when == When::BetweenRuns ? 1u : 0u) << outcome.started;
}

INSTANTIATE_TEST_SUITE_P(Swaps, LauncherSwap, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A SETUP.EXE open for writing elsewhere cannot be held: the launcher shows its message and
// runs nothing, as for a folder it cannot use.
TEST_F(LauncherE2E, InstallerOpenForWritingElsewhereRunsNothing)
{
    CaseFolder folder("written");
    Medium medium(folder.path() + "\\medium");
    ASSERT_TRUE(medium.ok());
    tarnwick::UniqueFile writer(CreateFileA((medium.installerFolder() + "\\SETUP.EXE").c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    Outcome outcome = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, kNoRun, medium.installerFolder());
    EXPECT_EQ(ProgramsStarted(outcome.started), 0u) << outcome.started;
}

// ---------------------------------------------------------------------------------------
// One reading of the version: a writer flips it between 1.20 and 1.30 while launchers run;
// each run's message and runs agree (1.30 and none, or 1.20 and two).

// Writes 1.20 and 1.30 to the Version value by turns, as fast as the registry takes them,
// from its construction to its end.
class VersionFlipper {
public:
    explicit VersionFlipper(HKEY key) : key_(key), thread_(CreateThread(nullptr, 0, &Flip, this, 0, nullptr)) {}
    ~VersionFlipper()
    {
        stop_ = true;
        if (thread_)
            WaitForSingleObject(thread_.get(), INFINITE);
    }
    VersionFlipper(const VersionFlipper&) = delete;
    VersionFlipper& operator=(const VersionFlipper&) = delete;
    bool ok() const { return static_cast<bool>(thread_); }

private:
    static DWORD WINAPI Flip(void* self)
    {
        auto* flipper = static_cast<VersionFlipper*>(self);
        for (DWORD i = 0; !flipper->stop_; ++i) {
            const DWORD version = (i & 1) != 0 ? 0x00011E00 : 0x00011400;
            RegSetValueExA(flipper->key_, "Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                           sizeof(version));
            Sleep(0);
        }
        return 0;
    }

    HKEY key_;
    std::atomic<bool> stop_{false};
    tarnwick::UniqueHandle thread_;
};

TEST_F(LauncherE2E, VersionFlippingNeverDisagreesWithTheMessage)
{
    CaseFolder folder("flip");
    Medium medium(folder.path() + "\\medium");
    ASSERT_TRUE(medium.ok());
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    tarnwick::UniqueKey key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);

    VersionFlipper flipper(key.get());
    ASSERT_TRUE(flipper.ok());

    const std::wstring current = ExpectedText(kEnglish, {Message::Current, 1, 30});
    const std::wstring old = ExpectedText(kEnglish, {Message::Old, 1, 20});
    int currentRuns = 0, oldRuns = 0;
    for (int run = 0; run < 40 && !HasFatalFailure(); ++run) {
        DeleteFileA(folder.log().c_str());
        ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
        Outcome outcome = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(outcome.boxes.size(), 1u);
        const std::wstring& text = outcome.boxes[0].box.text;
        ASSERT_TRUE(text == current || text == old) << "a message with a mixed version: " << outcome.boxes[0].box.textAnsi;
        (text == current ? currentRuns : oldRuns)++;
        ExpectOutcome(outcome, kEnglish, {text == current ? ExpectedBox{Message::Current, 1, 30} : ExpectedBox{Message::Old, 1, 20}},
                      text == current ? kNoRun : kTwoRuns, medium.installerFolder());
    }
    RecordProperty("runs_shown_current", currentRuns);
    RecordProperty("runs_shown_old", oldRuns);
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
// Every way to start it. Wine reports a program started from a share, in any of its forms, as
// UNC\server\share\...: taken as it stands, that is a folder below the current one, where a
// decoy waits. The launcher runs the installer on the share, and nothing below its current
// folder, whatever the form. The share is the bench's \\localhost\tarnwick.

constexpr char kShare[] = "\\\\localhost\\tarnwick";

enum class Start {
    Drive,            // C:\...\medium\TarnwickSetup.exe
    DeviceDrive,      // \\?\C:\...\medium\TarnwickSetup.exe
    Unc,              // \\localhost\tarnwick\...
    DeviceUnc,        // \\?\UNC\localhost\tarnwick\...
    LocalDeviceUnc,   // \\.\UNC\localhost\tarnwick\...
    ForwardSlashes,   // //localhost/tarnwick/...
    Relative,         // medium\TarnwickSetup.exe, from the folder above the medium
    DotRelative,      // .\medium\TarnwickSetup.exe
    ParentRelative,   // ..\medium\TarnwickSetup.exe, from a sibling of the medium
    RootRelative,     // \users\...\medium\TarnwickSetup.exe, on the current drive
};

struct StartCase {
    const char* name;
    Start start;
};

const StartCase kStarts[] = {
    {"drive", Start::Drive},
    {"device_drive", Start::DeviceDrive},
    {"unc", Start::Unc},
    {"device_unc", Start::DeviceUnc},
    {"local_device_unc", Start::LocalDeviceUnc},
    {"forward_slashes", Start::ForwardSlashes},
    {"relative", Start::Relative},
    {"dot_relative", Start::DotRelative},
    {"parent_relative", Start::ParentRelative},
    {"root_relative", Start::RootRelative},
};

bool OnShare(Start start) { return start >= Start::Unc && start <= Start::ForwardSlashes; }

// This program's current folder for one scope: a relative start is resolved against it.
class ScopedCurrentFolder {
public:
    explicit ScopedCurrentFolder(const std::string& folder)
    {
        char old[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, old);
        old_ = old;
        ok_ = SetCurrentDirectoryA(folder.c_str()) != 0;
    }
    ~ScopedCurrentFolder() { SetCurrentDirectoryA(old_.c_str()); }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

class LauncherStart : public LauncherE2E, public ::testing::WithParamInterface<StartCase> {};

TEST_P(LauncherStart, RunsOnlyTheInstallerBesideIt)
{
    const StartCase& c = GetParam();
    CaseFolder folder(c.name);   // the current folder: the log and the decoys
    CaseFolder shareFolder(std::string("share-") + c.name, kShare);
    const std::string home = OnShare(c.start) ? shareFolder.path() : folder.path();
    Medium medium(home + "\\medium");
    ASSERT_TRUE(medium.ok()) << home;
    const std::string sibling = folder.path() + "\\elsewhere";
    ASSERT_TRUE(CreateDirectoryA(sibling.c_str(), nullptr));

    // Where a launcher that took its folder as given, or lost it, would look below the current
    // folder: Wine's UNC\localhost\tarnwick\... form, and Tarnwick\ itself.
    const std::string current = c.start == Start::ParentRelative ? sibling : folder.path();
    std::vector<std::string> decoyFolders = {current};
    if (OnShare(c.start))
        decoyFolders.push_back(current + "\\UNC" + home.substr(1) + "\\medium");   // \\h\s\... -> UNC\h\s\...
    std::vector<std::unique_ptr<Medium>> decoys;
    for (const std::string& decoy : decoyFolders) {
        for (size_t at = decoy.find('\\', 3); at != std::string::npos; at = decoy.find('\\', at + 1))
            CreateDirectoryA(decoy.substr(0, at).c_str(), nullptr);
        decoys.push_back(std::make_unique<Medium>(decoy, "decoy.exe"));
        ASSERT_TRUE(decoys.back()->ok()) << decoy;
    }

    const std::string exe = medium.launcher();
    std::string start;
    switch (c.start) {
    case Start::Drive: start = exe; break;
    case Start::DeviceDrive: start = "\\\\?\\" + exe; break;
    case Start::Unc: start = exe; break;
    case Start::DeviceUnc: start = "\\\\?\\UNC" + exe.substr(1); break;
    case Start::LocalDeviceUnc: start = "\\\\.\\UNC" + exe.substr(1); break;
    case Start::ForwardSlashes:
        start = exe;
        for (char& ch : start)
            if (ch == '\\')
                ch = '/';
        break;
    case Start::Relative: start = "medium\\" + std::string(kLauncherName); break;
    case Start::DotRelative: start = ".\\medium\\" + std::string(kLauncherName); break;
    case Start::ParentRelative: start = "..\\medium\\" + std::string(kLauncherName); break;
    case Start::RootRelative: start = exe.substr(2); break;
    }
    // Wine cannot give a program a UNC current folder (it gets C:\windows): the installer's
    // command line names the share, its current folder is what the platform gives.
    const std::string given = CurrentFolderGivenFor(medium.installerFolder(), folder.path());
    ASSERT_FALSE(given.empty());
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
    ScopedCurrentFolder here(current);
    ASSERT_TRUE(here.ok()) << current;
    LauncherProcess process;
    ASSERT_TRUE(process.Start(start, "", current));
    Outcome outcome = WatchToEnd(process, folder.log());
    SCOPED_TRACE("started as " + start);
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, kTwoRuns, medium.installerFolder(), given);
    if (!OnShare(c.start)) {
        EXPECT_EQ(given, medium.installerFolder());
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, LauncherStart, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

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
    bool Folder(const std::string& path) { return Folder(Wide(path)); }
    bool Copy(const std::string& from, const std::string& to) { return Copy(from, Wide(to)); }
    // Names of any characters, which the ANSI calls may not reach.
    bool Folder(const std::wstring& path) { return Made(path, CreateDirectoryW(Long(path).c_str(), nullptr), true); }
    bool Copy(const std::string& from, const std::wstring& to)
    {
        return Made(to, CopyFileW(Long(Wide(from)).c_str(), Long(to).c_str(), FALSE), false);
    }
    // The \\?\ form passes any length to the wide calls.
    static std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }
    static std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

private:
    bool Made(const std::wstring& path, BOOL ok, bool folder)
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
    // An old version: its message comes all the same; a launcher that took the cut path's
    // folder would run an installer twice.
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess process;
    ASSERT_TRUE(process.StartLongPath(std::wstring(launcher.begin(), launcher.end()), "T:\\"));
    Outcome outcome = WatchToEnd(process, folder.log());
    // The decision does not need the folder: the old version's message all the same.
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, kNoRun, ownFolder + "\\Tarnwick");
    for (const InstallerRun& run : outcome.runs)
        ADD_FAILURE() << "installer run in " << run.cwd;
}

// ---------------------------------------------------------------------------------------
// The limit is the installer's path's own: the process start takes a program path of 259
// UTF-16 units, and <folder>\Tarnwick\SETUP.EXE is one longer than <folder>\TarnwickSetup.exe.
// A launcher with a longer name sits at a path past 260 while its installer's path fits.

constexpr char kLongLauncherName[] = "TarnwickSetup-1.30-full-medium.exe";

struct LengthCase {
    const char* name;
    const char* launcherName;
    size_t installerPathUnits;   // of <folder>\Tarnwick\SETUP.EXE
    bool runs;
};

const LengthCase kLengths[] = {
    {"launcher_at_257", kLauncherName, 258, true},
    {"launcher_at_258", kLauncherName, 259, true},
    {"launcher_at_259", kLauncherName, 260, false},
    {"long_name_installer_at_258", kLongLauncherName, 258, true},
    {"long_name_installer_at_259", kLongLauncherName, 259, true},
    {"long_name_installer_at_260", kLongLauncherName, 260, false},
};

class LauncherLength : public LauncherE2E, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LauncherLength, TheInstallersPathDecides)
{
    const LengthCase& c = GetParam();
    CaseFolder folder(c.name);
    const size_t suffix = std::string("\\Tarnwick\\SETUP.EXE").size();
    ASSERT_GT(c.installerPathUnits, folder.path().size() + 1 + suffix);
    const std::string medium = folder.path() + "\\" + std::string(c.installerPathUnits - suffix - folder.path().size() - 1, 'm');
    const std::string launcher = medium + "\\" + c.launcherName;
    ASSERT_EQ((medium + "\\Tarnwick\\SETUP.EXE").size(), c.installerPathUnits);
    if (c.launcherName == kLauncherName) {
        ASSERT_EQ(launcher.size() + 1, c.installerPathUnits) << "the launcher's path is one shorter";
    }

    LongTree tree;
    ASSERT_TRUE(tree.Folder(medium));
    ASSERT_TRUE(tree.Folder(medium + "\\Tarnwick"));
    ASSERT_TRUE(tree.Copy(InstallerPath(), medium + "\\Tarnwick\\SETUP.EXE"));
    ASSERT_TRUE(tree.Copy(LauncherPath(), launcher));
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess process;
    ASSERT_TRUE(process.StartLongPath(std::wstring(launcher.begin(), launcher.end()), folder.path()));
    Outcome outcome = WatchToEnd(process, folder.log());
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, c.runs ? kTwoRuns : kNoRun, medium + "\\Tarnwick");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LauncherLength, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Started through a device prefix, a program sees the prefix in its own path on Windows; Wine
// strips it first. The launcher runs the installer of the plain path, and only when every part
// of it reads the same there: a folder named with a trailing dot or blank is reached only
// through the prefix, and its plain form names the folder without them, where a decoy waits.

struct PrefixedCase {
    const char* name;
    const char* prefix;          // put before the path: \\?\ (a drive path) or \\?\UNC, \\.\UNC
    bool share;                  // the medium through the drive's administrative share
    const wchar_t* folderName;   // the medium's folder below the case folder
    bool runs;                   // the installer beside the launcher runs twice; else nothing runs
};

const PrefixedCase kPrefixedStarts[] = {
    {"device_drive", "\\\\?\\", false, L"medium", true},
    {"device_unc", "\\\\?\\UNC", true, L"medium", true},
    {"local_device_unc", "\\\\.\\UNC", true, L"medium", true},
    {"trailing_dot", "\\\\?\\", false, L"medium.", false},
    {"trailing_blank", "\\\\?\\", false, L"medium ", false},
    {"trailing_dot_on_a_share", "\\\\?\\UNC", true, L"medium.", false},
};

class LauncherPrefixedStart : public LauncherE2E, public ::testing::WithParamInterface<PrefixedCase> {};

TEST_P(LauncherPrefixedStart, RunsThePlainPathsInstallerOnly)
{
    if (UnderWine())
        GTEST_SKIP() << "Wine strips the \\\\?\\ and \\\\.\\ prefixes before a program sees its own path; the "
                        "prefixed rows of the Starts table are plain starts there";
    const PrefixedCase& c = GetParam();
    CaseFolder folder(c.name);
    // C:\...\case as \\localhost\C$\...\case for the share rows.
    const std::string local = folder.path();
    const std::string home = c.share ? "\\\\localhost\\" + local.substr(0, 1) + "$" + local.substr(2) : local;
    if (c.share && GetFileAttributesA(home.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no administrative share " << home;
    const std::wstring base = LongTree::Wide(local);
    LongTree tree;
    // The decoy where the plain form of a trailing dot or blank leads.
    ASSERT_TRUE(tree.Folder(base + L"\\medium"));
    ASSERT_TRUE(tree.Folder(base + L"\\medium\\Tarnwick"));
    ASSERT_TRUE(tree.Copy(InstallerPath(), base + L"\\medium\\Tarnwick\\SETUP.EXE"));
    const std::wstring medium = base + L"\\" + c.folderName;
    if (std::wstring(c.folderName) != L"medium") {
        ASSERT_TRUE(tree.Folder(medium));
        ASSERT_TRUE(tree.Folder(medium + L"\\Tarnwick"));
        ASSERT_TRUE(tree.Copy(InstallerPath(), medium + L"\\Tarnwick\\SETUP.EXE"));
    }
    ASSERT_TRUE(tree.Copy(LauncherPath(), medium + L"\\" + LongTree::Wide(kLauncherName)));
    ASSERT_TRUE(RegisterService(true, 0x00011400));
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    const std::string name(c.folderName, c.folderName + wcslen(c.folderName));
    const std::string path = home + "\\" + name + "\\" + kLauncherName;
    const std::string start = c.prefix + (c.share ? path.substr(1) : path);   // \\?\UNC\host\... : one backslash
    LauncherProcess process;
    ASSERT_TRUE(process.Start(start, "", folder.path()));
    Outcome outcome = WatchToEnd(process, folder.log());
    SCOPED_TRACE("started as " + start);
    ExpectOutcome(outcome, kEnglish, {{Message::Old, 1, 20}}, c.runs ? kTwoRuns : kNoRun,
                  home + "\\" + name + "\\Tarnwick");
}

INSTANTIATE_TEST_SUITE_P(Prefixes, LauncherPrefixedStart, ::testing::ValuesIn(kPrefixedStarts),
                         [](const ::testing::TestParamInfo<PrefixedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// The launcher's own folder, exactly. Its ANSI path may name another folder: a best-fit
// look-alike (a full-width backslash taken for a real one, a yen sign for 5C under code
// page 932) or a path cut inside a double-byte character. A decoy installer waits there,
// the genuine one beside the launcher. Rows run in the suite of their code page.

enum class Shape {
    Plain,     // the medium as named
    CutOdd,    // <pad>\<65 x あ>\<65 x あ> under 932: byte 260 falls inside a character
    CutEven,   // the same one byte further: byte 260 falls between two characters
};

struct FolderCase {
    const char* name;
    Shape shape;
    const wchar_t* medium;   // below the case folder (Plain)
    const wchar_t* decoy;    // below the case folder: where the ANSI path points; null: none
    DWORD version;           // 0: not registered
    std::vector<ExpectedBox> boxes;
    std::vector<std::string> actions;   // runs of the genuine installer
};

// medium＼．．＼．．＼evil: in code page 1252 its ANSI form is medium\..\..\evil, two folders up.
const wchar_t kFullWidthEscape[] = L"x\\y\\medium\xFF3C\xFF0E\xFF0E\xFF3C\xFF0E\xFF0E\xFF3C" L"evil";

const FolderCase kFolderCases[] = {
    {"fullwidth_not_registered", Shape::Plain, kFullWidthEscape, L"x\\evil", 0, {}, kNoRun},
    {"fullwidth_old", Shape::Plain, kFullWidthEscape, L"x\\evil", 0x00011400, {{Message::Old, 1, 20}}, kNoRun},
    {"fullwidth_current", Shape::Plain, kFullWidthEscape, L"x\\evil", 0x00011E00, {{Message::Current, 1, 30}},
     kNoRun},
    // Ordinary paths: exact in 1252, so the installer beside the launcher runs.
    {"spaces", Shape::Plain, L"Setup Disk 1\\Tarnwick Setup", nullptr, 0x00011400, {{Message::Old, 1, 20}},
     kTwoRuns},
    {"yen_exact_in_1252", Shape::Plain, L"\xA5" L"2024", nullptr, 0x00011400, {{Message::Old, 1, 20}}, kTwoRuns},
};

const FolderCase kJapaneseFolderCases[] = {
    // 製品¥2024: the yen sign has only the best-fit 5C in 932, so the ANSI path is 製品\2024.
    {"yen_old", Shape::Plain, L"\x88FD\x54C1\xA5" L"2024", L"\x88FD\x54C1\\2024", 0x00011400,
     {{Message::Old, 1, 20}}, kNoRun},
    {"yen_not_registered", Shape::Plain, L"\x88FD\x54C1\xA5" L"2024", L"\x88FD\x54C1\\2024", 0, {}, kNoRun},
    // Past 260 bytes in 932 but far within 259 characters: the installer beside the launcher
    // runs, never the one in the folder that a cut at 260 bytes would name.
    {"cut_inside_a_character_old", Shape::CutOdd, nullptr, nullptr, 0x00011400, {{Message::Old, 1, 20}}, kTwoRuns},
    {"cut_inside_a_character_not_registered", Shape::CutOdd, nullptr, nullptr, 0, {}, kOneRun},
    {"cut_between_characters_old", Shape::CutEven, nullptr, nullptr, 0x00011400, {{Message::Old, 1, 20}}, kTwoRuns},
    {"cut_between_characters_current", Shape::CutEven, nullptr, nullptr, 0x00011E00, {{Message::Current, 1, 30}},
     kNoRun},
    // Ordinary under 932: the full-width forms are characters of their own (＼ is 81 5F).
    {"fullwidth_exact_in_932", Shape::Plain, kFullWidthEscape, L"x\\evil", 0x00011400, {{Message::Old, 1, 20}},
     kTwoRuns},
};

// The ANSI form of a wide path; empty when a character has no exact equivalent.
std::string ExactAnsi(const std::wstring& wide)
{
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, &usedDefault);
    if (n <= 0 || usedDefault)
        return std::string();
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), &bytes[0], n,
                        nullptr, nullptr);
    return bytes;
}

// Makes every folder of `relative` below `base` that is not there yet.
bool MakeFolders(LongTree& tree, const std::wstring& base, const std::wstring& relative)
{
    std::wstring path = base;
    size_t from = 0;
    for (;;) {
        const size_t to = relative.find(L'\\', from);
        path += L"\\" + relative.substr(from, to == std::wstring::npos ? std::wstring::npos : to - from);
        if (!tree.Folder(path) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (to == std::wstring::npos)
            return true;
        from = to + 1;
    }
}

// A medium (launcher and installer) in `folder` below `base`.
bool MakeMedium(LongTree& tree, const std::wstring& base, const std::wstring& folder, bool withLauncher)
{
    return MakeFolders(tree, base, folder + L"\\Tarnwick") &&
           tree.Copy(InstallerPath(), base + L"\\" + folder + L"\\Tarnwick\\SETUP.EXE") &&
           (!withLauncher || tree.Copy(LauncherPath(), base + L"\\" + folder + L"\\" + LongTree::Wide(kLauncherName)));
}

void RunFromFolder(const FolderCase& c, const Texts& texts)
{
    CaseFolder folder(c.name);
    const std::wstring base = LongTree::Wide(folder.path());
    std::wstring medium = c.medium ? c.medium : L"";
    std::wstring decoy = c.decoy ? c.decoy : L"";
    if (c.shape != Shape::Plain) {
        // The medium's ANSI path, in bytes: <base>\<pad>\A\B\TarnwickSetup.exe with A and B
        // 65 あ each (130 bytes). The buffer ends inside a character of B when that byte
        // count makes a character start at byte 259, between two when one starts at 258.
        ASSERT_EQ(GetACP(), 932u);
        const std::wstring run(65, L'\x3042');
        const size_t secondStart = folder.path().size() + 2 + 1 + 130 + 1;   // with a one-letter pad
        const bool oddCut = (259 - secondStart) % 2 == 0;
        const std::wstring pad = oddCut == (c.shape == Shape::CutOdd) ? L"p" : L"pp";
        ASSERT_LT(secondStart + 1, 259u);
        medium = pad + L"\\" + run + L"\\" + run;
        decoy = pad + L"\\" + run;
        const std::string ansi = ExactAnsi(base + L"\\" + medium + L"\\" + LongTree::Wide(kLauncherName));
        ASSERT_GT(ansi.size(), 260u);
        ASSERT_LT(ansi.rfind('\\', 258), ExactAnsi(base + L"\\" + medium).size()) << "the cut falls in B";
    }

    LongTree tree;
    if (!decoy.empty()) {
        ASSERT_TRUE(MakeMedium(tree, base, decoy, false));
    }
    ASSERT_TRUE(MakeMedium(tree, base, medium, true));
    if (c.version) {
        ASSERT_TRUE(RegisterService(true, c.version));
    }
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    LauncherProcess process;
    ASSERT_TRUE(process.StartLongPath(base + L"\\" + medium + L"\\" + LongTree::Wide(kLauncherName), folder.path()));
    Outcome outcome = WatchToEnd(process, folder.log());
    const std::string genuine = ExactAnsi(base + L"\\" + medium + L"\\Tarnwick");
    ExpectOutcome(outcome, texts, c.boxes, c.actions, genuine);
    for (const InstallerRun& run : outcome.runs)
        EXPECT_EQ(run.cwd, genuine) << "an installer ran elsewhere";
}

class LauncherFolder : public LauncherE2E, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LauncherFolder, OnlyTheInstallerBesideIt)
{
    RunFromFolder(GetParam(), kEnglish);
}

INSTANTIATE_TEST_SUITE_P(Folders, LauncherFolder, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

class LauncherJapaneseFolder : public LauncherE2E, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(LauncherJapaneseFolder, OnlyTheInstallerBesideIt)
{
    ASSERT_EQ(GetACP(), 932u) << "run with LANG=ja_JP.UTF-8";
    RunFromFolder(GetParam(), kJapanese);
}

INSTANTIATE_TEST_SUITE_P(Folders, LauncherJapaneseFolder, ::testing::ValuesIn(kJapaneseFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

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
    const char* build = nullptr;             // another build of the launcher (a host path)
};

// The builds with Japanese strings taken out, as a maker's partly translated table would be.
const char kPartlyTranslated[] = TARNWICK_E2E_JA_PARTIAL;          // no Japanese 102-104; 101, title
const char kNoJapaneseMessages[] = TARNWICK_E2E_JA_NO_MESSAGES;    // no Japanese block of 101-104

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

// A string missing in Japanese comes in English, and its caption with it: one language a box.
const JapaneseCase kPartlyTranslatedCases[] = {
    {"partial_current", 0x00011E00, nullptr, {{Message::Current, 1, 30}}, kNoRun, nullptr, nullptr, kPartlyTranslated},
    {"partial_old", 0x00011400, nullptr, {{Message::Old, 1, 20}}, kTwoRuns, nullptr, nullptr, kPartlyTranslated},
    {"partial_unsupported", 0x00011400, "win98", {kUnsupportedBox}, kNoRun, nullptr, nullptr, kPartlyTranslated},
    {"no_messages_current", 0x00011E00, nullptr, {{Message::Current, 1, 30}}, kNoRun, nullptr, nullptr,
     kNoJapaneseMessages},
    {"no_messages_old", 0x00011400, nullptr, {{Message::Old, 1, 20}}, kTwoRuns, nullptr, nullptr, kNoJapaneseMessages},
    {"no_messages_unsupported", 0x00011400, "win98", {kUnsupportedBox}, kNoRun, nullptr, nullptr,
     kNoJapaneseMessages},
};

// The ANSI (here code page 932) form of a name, as the launcher sees its own path.
std::string Ansi(const wchar_t* text)
{
    char buffer[MAX_PATH] = {};
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
    return n > 0 ? std::string(buffer) : std::string();
}

class LauncherJapanese : public LauncherE2E, public ::testing::WithParamInterface<JapaneseCase> {};

// The launcher of `medium` (file name `name`) run as case c has it (its Windows version and
// registration), logging to the case folder: the boxes in `texts`.
void RunOnMedium(const JapaneseCase& c, const CaseFolder& folder, const Medium& medium, const std::string& name,
                 const Texts& texts)
{
    WineVersionFor version(name, c.wineVersion);
    if (c.version) {
        ASSERT_TRUE(RegisterService(true, c.version));
    }
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());

    Outcome outcome = RunLauncher(medium.launcher(), "", folder.log(), folder.path());
    ExpectOutcome(outcome, texts, c.boxes, c.actions, medium.installerFolder());
}

// One Japanese-system run: the boxes in `texts`.
void RunJapanese(const JapaneseCase& c, const Texts& texts)
{
    ASSERT_EQ(GetACP(), 932u) << "run with LANG=ja_JP.UTF-8";
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_JAPANESE);

    CaseFolder folder(std::string("ja-") + c.name);
    const std::string name = c.launcherName ? Ansi(c.launcherName)
                             : c.wineVersion ? "tw-e2e-ja-" + std::to_string(GetCurrentProcessId()) + ".exe"
                                             : std::string(kLauncherName);
    const std::string mediumFolder = folder.path() + "\\" + (c.folderName ? Ansi(c.folderName) : "medium");
    Medium medium(mediumFolder, name, true, c.build ? ToWindowsPath(c.build) : std::string());
    ASSERT_TRUE(medium.ok());
    RunOnMedium(c, folder, medium, name, texts);
}

TEST_P(LauncherJapanese, Run)
{
    RunJapanese(GetParam(), kJapanese);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LauncherJapanese, ::testing::ValuesIn(kJapaneseCases),
                         [](const ::testing::TestParamInfo<JapaneseCase>& info) {
                             return std::string(info.param.name);
                         });

class LauncherJapanesePartlyTranslated : public LauncherE2E, public ::testing::WithParamInterface<JapaneseCase> {};

TEST_P(LauncherJapanesePartlyTranslated, EnglishTextsWhole)
{
    RunJapanese(GetParam(), kEnglish);
}

INSTANTIATE_TEST_SUITE_P(Builds, LauncherJapanesePartlyTranslated, ::testing::ValuesIn(kPartlyTranslatedCases),
                         [](const ::testing::TestParamInfo<JapaneseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A Japanese display language on a system whose ANSI code page cannot hold the Japanese texts
// (run only under LANG=<locale> LC_MESSAGES=ja_JP.UTF-8, a CTest test per code page: 1252, 949,
// 950, 1251). Message boxes read their text in that code page: every message and its caption
// come in English, whole, also where only one of the two could not be shown.

const JapaneseCase kMixedLanguageCases[] = {
    {"current", 0x00011E00, nullptr, {{Message::Current, 1, 30}}, kNoRun},
    {"old", 0x00011400, nullptr, {{Message::Old, 1, 20}}, kTwoRuns},
    {"unsupported", 0x00011400, "win98", {kUnsupportedBox}, kNoRun},
    {"not_registered", 0, nullptr, {}, kOneRun},
};

class MixedLanguageLauncher : public LauncherE2E, public ::testing::WithParamInterface<JapaneseCase> {};

TEST_P(MixedLanguageLauncher, EnglishTextsWhole)
{
    // 1252 unless the test names another: 949 lacks U+30FC, which the caption and 102 and 103
    // hold but 104 does not; 950 has no kana; 1251 no Japanese at all.
    char codePage[8] = "1252";
    GetEnvironmentVariableA("TARNWICK_E2E_CODE_PAGE", codePage, sizeof(codePage));
    ASSERT_EQ(GetACP(), static_cast<UINT>(atoi(codePage))) << "run with LANG=<locale> LC_MESSAGES=ja_JP.UTF-8";
    ASSERT_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_JAPANESE);

    const JapaneseCase& c = GetParam();
    CaseFolder folder(std::string("mixed-") + c.name);
    const std::string name =
        c.wineVersion ? "tw-e2e-mixed-" + std::to_string(GetCurrentProcessId()) + ".exe" : std::string(kLauncherName);
    Medium medium(folder.path() + "\\medium", name);
    ASSERT_TRUE(medium.ok());
    RunOnMedium(c, folder, medium, name, kEnglish);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MixedLanguageLauncher, ::testing::ValuesIn(kMixedLanguageCases),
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
