// Windows, menus, painting and modal dialogs.
#include "framework.h"

// ---------------------------------------------------------------------------------------
// CMenu, CDC, CPaintDC

BOOL CMenu::Attach(HMENU menu)
{
    if (menu == nullptr)
        return FALSE;
    m_hMenu = menu;
    return TRUE;
}

HMENU CMenu::Detach()
{
    HMENU menu = m_hMenu;
    m_hMenu = nullptr;
    return menu;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR idNewItem, const char* newItem)
{
    return ::AppendMenuA(m_hMenu, flags, idNewItem, newItem);
}

BOOL CDC::DrawIcon(int x, int y, HICON icon)
{
    return ::DrawIcon(m_hDC, x, y, icon);
}

// The handle is kept so that the destructor ends painting on the very window it began on, even if
// the CWnd has since lost its handle.
CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd->m_hWnd)
{
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC()
{
    ::EndPaint(m_hWnd, &m_ps);
}

// ---------------------------------------------------------------------------------------
// CWnd

const AFX_MSGMAP CWnd::messageMap = {&CCmdTarget::messageMap, &CWnd::_GetMessageEntries};

const AFX_MSGMAP* CWnd::GetMessageMap() const
{
    return &CWnd::messageMap;
}

const AFX_MSGMAP_ENTRY* CWnd::_GetMessageEntries()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, AfxSig_end, {}}};
    return entries;
}

CWnd::~CWnd() = default;

void CWnd::DoDataExchange(CDataExchange*)
{
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::IsIconic() const
{
    return ::IsIconic(m_hWnd);
}

void CWnd::GetClientRect(RECT* rect) const
{
    ::GetClientRect(m_hWnd, rect);
}

// Gives a pointer to the member m_systemMenu, so the caller must not delete it, and the next call
// changes what it stands for. With bRevert the system restores its own menu and returns no handle,
// so the old one is dropped.
CMenu* CWnd::GetSystemMenu(BOOL bRevert)
{
    HMENU menu = ::GetSystemMenu(m_hWnd, bRevert);
    if (bRevert || menu == nullptr) {
        m_systemMenu.Detach();
        return nullptr;
    }
    m_systemMenu.Attach(menu);
    return &m_systemMenu;
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon)
{
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
                                               reinterpret_cast<LPARAM>(icon)));
}

BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CWnd::Default()
{
    // The arguments come from m_current, not from the handler, so a handler that passes on a
    // changed id or lParam changes nothing in the default processing.
    return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Looks for the message in the class's chain of maps and runs the handler. FALSE means that no
// handler ran and *result is untouched. For WM_COMMAND the low word picks the entry, such as 1 for
// IDOK; other messages are searched with id 0.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    UINT id = 0;
    if (message == WM_COMMAND) {
        // Menus and accelerators (no control), or a control's click notification (code 0).
        // Other notifications of controls are not commands.
        if (lParam != 0 && HIWORD(wParam) != 0)
            return FALSE;
        id = LOWORD(wParam);
    }
    const AFX_MSGMAP_ENTRY* entry = AfxFindMessageEntry(GetMessageMap(), message, id);
    if (entry == nullptr)
        return FALSE;

    CurrentMessage outer = m_current;   // handlers may cause nested messages
    m_current = {message, wParam, lParam};
    *result = AfxCallHandler(this, entry, wParam, lParam);
    // Without this, a handler that sent its own window a message and then called Default would
    // pass on the inner message instead of its own.
    m_current = outer;
    return TRUE;
}

void CWnd::OnSysCommand(UINT, LPARAM)
{
    Default();
}

void CWnd::OnPaint()
{
    Default();
}

HCURSOR CWnd::OnQueryDragIcon()
{
    return reinterpret_cast<HCURSOR>(Default());
}

// ---------------------------------------------------------------------------------------
// CDialog

const AFX_MSGMAP CDialog::messageMap = {&CWnd::messageMap, &CDialog::_GetMessageEntries};

const AFX_MSGMAP* CDialog::GetMessageMap() const
{
    return &CDialog::messageMap;
}

