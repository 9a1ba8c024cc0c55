// The main dialog shown for real: its system menu, icons, the About entry for every
// command 0x0010 to 0x001F, default processing of the others, OK and Cancel.
#include <gtest/gtest.h>

#include <vector>

#include "TarnwickSetup.h"
#include "TarnwickSetupDlg.h"
#include "child_process.h"
#include "fw_test_windows.h"
#include "launcher_test_text.h"
#include "resource.h"

using namespace tarnwick::test;

namespace {

struct MenuItem {
    UINT type;
    UINT id;
    std::wstring text;
};

std::vector<MenuItem> ReadMenu(HMENU menu)
{
    std::vector<MenuItem> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        char text[256] = {};
        MENUITEMINFOA info = {};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_TYPE | MIIM_ID;
        info.dwTypeData = text;
        info.cch = sizeof(text);
        GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info);
        items.push_back({info.fType, info.wID, Widen(text)});
    }
    return items;
}

HWND FindAbout(DWORD thread, HWND main)
{
    return tarnwick::test::WaitForThreadDialog(thread, Narrow(Pick(kAboutCaptionEn, kAboutCaptionJa)).c_str(), main);
}

// What the driver thread saw, checked on the test's thread afterwards.
struct Seen {
    DWORD thread = 0;
    HWND main = nullptr;
    std::wstring caption;
    std::vector<MenuItem> menu;
    LRESULT bigIcon = 0, smallIcon = 0, dragIcon = 0;
    std::vector<UINT> aboutOpenedFor, aboutNotOpenedFor;
    std::vector<UINT> aboutOwnedByMain, blocked;
    BOOL iconicAfterMinimize = FALSE, iconicAfterRestore = TRUE;
    int endCommand = IDCANCEL;
    bool tryAbout = true;
};

DWORD WINAPI Drive(void* p)
{
    Seen& s = *static_cast<Seen*>(p);
    s.main = tarnwick::test::WaitForThreadDialog(s.thread);
    if (s.main == nullptr)
        return 1;
    char caption[256] = {};
    GetWindowTextA(s.main, caption, sizeof(caption));
    s.caption = Widen(caption);
    s.menu = ReadMenu(GetSystemMenu(s.main, FALSE));
    s.bigIcon = SendMessageA(s.main, WM_GETICON, ICON_BIG, 0);
    s.smallIcon = SendMessageA(s.main, WM_GETICON, ICON_SMALL, 0);
    s.dragIcon = SendMessageA(s.main, WM_QUERYDRAGICON, 0, 0);

    for (UINT id = 0x0010; s.tryAbout && id <= 0x001F; ++id) {
        PostMessageA(s.main, WM_SYSCOMMAND, id, 0);
        HWND about = FindAbout(s.thread, s.main);
        if (about == nullptr)
            continue;
        s.aboutOpenedFor.push_back(id);
        if (GetWindow(about, GW_OWNER) == s.main)
            s.aboutOwnedByMain.push_back(id);
        PostMessageA(about, WM_COMMAND, IDOK, 0);   // its OK button, through default handling
        tarnwick::test::WaitUntilGone(about);
    }

    // Commands beside the About entry: handled at once, no About box. A modal About box
    // would keep SendMessage from returning; the time-out only keeps that from hanging.
    for (UINT id : {0x0000u, 0x000Fu, 0x0020u, 0x002Fu, 0x0100u, 0xE000u}) {
        DWORD_PTR r = 0;
        if (!SendMessageTimeoutA(s.main, WM_SYSCOMMAND, id, 0, SMTO_NORMAL, 10000, &r)) {
            s.blocked.push_back(id);
            HWND about = tarnwick::test::FindThreadDialog(s.thread, nullptr, s.main);
            if (about != nullptr)
                PostMessageA(about, WM_COMMAND, IDOK, 0);
        } else if (tarnwick::test::FindThreadDialog(s.thread, nullptr, s.main) == nullptr) {
            s.aboutNotOpenedFor.push_back(id);
        }
    }

    // Default processing minimises and restores; minimised, the dialog paints its icon.
    SendMessageA(s.main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    s.iconicAfterMinimize = IsIconic(s.main);
    RedrawWindow(s.main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    SendMessageA(s.main, WM_SYSCOMMAND, SC_RESTORE, 0);
    s.iconicAfterRestore = IsIconic(s.main);

    // The button's own click, handled by the base class.
    SendMessageA(GetDlgItem(s.main, s.endCommand), BM_CLICK, 0, 0);
    return 0;
}

INT_PTR ShowMainDialog(Seen& seen)
{
    seen.thread = GetCurrentThreadId();
    HANDLE thread = CreateThread(nullptr, 0, &Drive, &seen, 0, nullptr);
    CTarnwickSetupDlg dlg;
    INT_PTR result = dlg.DoModal();
    if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the main dialog's driver thread did not end within 10 s of the dialog";
        TerminateThread(thread, 1);
    }
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(0u, code) << "the main dialog never appeared";
    return result;
}

class MainDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BenchLanguageInForce()) << std::hex << GetUserDefaultUILanguage();
        if (!UnknownLanguage().empty())
            GTEST_SKIP() << UnknownLanguage();
        ASSERT_TRUE(AfxWinInit(GetModuleHandleA(nullptr), nullptr, "", SW_SHOW));
    }
};

}  // namespace

