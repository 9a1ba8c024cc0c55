// InitInstance in-process, against the real registry and the real named mutex: which
// message appears (text, caption, icon, help context) and what happens to the mutex.
// No installer runs: there is no Tarnwick\SETUP.EXE beside this program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarnwickSetup.h"
#include "child_process.h"
#include "fw_test_windows.h"
#include "launcher_test_text.h"
#include "machine.h"
#include "support.h"

using namespace tarnwick::test;

namespace {

// Creating the Parameters key below creates this parent as well when it is missing, so the
// clean-up has to deal with both keys.
const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService";
const char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";
const char kMutexName[] = "TarnwickServiceSetup";

// A named mutex lives as long as some handle to it is open. The handle opened here is therefore
// closed at once, or the probe itself would keep the mutex alive and spoil later checks.
bool MutexExists()
{
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, kMutexName);
    if (h == nullptr)
        return false;
    CloseHandle(h);
    return true;
}

// The service's registration, made and removed by the test.
class Registration {
public:
    // Remembers whether the service key was there beforehand, then deletes Parameters so that the
    // test starts from an unregistered service.
    Registration()
    {
        HKEY key = nullptr;
        serviceKeyExisted_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (key != nullptr)
            RegCloseKey(key);
        Remove();
    }
    ~Registration()
    {
        // Parameters has to go first: RegDeleteKeyA refuses to delete a key that still has
        // subkeys. The parent is removed only if it was absent when the test began.
        Remove();
        if (!serviceKeyExisted_)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServiceKey);
    }
    // A copy would run the destructor's key removal a second time, possibly while the other
    // object's test is still using the registration.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // version null: the key without a "Version" value.
    void Register(const DWORD* version)
    {
        HKEY key = nullptr;
        // Opens the key if it exists and otherwise creates it with its missing parents. ASSERT_EQ
        // returns from this function alone, so the calling test goes on after a failure here.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_WRITE,
                                                 nullptr, &key, nullptr));
        if (version != nullptr)
            RegSetValueExA(key, "Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(version), sizeof(*version));
        RegCloseKey(key);
    }
    // The result is ignored on purpose of use: the constructor and destructor call this whether or
    // not the key exists.
    void Remove() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParametersKey); }

private:
    bool serviceKeyExisted_ = false;
};

// What one InitInstance call left behind. The result starts as TRUE, so the FALSE that the tests
// expect must come from the call itself.
struct LaunchRun {
    std::vector<tarnwick::test::SeenBox> boxes;
    std::vector<bool> mutexHeldDuringBox;
    BOOL result = TRUE;
    HANDLE mutexAfter = nullptr;
};

// Callback for BoxWatcher, with the LaunchRun passed through the untyped pointer. It appends one
// entry per call, so the vector's length also tells how often it ran.
void NoteMutex(void* run)
{
    static_cast<LaunchRun*>(run)->mutexHeldDuringBox.push_back(MutexExists());
}

// One InitInstance of the global application object, every box answered with OK.
LaunchRun RunInitInstance()
{
    LaunchRun run;
    {
        // The watcher must exist before InitInstance starts, because a message box blocks this
        // thread until it is answered. The run is declared outside the block, so it outlives the
        // watcher that points to it.
        tarnwick::test::BoxWatcher watcher(GetCurrentThreadId(), &NoteMutex, &run);
        run.result = theApp.InitInstance();
        run.boxes = watcher.Stop();
    }
    // Just a copy of the handle value for comparison. The application object still holds the
    // handle, and ReleaseInstance closes it there.
    run.mutexAfter = theApp.m_hInstanceMutex;
    return run;
}

// The process does not end after InitInstance, so the handle would stay open into the next run,
// which would then look like a second copy. Resetting it to null makes repeated calls harmless.
void ReleaseInstance()
{
    if (theApp.m_hInstanceMutex != nullptr)
        CloseHandle(theApp.m_hInstanceMutex);
    theApp.m_hInstanceMutex = nullptr;
}

// Takes the number already formatted, such as 1.30, since the box shows the string table's text
// with its two %d filled in.
std::wstring Version102(const wchar_t* number)
{
    return Pick(L"Current Version : ", L"現在のバージョン : ") + std::wstring(number) +
           Pick(L"\nThe required version of the Tarnwick Service has been already installed.\n"
                L"This installation step is skipped.",
                L"\nすでに必要なバージョンのTarnwickサービスがインストールされています。\n"
                L"Tarnwickサービスのインストールを中止します。");
}

