// Modal dialogs shown for real: routing through the message map, default processing,
// OK and Cancel, data exchange, the system menu and painting.
#include <gtest/gtest.h>

#include "framework.h"
#include "fw_test_resource.h"
#include "fw_test_windows.h"

namespace {

// The outer and the inner dialog share one template and hence this caption, so the nested test
// also passes the outer window to tell them apart.
const char kCaption[] = "Framework Test Dialog";

// The button's handler stands in this class, so a click on a derived dialog has to travel up the
// chain of message maps to be counted.
class CBaseTestDlg : public CDialog {
public:
    CBaseTestDlg() : CDialog(IDD_FW_TEST) {}
    int buttonClicks = 0;
    void OnButton() { ++buttonClicks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CBaseTestDlg, CDialog)
    ON_COMMAND(IDC_FW_TEST_BUTTON, CBaseTestDlg::OnButton)
END_MESSAGE_MAP()

class CTestDlg : public CBaseTestDlg {
public:
    int initCalls = 0;
    int exchangesIn = 0, exchangesOut = 0;
    int paints = 0;
    bool paintHadDc = false;
    UINT lastSysCommand = 0;
    // The test compares this handle with the answer to WM_QUERYDRAGICON; a system cursor is shared
    // and needs no destroying.
    HCURSOR dragIcon = LoadCursorA(nullptr, IDC_HAND);
    CMenu* systemMenu = nullptr;

    BOOL OnInitDialog() override
    {
        ++initCalls;
        CBaseTestDlg::OnInitDialog();
        // The pointer leads into the dialog object itself, so it can still be checked after the
        // window has gone.
        systemMenu = GetSystemMenu(FALSE);
        if (systemMenu != nullptr) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, 0x0020, "&Extra");
        }
        return TRUE;
    }
    void DoDataExchange(CDataExchange* dx) override
    {
        EXPECT_EQ(this, dx->m_pDlgWnd);
        (dx->m_bSaveAndValidate ? exchangesOut : exchangesIn)++;
    }
    void OnSysCommand(UINT id, LPARAM lParam)
    {
        lastSysCommand = id;
        CBaseTestDlg::OnSysCommand(id, lParam);   // default processing: the system acts
    }
    void OnPaint()
    {
        ++paints;
        // BeginPaint, called in the constructor, validates the update region; without it WM_PAINT
        // would keep coming back.
        CPaintDC dc(this);
        paintHadDc = dc.GetSafeHdc() != nullptr;
    }
    HCURSOR OnQueryDragIcon() { return dragIcon; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestDlg, CBaseTestDlg)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

// Runs fn on a second thread while the dialog is shown modally on this one.
struct Driver {
    DWORD dialogThread;
    void (*fn)(Driver&, HWND);
    HWND dialog = nullptr;
};

DWORD WINAPI DriverMain(void* p)
{
    auto* d = static_cast<Driver*>(p);
    d->dialog = tarnwick::test::WaitForThreadDialog(d->dialogThread, kCaption);
    if (d->dialog == nullptr)
        return 1;
    d->fn(*d, d->dialog);
    return 0;
}

// DoModal keeps this thread in the dialog's message loop until the dialog ends, so fn works from a
// second thread. Each fn must finish by closing the dialog, or DoModal does not return.
INT_PTR ShowWithDriver(CDialog& dlg, void (*fn)(Driver&, HWND))
{
    // The thread works on this object on the stack, so the function may not return before the
    // thread has ended.
    Driver driver{GetCurrentThreadId(), fn};
    HANDLE thread = CreateThread(nullptr, 0, &DriverMain, &driver, 0, nullptr);
    INT_PTR result = dlg.DoModal();
    if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the dialog's driver thread did not end within 10 s of the dialog";
        TerminateThread(thread, 1);
    }
    // Starts as failure: DriverMain gives 0 only after fn has run, and 1 when no dialog was found.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(0u, code) << "the dialog never appeared";
    return result;
}

}  // namespace

TEST(Dialog, OkEndsWithIdokAfterExchangingData)
{
    CTestDlg dlg;
    // With code 0 and no control handle, this passes as a command and reaches CDialog::OnOK
    // through the base maps.
    INT_PTR result = ShowWithDriver(dlg, [](Driver&, HWND hwnd) { PostMessageA(hwnd, WM_COMMAND, IDOK, 0); });
    EXPECT_EQ(IDOK, result);
    EXPECT_EQ(1, dlg.initCalls);
    EXPECT_EQ(1, dlg.exchangesIn);    // OnInitDialog
    EXPECT_EQ(1, dlg.exchangesOut);   // OK
    EXPECT_EQ(nullptr, dlg.m_hWnd);
}

TEST(Dialog, CancelEndsWithIdcancelWithoutExchange)
{
    CTestDlg dlg;
    // The Cancel button's own click, as the user would send it.
    INT_PTR result = ShowWithDriver(dlg, [](Driver&, HWND hwnd) {
        // BM_CLICK makes the button send WM_COMMAND with its own handle and code 0 (BN_CLICKED),
        // which OnWndMsg accepts as a command.
        SendMessageA(GetDlgItem(hwnd, IDCANCEL), BM_CLICK, 0, 0);
    });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(0, dlg.exchangesOut);
}

TEST(Dialog, CommandsRouteToTheBaseClassMap)
{
    CTestDlg dlg;
    INT_PTR result = ShowWithDriver(dlg, [](Driver&, HWND hwnd) {
        HWND button = GetDlgItem(hwnd, IDC_FW_TEST_BUTTON);
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDC_FW_TEST_BUTTON, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDC_FW_TEST_BUTTON, 0), 0);   // as a menu command
        // Another notification of the control is no command.
        SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(IDC_FW_TEST_BUTTON, BN_SETFOCUS), reinterpret_cast<LPARAM>(button));
        PostMessageA(hwnd, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(IDCANCEL, result);
    // The first two messages count: both carry code 0, one with a control handle and one without.
    // BN_SETFOCUS is 6 and comes with a handle, so OnWndMsg refuses it.
    EXPECT_EQ(2, dlg.buttonClicks);
}