TEST_F(MainDialog, SystemMenuIconsAboutEntryAndCancel)
{
    Seen seen;
    seen.endCommand = IDCANCEL;
    EXPECT_EQ(IDCANCEL, ShowMainDialog(seen));

    EXPECT_EQ(Pick(kTitleEn, kTitleJa), seen.caption) << Show(seen.caption);

    // The separator and the About entry close the system menu.
    ASSERT_GE(seen.menu.size(), 3u);
    const MenuItem& separator = seen.menu[seen.menu.size() - 2];
    const MenuItem& about = seen.menu.back();
    EXPECT_TRUE(separator.type & MFT_SEPARATOR);
    EXPECT_EQ(0u, separator.id);
    EXPECT_EQ(static_cast<UINT>(MFT_STRING), about.type);
    EXPECT_EQ(static_cast<UINT>(IDM_ABOUTBOX), about.id);
    EXPECT_EQ(Pick(kAboutMenuEn, kAboutMenuJa), about.text) << Show(about.text);
    int aboutEntries = 0;
    for (const MenuItem& item : seen.menu)
        aboutEntries += item.id == IDM_ABOUTBOX ? 1 : 0;
    EXPECT_EQ(1, aboutEntries);

    // Icon 128 as the big and the small icon and as the drag image.
    HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME));
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(reinterpret_cast<LRESULT>(icon), seen.bigIcon);
    EXPECT_EQ(reinterpret_cast<LRESULT>(icon), seen.smallIcon);
    EXPECT_EQ(reinterpret_cast<LRESULT>(icon), seen.dragIcon);

    std::vector<UINT> all16;
    for (UINT id = 0x0010; id <= 0x001F; ++id)
        all16.push_back(id);
    EXPECT_EQ(all16, seen.aboutOpenedFor);
    EXPECT_EQ(all16, seen.aboutOwnedByMain);
    EXPECT_TRUE(seen.blocked.empty());
    EXPECT_EQ((std::vector<UINT>{0x0000, 0x000F, 0x0020, 0x002F, 0x0100, 0xE000}), seen.aboutNotOpenedFor);

    EXPECT_TRUE(seen.iconicAfterMinimize);
    EXPECT_FALSE(seen.iconicAfterRestore);
}

TEST_F(MainDialog, OkEndsIt)
{
    Seen seen;
    seen.endCommand = IDOK;
    EXPECT_EQ(IDOK, ShowMainDialog(seen));
}

TEST_F(MainDialog, WithoutString101NoAboutEntry)
{
    // The same dialog from a resource module that has no string 101.
    const std::string dll = tarnwick::test::BesideThisProgram("no_about_string.dll");
    HMODULE module = LoadLibraryA(dll.c_str());
    ASSERT_NE(nullptr, module) << dll;
    HINSTANCE saved = theApp.m_hInstance;
    theApp.m_hInstance = module;

    Seen seen;
    seen.endCommand = IDOK;
    seen.tryAbout = false;   // this module has no About template
    EXPECT_EQ(IDOK, ShowMainDialog(seen));
    theApp.m_hInstance = saved;
    FreeLibrary(module);

    EXPECT_EQ(L"No About String", seen.caption);
    ASSERT_FALSE(seen.menu.empty());
    for (const MenuItem& item : seen.menu)
        EXPECT_NE(static_cast<UINT>(IDM_ABOUTBOX), item.id) << Show(item.text);
    EXPECT_FALSE(seen.menu.back().type & MFT_SEPARATOR);   // the system's own menu ends with Close
}

TEST(AboutDialog, HasTemplate100AndNoParent)
{
    CAboutDlg about;
    EXPECT_EQ(static_cast<UINT>(IDD_ABOUTBOX), about.GetTemplateId());
    CTarnwickSetupDlg main;
    EXPECT_EQ(static_cast<UINT>(IDD_TARNWICKSETUP_DIALOG), main.GetTemplateId());
}

TEST(AppMessageMap, HelpCommandGoesToTheFrameworkHandler)
{
    const AFX_MSGMAP* map = theApp.GetMessageMap();
    ASSERT_EQ(&CTarnwickSetupApp::messageMap, map);
    EXPECT_EQ(&CWinApp::messageMap, map->pBaseMap);
    const AFX_MSGMAP_ENTRY* e = AfxFindMessageEntry(map, WM_COMMAND, ID_HELP);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0xE146u, e->nID);
    EXPECT_EQ(static_cast<UINT>(AfxSig_vv), e->nSig);
    EXPECT_TRUE(e->pfn.vv == static_cast<AfxPmsgVv>(&CWinApp::OnHelp));
    // The map's only entry.
    EXPECT_EQ(static_cast<UINT>(AfxSig_end), map->pfnGetEntries()[1].nSig);
    // Without a help file the command does nothing, and nothing else routes.
    EXPECT_TRUE(theApp.OnCmdMsg(ID_HELP));
    EXPECT_FALSE(theApp.OnCmdMsg(ID_HELP + 1));
}
