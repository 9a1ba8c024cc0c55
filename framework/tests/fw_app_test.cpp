// The application object's start and end, its title, and message boxes shown for real.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "framework.h"
#include "fw_test_resource.h"
#include "fw_test_windows.h"

namespace {

// Records which of the framework's steps ran, in order.
class CProbeApp : public CWinApp {
public:
    explicit CProbeApp(BOOL initResult, const char* name = nullptr) : CWinApp(name), initResult_(initResult) {}
    // One letter for each step, added before the base class's version runs, so the string shows
    // order as well as repeated or skipped steps.
    std::string steps;
    BOOL InitApplication() override
    {
        steps += "A";
        return CWinApp::InitApplication();
    }
    BOOL InitInstance() override
    {
        steps += "I";
        // Posted only on success: when Run is skipped, its loop can't take the WM_QUIT off this
        // thread's queue, and the message could end a later test's modal loop.
        if (initResult_)
            PostQuitMessage(5);   // ends Run's loop at once
        return initResult_;
    }
    int Run() override
    {
        steps += "R";
        return CWinApp::Run();
    }
    int ExitInstance() override
    {
        steps += "X";
        return CWinApp::ExitInstance();
    }

private:
    BOOL initResult_;
};

}  // namespace

TEST(WinApp, ConstructorRecordsTheOneApplication)
{
    EXPECT_EQ(nullptr, AfxGetApp());
    {
        CProbeApp app(FALSE);
        EXPECT_EQ(&app, AfxGetApp());
        EXPECT_EQ(nullptr, app.m_pszAppName);   // no title before the start
    }
    // Destroying the object clears the record. Later tests depend on this, since each makes its
    // own local application.
    EXPECT_EQ(nullptr, AfxGetApp());
}

TEST(WinApp, NoMessageLoopWhenInitInstanceFails)
{
    CProbeApp app(FALSE);
    char cmdLine[] = "ignored arguments";
    HINSTANCE instance = GetModuleHandleA(nullptr);
    EXPECT_EQ(0, AfxWinMain(instance, nullptr, cmdLine, SW_SHOWDEFAULT));
    // No R: a failed InitInstance goes to ExitInstance without entering the loop.
    EXPECT_EQ("AIX", app.steps);
    EXPECT_EQ(instance, app.m_hInstance);
    // This compares pointers, not characters: the application keeps the caller's buffer, which
    // must therefore outlive its use.
    EXPECT_EQ(cmdLine, app.m_lpCmdLine);
    EXPECT_EQ(SW_SHOWDEFAULT, app.m_nCmdShow);
    EXPECT_EQ(instance, AfxGetResourceHandle());
}

TEST(WinApp, RunsTheMessageLoopWhenInitInstanceSucceeds)
{
    CProbeApp app(TRUE);
    char cmdLine[] = "";
    // The 5 posted in InitInstance comes back as the exit code, through WM_QUIT and Run.
    EXPECT_EQ(5, AfxWinMain(GetModuleHandleA(nullptr), nullptr, cmdLine, SW_SHOW));   // the WM_QUIT code
    EXPECT_EQ("AIRX", app.steps);
}

TEST(WinApp, NoApplicationObjectGivesNoRun)
{
    char cmdLine[] = "";
    EXPECT_EQ(-1, AfxWinMain(GetModuleHandleA(nullptr), nullptr, cmdLine, SW_SHOW));
}

TEST(WinApp, TitleComesFromTheStringTable)
{
    CProbeApp app(FALSE);
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    EXPECT_STREQ("Framework Test Title", app.m_pszAppName);
    EXPECT_STREQ("Framework Test Title", AfxGetAppName());
}

TEST(WinApp, TitleGivenToTheConstructorWins)
{
    CProbeApp app(FALSE, "Given Name");
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    // The test module does have a title string, as the test above shows, so this proves which of
    // the two takes precedence.
    EXPECT_STREQ("Given Name", app.m_pszAppName);
}

TEST(WinApp, TitleFallsBackToTheModuleName)
{
    // The planted DLL has no string table; loaded by full path, which no search rule affects.
    std::string dll = tarnwick::test::BesideThisProgram("tw_planted.dll");
    // Passing this module as the instance makes the title lookup miss, which leaves the file name
    // without its extension.
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(nullptr, module) << dll;
    {
        // The inner scope destroys the application before FreeLibrary, while the instance handle
        // it recorded is still valid.
        CProbeApp app(FALSE);
        ASSERT_TRUE(AfxWinInit(module, nullptr, "", SW_SHOW));
        EXPECT_STREQ("tw_planted", app.m_pszAppName);
    }
    FreeLibrary(module);
}

TEST(WinApp, TitleFromModulePathTable)
{
    struct Case {
        const char* path;
        int outSize;
        const char* expected;
    };
    // Only the last dot after the last separator starts an extension, so dots in folder names
    // don't count, and a drive's colon separates too. Size 6 leaves room for five characters and
    // the NUL, giving "Tarnw".
    const Case kCases[] = {
        {"C:\\Setup\\TarnwickSetup.exe", 256, "TarnwickSetup"},
        {"C:\\dir.with.dots\\name", 256, "name"},
        {"C:\\dir\\archive.tar.gz", 256, "archive.tar"},
        {"D:TarnwickSetup.exe", 256, "TarnwickSetup"},
        {"plain", 256, "plain"},
        {"C:\\dir\\", 256, ""},
        {"C:\\dir\\.exe", 256, ""},
        {"C:\\Setup\\TarnwickSetup.exe", 6, "Tarnw"},   // truncated, terminated
        {"", 256, ""},
    };
    for (const Case& c : kCases) {
        char out[256];
        int n = AfxTitleFromModulePath(c.path, out, c.outSize, nullptr);
        EXPECT_STREQ(c.expected, out) << c.path;
        // The length is that of the text stored, not of the full title: 5 for the truncated case.
        EXPECT_EQ(static_cast<int>(strlen(c.expected)), n) << c.path;
    }
}