std::wstring Version103(const wchar_t* number)
{
    return Pick(L"Current Version : ", L"現在のバージョン : ") + std::wstring(number) +
           Pick(L"\nThe old version of the Tarnwick Service has been installed.\n"
                L"This old version will be uninstalled first.  And the new version will be installed.",
                L"\n古いバージョンのTarnwickサービスがインストールされています。\n"
                L"まず、アンインストールを行い、その後最新版のインストールを行います。");
}

const wchar_t kUnsupportedEn[] = L"This software does not support the current OS.";
const wchar_t kUnsupportedJa[] = L"お使いの OS では本ソフトウェアはご利用できません。";

void ExpectWarningBox(const tarnwick::test::SeenBox& box, const std::wstring& text)
{
    EXPECT_EQ(Pick(kTitleEn, kTitleJa), Widen(box.caption)) << Show(Widen(box.caption));
    EXPECT_EQ(text, Widen(box.text)) << Show(Widen(box.text));
    // LoadIconA returns the same shared handle each time for a system icon, so comparing handles
    // identifies the icon. The check against IDI_ERROR makes sure that the two icons can be told
    // apart at all.
    EXPECT_EQ(LoadIconA(nullptr, IDI_WARNING), box.icon);
    EXPECT_NE(LoadIconA(nullptr, IDI_ERROR), box.icon);
    EXPECT_EQ(0u, box.helpContext);
    EXPECT_EQ(std::vector<int>{IDOK}, box.buttons);
}

class InitInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BenchLanguageInForce()) << std::hex << GetUserDefaultUILanguage();
        if (!UnknownLanguage().empty())
            GTEST_SKIP() << UnknownLanguage();
        ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((tarnwick::test::BesideThisProgram("Tarnwick\\SETUP.EXE")).c_str()))
            << "an installer beside the test program would really run";
        ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
        ASSERT_FALSE(MutexExists()) << "another launcher holds the mutex";
        ReleaseInstance();
    }
    void TearDown() override { ReleaseInstance(); }

    // Built with the fixture, hence before SetUp, and destroyed after TearDown. GoogleTest makes a
    // new fixture per test, so the registration starts out removed each time.
    Registration registration_;
};

}  // namespace

TEST_F(InitInstance, NotRegisteredShowsNothingAndKeepsTheMutex)
{
    LaunchRun run = RunInitInstance();
    // FALSE is the result in both the silent and the message cases, so the boxes and the mutex are
    // what tell the outcomes apart.
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_NE(nullptr, run.mutexAfter);
    EXPECT_TRUE(MutexExists());
}