const AFX_MSGMAP_ENTRY* CDialog::_GetMessageEntries()
{
    typedef CDialog ThisClass;
    static const AFX_MSGMAP_ENTRY entries[] = {
        ON_COMMAND(IDOK, CDialog::OnOK)
        ON_COMMAND(IDCANCEL, CDialog::OnCancel)
        {0, 0, AfxSig_end, {}}};
    return entries;
}

CDialog::CDialog(UINT idTemplate, CWnd* parent) : m_nIDTemplate(idTemplate), m_pParentWnd(parent)
{
}

CDialog::~CDialog() = default;

namespace {

// The innermost modal dialog now running. The framework's windows live on one thread.
CDialog* g_modalTop = nullptr;

}  // namespace

// A given parent decides alone, even with a null handle. After it come the running modal dialog,
// the main window and the thread's active window, which may be null and then leaves the dialog
// unowned.
HWND CDialog::FindOwner() const
{
    if (m_pParentWnd != nullptr)
        return m_pParentWnd->m_hWnd;
    // The active window alone would depend on which process has the focus just now.
    if (g_modalTop != nullptr && g_modalTop->m_hWnd != nullptr)
        return g_modalTop->m_hWnd;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr)
        return app->m_pMainWnd->m_hWnd;
    return ::GetActiveWindow();
}

INT_PTR CDialog::DoModal()
{
    // Must come before g_modalTop is set: this dialog has no window yet, so FindOwner would pass
    // it over and miss the dialog that is already open.
    HWND owner = FindOwner();
    CDialog* outer = g_modalTop;
    g_modalTop = this;
    INT_PTR result = ::DialogBoxParamA(AfxGetResourceHandle(), MAKEINTRESOURCEA(m_nIDTemplate), owner,
                                       &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    g_modalTop = outer;
    m_hWnd = nullptr;
    return result;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

// The system destroys the window only after the dialog procedure returns, so a handler may still
// use m_hWnd after this.
void CDialog::EndDialog(int result)
{
    ::EndDialog(m_hWnd, result);
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // DefDlgProc first calls our dialog procedure again with this very message.
    m_bypassNextDialogProc = true;
    // Without the flag that call would reach the same handler, which calls Default again, and so
    // on without end. DialogProc clears the flag on first use, so messages raised by the default
    // processing still find their handlers.
    LRESULT result = ::DefDlgProcA(m_hWnd, message, wParam, lParam);
    m_bypassNextDialogProc = false;
    return result;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        CDialog* dialog = reinterpret_cast<CDialog*>(lParam);
        // OnInitDialog needs the handle, and later messages need the pointer in DWLP_USER, so both
        // are stored first. WM_INITDIALOG goes straight to OnInitDialog, never through the map.
        dialog->m_hWnd = hwnd;
        ::SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
        CurrentMessage outer = dialog->m_current;
        dialog->m_current = {message, wParam, lParam};
        BOOL focus = dialog->OnInitDialog();
        dialog->m_current = outer;
        return focus;
    }

    CDialog* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hwnd, DWLP_USER));
    if (dialog == nullptr)
        return FALSE;   // messages before WM_INITDIALOG
    if (dialog->m_bypassNextDialogProc) {
        dialog->m_bypassNextDialogProc = false;
        return FALSE;
    }

    LRESULT result = 0;
    BOOL handled = dialog->OnWndMsg(message, wParam, lParam, &result);
    // This is the window's last message. Its handler has run with m_hWnd still set; now window and
    // object are parted, so nothing reaches the object through the old handle.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hwnd, DWLP_USER, 0);
        dialog->m_hWnd = nullptr;
    }
    if (!handled)
        return FALSE;

    switch (message) {
    // These give their result as the dialog procedure's own.
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
        return static_cast<INT_PTR>(result);
    default:
        ::SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
        // With TRUE the system takes the answer from DWLP_MSGRESULT. It is set last, because
        // messages nested in the handler write to the same slot.
        return TRUE;
    }
}
