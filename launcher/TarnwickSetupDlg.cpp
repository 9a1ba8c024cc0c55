/*
 * Runs a dialog whose system menu has an extra entry for the About box and which draws its own
 * icon while minimised. The message map sends system commands, painting and drag icon requests
 * here; what the first two handlers do not treat themselves goes to CDialog and on to default
 * processing. One icon, loaded in the constructor, serves the caption, the minimised window and
 * the drag image.
 */
#include "TarnwickSetupDlg.h"

#include "resource.h"

int CenteredIconOffset(int clientExtent, int iconExtent)
{
    return (clientExtent - iconExtent + 1) / 2;
}

// ---------------------------------------------------------------------------------------
// CAboutDlg

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX)
{
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

// ---------------------------------------------------------------------------------------
// CTarnwickSetupDlg

CTarnwickSetupDlg::CTarnwickSetupDlg(CWnd* parent) : CDialog(IDD_TARNWICKSETUP_DIALOG, parent)
{
    m_hIcon = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
}

CTarnwickSetupDlg::~CTarnwickSetupDlg() = default;

void CTarnwickSetupDlg::DoDataExchange(CDataExchange* dx)
{
    CDialog::DoDataExchange(dx);
}

BEGIN_MESSAGE_MAP(CTarnwickSetupDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

BOOL CTarnwickSetupDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    CMenu* systemMenu = GetSystemMenu(FALSE);
    if (systemMenu != nullptr) {
        CString aboutMenu;
        aboutMenu.LoadString(IDS_ABOUTBOX);
        // Without the text neither separator nor entry is added, so the menu does not end in a
        // stray line.
        if (!aboutMenu.IsEmpty()) {
            systemMenu->AppendMenu(MF_SEPARATOR);
            systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    return TRUE;
}

void CTarnwickSetupDlg::OnSysCommand(UINT id, LPARAM lParam)
{
    // Masks off the low four bits, which the system uses: 0x0010 to 0x001F all open the box,
    // 0x0020 does not.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialog::OnSysCommand(id, lParam);
    }
}

void CTarnwickSetupDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    // The background comes first, since erasing after DrawIcon would wipe the icon out.
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    int iconWidth = ::GetSystemMetrics(SM_CXICON);
    int iconHeight = ::GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    int x = CenteredIconOffset(rect.right - rect.left, iconWidth);
    int y = CenteredIconOffset(rect.bottom - rect.top, iconHeight);
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CTarnwickSetupDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}