namespace {
// Fixed lead-byte ranges keep the result independent of the system's code page.
BOOL WINAPI IsCp932LeadByte(BYTE b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
}  // namespace

TEST(WinApp, TitleFromModulePathStepsOverDoubleByteCharacters)
{
    char out[256];
    // ソ is 83 5C: its trail byte is no separator.
    EXPECT_EQ(6, AfxTitleFromModulePath("C:\\x\\\x83\x5C\x95\x5C" "ab.exe", out, 256, &IsCp932LeadByte));
    // The literal is split because a hex escape takes in all hex digits that follow, and a and b
    // are such digits.
    EXPECT_STREQ("\x83\x5C\x95\x5C" "ab", out);
    // Without the lead-byte rule the same bytes split at the trail byte.
    AfxTitleFromModulePath("C:\\x\\\x83\x5C\x95\x5C" "ab.exe", out, 256, nullptr);
    EXPECT_STREQ("ab", out);
    // Truncation never keeps half a character.
    EXPECT_EQ(2, AfxTitleFromModulePath("\x83\x5C\x95\x5C", out, 4, &IsCp932LeadByte));
    // Size 4 leaves three bytes beside the NUL. The pair 83 5C fits; of the next pair only the
    // lead byte 95 would, so it is dropped and the length is 2.
    EXPECT_STREQ("\x83\x5C", out);
}

// ---------------------------------------------------------------------------------------
// Message boxes, shown for real and read back from a second thread.

namespace {

std::vector<tarnwick::test::SeenBox> ShowBoxes(void (*show)())
{
    // The watcher must exist before show(), which blocks this thread inside the box's modal loop
    // until the box is closed.
    tarnwick::test::BoxWatcher watcher(GetCurrentThreadId());
    show();
    return watcher.Stop();
}

}  // namespace

TEST(AppMessageBox, ByIdUsesTheStringAndItsIdAsHelpContext)
{
    CProbeApp app(FALSE);
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    auto boxes = ShowBoxes([] { EXPECT_EQ(IDOK, AfxMessageBox(IDS_FW_PROMPT, MB_ICONERROR, static_cast<UINT>(-1))); });
    // ASSERT rather than EXPECT, because the lines below index the first box.
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Framework Test Title", boxes[0].caption);
    EXPECT_EQ("Prompt from the table", boxes[0].text);
    // Predefined icons are shared, so loading one again gives the same handle and handles can be
    // compared. The check against the warning icon below shows that the two kinds really differ.
    EXPECT_EQ(LoadIconA(nullptr, IDI_ERROR), boxes[0].icon);
    EXPECT_NE(LoadIconA(nullptr, IDI_WARNING), boxes[0].icon);
    EXPECT_EQ(static_cast<DWORD>(IDS_FW_PROMPT), boxes[0].helpContext);
    EXPECT_EQ(std::vector<int>{IDOK}, boxes[0].buttons);
}

TEST(AppMessageBox, ByIdWithAnExplicitHelpId)
{
    CProbeApp app(FALSE);
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    auto boxes = ShowBoxes([] { AfxMessageBox(IDS_FW_SHORT, MB_ICONWARNING, 4711); });
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Short text", boxes[0].text);
    // The explicit id replaces the string's own id, which the test above gets by passing -1.
    EXPECT_EQ(4711u, boxes[0].helpContext);
}

TEST(AppMessageBox, ByTextWithoutHelpContext)
{
    CProbeApp app(FALSE);
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    auto boxes = ShowBoxes([] {
        // The conversion to const char* selects the overload that takes text, and the string lives
        // until the box has closed.
        CString text;
        text.Format("Current Version : %d.%d\nsecond line", 1, 5);
        EXPECT_EQ(IDOK, AfxMessageBox(text, MB_ICONWARNING, 0));
    });
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Framework Test Title", boxes[0].caption);
    EXPECT_EQ("Current Version : 1.5\nsecond line", boxes[0].text);
    EXPECT_EQ(LoadIconA(nullptr, IDI_WARNING), boxes[0].icon);
    EXPECT_NE(LoadIconA(nullptr, IDI_ERROR), boxes[0].icon);
    EXPECT_EQ(0u, boxes[0].helpContext);
    EXPECT_EQ(std::vector<int>{IDOK}, boxes[0].buttons);
}

TEST(AppMessageBox, CaptionIsTheFallbackTitleToo)
{
    CProbeApp app(FALSE, "Named App");
    ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    auto boxes = ShowBoxes([] { AfxMessageBox("plain", MB_OK); });
    ASSERT_EQ(1u, boxes.size());
    // The constructor's name reaches the caption even though the module has a title string.
    EXPECT_EQ("Named App", boxes[0].caption);
    // MB_OK carries no icon flag, so the box has no icon to report.
    EXPECT_EQ(nullptr, boxes[0].icon);
}
