// The application object and the process's start and end around InitInstance.
#include "framework.h"

#include "dbcs.h"

#include <string.h>

namespace {

CWinApp* g_app = nullptr;   // set by CWinApp's constructor

constexpr int kTitleChars = 256;

// Every message box of the framework: owned by the active window (none in a program without
// windows); a null caption is the system's default one.
int ShowMessageBox(HINSTANCE instance, const char* text, const char* caption, UINT type, UINT helpId)
{
    MSGBOXPARAMSA params = {};
    params.cbSize = sizeof(params);
    params.hwndOwner = ::GetActiveWindow();
    params.hInstance = instance;
    params.lpszText = text;
    params.lpszCaption = caption;
    params.dwStyle = type;
    params.dwContextHelpId = helpId;
    return ::MessageBoxIndirectA(&params);
}

}  // namespace

// Before any static constructor of the program can load a DLL.
__attribute__((constructor(101))) static void AfxRestrictDllSearchEarly()
{
    AfxRestrictDllSearch();
}

CWinApp* AfxGetApp()
{
    return g_app;
}

HINSTANCE AfxGetInstanceHandle()
{
    return g_app != nullptr && g_app->m_hInstance != nullptr ? g_app->m_hInstance : ::GetModuleHandleA(nullptr);
}

HINSTANCE AfxGetResourceHandle()
{
    return AfxGetInstanceHandle();
}

const char* AfxGetAppName()
{
    return g_app != nullptr && g_app->m_pszAppName != nullptr ? g_app->m_pszAppName : "";
}

// ---------------------------------------------------------------------------------------
// CWinApp

const AFX_MSGMAP CWinApp::messageMap = {&CCmdTarget::messageMap, &CWinApp::_GetMessageEntries};

const AFX_MSGMAP* CWinApp::GetMessageMap() const
{
    return &CWinApp::messageMap;
}

const AFX_MSGMAP_ENTRY* CWinApp::_GetMessageEntries()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, AfxSig_end, {}}};
    return entries;
}

CWinApp::CWinApp(const char* appName)
{
    if (appName != nullptr) {
        m_title = appName;
        m_pszAppName = m_title;
        m_titleGiven = true;
    }
    g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

BOOL CWinApp::InitApplication()
{
    return TRUE;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    MSG msg;
    for (;;) {
        BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            m_quitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1)
            break;
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return m_quitCode;   // 0 unless a message loop ended with another WM_QUIT code
}

int CWinApp::DoMessageBox(const char* prompt, UINT type, UINT helpId)
{
    return ShowMessageBox(m_hInstance, prompt, AfxGetAppName(), type, helpId);
}

void CWinApp::OnHelp()
{
    if (m_pszHelpFilePath == nullptr)
        return;   // this application has no help file
    HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->m_hWnd : ::GetActiveWindow();
    ::WinHelpA(owner, m_pszHelpFilePath, HELP_FINDER, 0);
}

// ---------------------------------------------------------------------------------------
// Start and end

int AfxTitleFromModulePath(const char* path, char* out, int outSize, BOOL (WINAPI* isLeadByte)(BYTE))
{
    if (out == nullptr || outSize <= 0)
        return 0;
    out[0] = '\0';
    if (path == nullptr)
        return 0;

    // A trail byte may be 0x5C; it is no separator.
    const auto lead = [isLeadByte](unsigned char b) { return isLeadByte != nullptr && isLeadByte(b); };
    const size_t separator = tarnwick::FindLastOf(path, "\\/:", lead);
    const char* name = separator == tarnwick::kNotFound ? path : path + separator + 1;
    const size_t dot = tarnwick::FindLastOf(name, ".", lead);
    const char* end = dot == tarnwick::kNotFound ? name + strlen(name) : name + dot;

    int n = 0;
    for (const char* p = name; p < end;) {
        int step = (isLeadByte != nullptr && isLeadByte(static_cast<BYTE>(*p)) && p + 1 < end) ? 2 : 1;
        if (n + step > outSize - 1)
            break;   // never split a double-byte character
        for (int i = 0; i < step; ++i)
            out[n++] = *p++;
    }
    out[n] = '\0';
    return n;
}

char* AfxSkipProgramName(char* commandLine)
{
    if (commandLine == nullptr)
        return nullptr;
    // As the C runtime's start-up does: the name ends at the first blank (any byte up to the
    // space) outside quotes. No trail byte of a double-byte code page is that low or a
    // quote, so the bytes can be scanned one by one.
    auto blank = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; };
    char* p = commandLine;
    bool quoted = false;
    while (*p != '\0' && (quoted || !blank(*p))) {
        if (*p == '"')
            quoted = !quoted;
        ++p;
    }
    while (blank(*p))
        ++p;
    return p;
}

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE, const char* cmdLine, int cmdShow)
{
    CWinApp* app = g_app;
    if (app == nullptr)
        return FALSE;
    app->m_hInstance = instance;
    app->m_lpCmdLine = cmdLine;
    app->m_nCmdShow = cmdShow;

    if (app->m_pszAppName == nullptr) {
        // As much as a title buffer of kTitleChars holds, in a language the caption can show.
        if (!app->m_title.LoadString(instance, AFX_IDS_APP_TITLE, kTitleChars - 1)) {
            char title[kTitleChars];
            char path[MAX_PATH + 1];
            DWORD n = ::GetModuleFileNameA(instance, path, MAX_PATH);
            path[n < MAX_PATH ? n : MAX_PATH] = '\0';   // unterminated when truncated (XP)
            AfxTitleFromModulePath(path, title, kTitleChars, &::IsDBCSLeadByte);
            app->m_title = title;
        }
        app->m_pszAppName = app->m_title;
    }
    return TRUE;
}