TEST_F(InitInstance, VersionDecidesTheMessage)
{
    struct Case {
        const char* name;
        bool hasValue;
        DWORD version;
        bool current;
        const wchar_t* shown;
    };
    // The whole word decides: 0x00011E00 and above is current. The display takes bits 16 to 23 and
    // bits 8 to 15, so 0x00011E05 gives 1 and 0x1E, shown as 1.30. In 0x01000000 both of those
    // bytes are 0, yet the word is above the limit.
    const Case kCases[] = {
        {"exactly 1.30.0 is current", true, 0x00011E00, true, L"1.30"},
        {"1.30.5 is current, third number not shown", true, 0x00011E05, true, L"1.30"},
        {"only bit 24: current by the whole word, shows 0.0", true, 0x01000000, true, L"0.0"},
        {"2.0 is current", true, 0x00020000, true, L"2.0"},
        {"1.29.255 is old", true, 0x00011DFF, false, L"1.29"},
        {"1.20 is old", true, 0x00011400, false, L"1.20"},
        {"1.5 shows without leading zero", true, 0x00010500, false, L"1.5"},
        {"word 0 is old, shows 0.0", true, 0x00000000, false, L"0.0"},
        {"missing value reads as 0", false, 0, false, L"0.0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        registration_.Register(c.hasValue ? &c.version : nullptr);
        LaunchRun run = RunInitInstance();
        EXPECT_FALSE(run.result);
        ASSERT_EQ(1u, run.boxes.size());
        ExpectWarningBox(run.boxes[0], c.current ? Version102(c.shown) : Version103(c.shown));
        EXPECT_EQ(std::vector<bool>{true}, run.mutexHeldDuringBox);
        EXPECT_NE(nullptr, run.mutexAfter);
        // The cases share one fixture, so both clean-ups are repeated per case. With the mutex
        // still held, the next case would end without a box.
        ReleaseInstance();
        registration_.Remove();
    }
}

TEST_F(InitInstance, SecondCopyEndsSilently)
{
    // Stands in for a running launcher. Mutex names are not private to a process, so a handle in
    // this same process is enough.
    HANDLE first = CreateMutexA(nullptr, FALSE, kMutexName);
    ASSERT_NE(nullptr, first);
    DWORD version = 0x00010500;
    registration_.Register(&version);   // would show a message if it went on

    LaunchRun run = RunInitInstance();
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_EQ(nullptr, run.mutexAfter);
    CloseHandle(first);
}

TEST_F(InitInstance, UnsupportedSystemShowsTheStopMessageAndReleasesTheMutex)
{
    if (const std::string why = tarnwick::test::WithoutOtherVersions(); !why.empty())
        GTEST_SKIP() << why;
    // OS detection is process-wide and kept: a copy of this program under another name runs
    // the case with Wine told to report Windows NT 4.0 for that name.
    const std::string copyName = "launcher_inproc_nt4.exe";
    const std::string copy = tarnwick::test::BesideThisProgram(copyName.c_str());
    ASSERT_TRUE(CopyFileA(tarnwick::test::ThisProgram().c_str(), copy.c_str(), FALSE));
    const std::string appDefaults = "Software\\Wine\\AppDefaults\\" + copyName;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, appDefaults.c_str(), 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &key, nullptr));
    RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("nt40"), 5);
    RegCloseKey(key);
    DWORD version = 0x00010500;
    registration_.Register(&version);   // would show a version message if it went on

    bool started = false;
    DWORD code = 0xFFFFFFFF;
    {   // its handles are closed before the copy is deleted
        SetEnvironmentVariableA("TARNWICK_UNSUPPORTED_CHILD", "1");
        tarnwick::test::ChildProcess child;
        started = child.Start(copy, "\"" + copy + "\" --gtest_filter=UnsupportedChild.*");
        SetEnvironmentVariableA("TARNWICK_UNSUPPORTED_CHILD", nullptr);
        if (started && child.Wait(60000))
            code = child.exitCode();
    }
    RegDeleteKeyA(HKEY_CURRENT_USER, appDefaults.c_str());
    DeleteFileA(copy.c_str());
    ASSERT_TRUE(started);
    EXPECT_EQ(0u, code) << "the child's checks failed (its output is above)";
}

// Runs only in the copy that the test above starts.
TEST(UnsupportedChild, Run)
{
    // An ordinary run of the whole test program reaches this test too, on a system that is
    // supported, where the checks below would fail.
    if (getenv("TARNWICK_UNSUPPORTED_CHILD") == nullptr)
        GTEST_SKIP() << "started by InitInstance.UnsupportedSystem... only";
    ASSERT_EQ(0, OsInfoIsType(0xbfc0)) << "Wine did not report an unsupported version";
    ASSERT_EQ(static_cast<DWORD>(OsTypeWinNT4), OsInfoIsType(OsTypeWinNT4) ? static_cast<DWORD>(OsTypeWinNT4) : 0u);
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));

    // This is a plain TEST, not the fixture, because the fixture's Registration would delete the
    // key that the parent has set to version 1.5. With that key present, the single box shows that
    // the system check comes before the version check.
    LaunchRun run = RunInitInstance();
    EXPECT_FALSE(run.result);
    ASSERT_EQ(1u, run.boxes.size());
    const tarnwick::test::SeenBox& box = run.boxes[0];
    EXPECT_EQ(Pick(kTitleEn, kTitleJa), Widen(box.caption)) << Show(Widen(box.caption));
    EXPECT_EQ(Pick(kUnsupportedEn, kUnsupportedJa), Widen(box.text)) << Show(Widen(box.text));
    EXPECT_EQ(LoadIconA(nullptr, IDI_ERROR), box.icon);
    EXPECT_NE(LoadIconA(nullptr, IDI_WARNING), box.icon);
    EXPECT_EQ(104u, box.helpContext);   // the string's id
    EXPECT_EQ(std::vector<int>{IDOK}, box.buttons);
    // Held while the message is open, released once it is closed.
    EXPECT_EQ(std::vector<bool>{true}, run.mutexHeldDuringBox);
    EXPECT_EQ(nullptr, run.mutexAfter);
    EXPECT_FALSE(MutexExists());
}