TEST(Dialog, MessagesReachTheirHandlersAndDefaultProcessing)
{
    CTestDlg dlg;
    struct Seen {
        LRESULT dragIcon;
        BOOL iconicAfterMinimize;
        BOOL iconicAfterRestore;
        int menuItems;
        char lastItem[64];
    };
    // A lambda that converts to a plain function pointer cannot capture, so the results go through
    // static storage, cleared at each run.
    static Seen seen;
    seen = {};
    INT_PTR result = ShowWithDriver(dlg, [](Driver&, HWND hwnd) {
        // SendMessage returns only when the dialog's thread has handled the message, so the states
        // read below are settled.
        seen.dragIcon = SendMessageA(hwnd, WM_QUERYDRAGICON, 0, 0);
        // The handler records the command and hands it on: the system then minimises.
        SendMessageA(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        seen.iconicAfterMinimize = IsIconic(hwnd);
        SendMessageA(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
        seen.iconicAfterRestore = IsIconic(hwnd);
        RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE);
        // The line before only marks the window invalid; this has WM_PAINT sent at once, not left
        // until the queue is empty.
        UpdateWindow(hwnd);
        HMENU menu = GetSystemMenu(hwnd, FALSE);
        seen.menuItems = GetMenuItemCount(menu);
        GetMenuStringA(menu, 0x0020, seen.lastItem, sizeof(seen.lastItem), MF_BYCOMMAND);
        PostMessageA(hwnd, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(IDOK, result);
    EXPECT_EQ(reinterpret_cast<LRESULT>(dlg.dragIcon), seen.dragIcon);
    EXPECT_EQ(static_cast<UINT>(SC_RESTORE), dlg.lastSysCommand);
    EXPECT_TRUE(seen.iconicAfterMinimize);
    EXPECT_FALSE(seen.iconicAfterRestore);
    EXPECT_GE(dlg.paints, 1);
    EXPECT_TRUE(dlg.paintHadDc);
    ASSERT_NE(nullptr, dlg.systemMenu);
    EXPECT_STREQ("&Extra", seen.lastItem);
    EXPECT_GE(seen.menuItems, 3);
}

TEST(Dialog, WithoutHandlersMessagesGetDefaultProcessing)
{
    CBaseTestDlg dlg;   // maps no paint, system command or drag icon
    static BOOL iconic;
    INT_PTR result = ShowWithDriver(dlg, [](Driver&, HWND hwnd) {
        // No map has an entry for this, so DialogProc returns FALSE and the system's dialog
        // procedure does the minimising.
        SendMessageA(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        iconic = IsIconic(hwnd);
        SendMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);   // default: WM_CLOSE, then IDCANCEL
    });
    EXPECT_TRUE(iconic);
    EXPECT_EQ(IDCANCEL, result);
}

namespace {

// Its button opens a second dialog, without a parent, from inside the first one's handler.
class COuterDlg : public CBaseTestDlg {
public:
    INT_PTR innerResult = 0;
    void OnInner()
    {
        CBaseTestDlg inner;
        // A nested message loop runs here, so this handler returns only after the inner dialog has
        // closed.
        innerResult = inner.DoModal();
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(COuterDlg, CBaseTestDlg)
    ON_COMMAND(IDC_FW_TEST_BUTTON, COuterDlg::OnInner)   // replaces the base's counter
END_MESSAGE_MAP()

struct OwnerSeen {
    HWND outer, inner, innerOwner;
    BOOL outerEnabledDuringInner;
    BOOL innerClosed;
} g_owner;

}  // namespace

TEST(Dialog, WithoutParentTheOpeningModalDialogOwnsIt)
{
    COuterDlg dlg;
    g_owner = {};
    INT_PTR result = ShowWithDriver(dlg, [](Driver& d, HWND hwnd) {
        g_owner.outer = hwnd;
        // Posted, because SendMessage would wait for OnInner, which itself waits for this thread
        // to close the inner dialog.
        PostMessageA(hwnd, WM_COMMAND, IDC_FW_TEST_BUTTON, 0);
        g_owner.inner = tarnwick::test::WaitForThreadDialog(d.dialogThread, kCaption, hwnd);
        if (g_owner.inner != nullptr) {
            g_owner.innerOwner = GetWindow(g_owner.inner, GW_OWNER);
            g_owner.outerEnabledDuringInner = IsWindowEnabled(hwnd);
            PostMessageA(g_owner.inner, WM_COMMAND, IDCANCEL, 0);
            g_owner.innerClosed = tarnwick::test::WaitUntilGone(g_owner.inner);
        }
        PostMessageA(hwnd, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(IDOK, result);
    ASSERT_NE(nullptr, g_owner.inner);
    EXPECT_EQ(g_owner.outer, g_owner.innerOwner);
    EXPECT_FALSE(g_owner.outerEnabledDuringInner);
    EXPECT_TRUE(g_owner.innerClosed);
    EXPECT_EQ(IDCANCEL, dlg.innerResult);
    EXPECT_EQ(0, dlg.buttonClicks);
}

TEST(Dialog, MissingTemplateFails)
{
    // No template has this id, so DialogBoxParam fails with -1 before a window exists; no driver
    // thread is needed.
    CDialog dlg(4242);
    EXPECT_EQ(-1, dlg.DoModal());
}