int AfxWinMain(HINSTANCE instance, HINSTANCE previous, char* cmdLine, int cmdShow)
{
    AfxRestrictDllSearch();

    CWinApp* app = AfxGetApp();
    if (app == nullptr || !AfxWinInit(instance, previous, cmdLine, cmdShow))
        return -1;
    if (!app->InitApplication())
        return -1;

    if (!app->InitInstance()) {
        if (app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr)
            ::DestroyWindow(app->m_pMainWnd->m_hWnd);
        return app->ExitInstance();
    }
    return app->Run();
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdLine, int cmdShow)
{
    return AfxWinMain(instance, previous, cmdLine, cmdShow);
}

// ---------------------------------------------------------------------------------------
// Message boxes

int AfxMessageBox(const char* text, UINT type, UINT helpId)
{
    CWinApp* app = AfxGetApp();
    if (app != nullptr)
        return app->DoMessageBox(text, type, helpId);
    // Without an application object there is no title: the system's default caption.
    return ShowMessageBox(nullptr, text, nullptr, type, helpId);
}

void AfxLoadMessageTexts(UINT id, CString& text, CString& caption)
{
    CWinApp* app = AfxGetApp();
    caption = AfxGetAppName();
    if (app != nullptr && app->m_titleGiven) {
        text.LoadString(id);
        return;
    }
    AfxLoadStringPair(AfxGetResourceHandle(), id, AFX_IDS_APP_TITLE, kTitleChars - 1, text, caption);
}

int AfxMessageBox(const char* text, const char* caption, UINT type, UINT helpId)
{
    return ShowMessageBox(g_app != nullptr ? g_app->m_hInstance : nullptr, text, caption, type, helpId);
}

int AfxMessageBox(UINT idPrompt, UINT type, UINT helpId)
{
    CString text, caption;
    AfxLoadMessageTexts(idPrompt, text, caption);   // a missing string shows an empty box, as the caller asked
    if (helpId == static_cast<UINT>(-1))
        helpId = idPrompt;
    return AfxMessageBox(text, caption, type, helpId);
}
