// A small application framework on the plain Win32 API (ANSI): the application object
// and its start and exit around InitInstance, modal dialogs with message maps, CString,
// message boxes, the system menu and painting. It offers what the launcher needs, and
// every piece of it is complete.
#pragma once

#include <windows.h>
#include <stdarg.h>

// ---------------------------------------------------------------------------------------
// Heap-backed ANSI text
// ---------------------------------------------------------------------------------------

// A NUL-terminated ANSI string on the C runtime heap. An empty CString holds no block.
// When the heap is exhausted an operation leaves the text empty instead of failing.
class CString {
public:
    CString() = default;
    CString(const char* text);   // NOLINT: implicit, like the framework it stands in for
    CString(const CString& other);
    CString(CString&& other) noexcept;
    ~CString();

    CString& operator=(const char* text);
    CString& operator=(const CString& other);
    CString& operator=(CString&& other) noexcept;
    CString& operator+=(const char* text);
    CString& operator+=(const CString& other);
    friend CString operator+(const CString& a, const char* b);
    friend CString operator+(const char* a, const CString& b);
    friend CString operator+(const CString& a, const CString& b);

    // Loads a string-table text of the application's resource module; FALSE (text empty)
    // when there is no such string or it is empty. The copy the resource loader picks is
    // used when it is there, not empty, and the system's ANSI code page carries it whole;
    // else the English (United States) copy, in that code page.
    BOOL LoadString(UINT id);
    // The same from `module`, cut to at most maxBytes bytes of whole characters.
    BOOL LoadString(HINSTANCE module, UINT id, int maxBytes);
    // printf-style formatting by the C runtime, replacing the text. Any length.
    void Format(const char* format, ...);
    void FormatV(const char* format, va_list args);

    int GetLength() const { return length_; }
    BOOL IsEmpty() const { return length_ == 0; }
    void Empty();
    const char* GetString() const { return data_ ? data_ : ""; }
    operator const char*() const { return GetString(); }   // NOLINT: as LPCTSTR

private:
    friend void AfxLoadStringPair(HINSTANCE, UINT, UINT, int, CString&, CString&);
    // Takes the copy of string id in `language` (0: the one the resource loader picks), cut to
    // maxBytes; with wholeOnly only when the ANSI code page carries it whole. FALSE, the text
    // as it was, when there is no such copy, it is empty, or it is not whole.
    BOOL LoadCopy(HINSTANCE module, UINT id, WORD language, int maxBytes, bool wholeOnly);
    // Replaces the text by length bytes of text (NUL added).
    void Assign(const char* text, int length);
    void Append(const char* text, int length);

    char* data_ = nullptr;
    int length_ = 0;
};

// ---------------------------------------------------------------------------------------
// Message maps
// ---------------------------------------------------------------------------------------

class CCmdTarget;
typedef void (CCmdTarget::*AfxPmsgVv)();
typedef void (CCmdTarget::*AfxPmsgVwl)(UINT, LPARAM);
typedef HCURSOR (CCmdTarget::*AfxPmsgHv)();
template <class T> using AfxPmsgVv_Of = void (T::*)();
template <class T> using AfxPmsgVwl_Of = void (T::*)(UINT, LPARAM);
template <class T> using AfxPmsgHv_Of = HCURSOR (T::*)();

// How a map entry's handler is called.
enum AfxSig : UINT {
    AfxSig_end = 0,    // ends a table
    AfxSig_vv,         // void Handler()
    AfxSig_vwl,        // void Handler(UINT, LPARAM)        (WM_SYSCOMMAND)
    AfxSig_hv,         // HCURSOR Handler()                 (WM_QUERYDRAGICON)
};

// A member handler of one of the signatures above; nSig of its entry says which is set.
union AfxHandler {
    constexpr AfxHandler() : vv(nullptr) {}
    constexpr AfxHandler(AfxPmsgVv f) : vv(f) {}    // NOLINT: table entries convert
    constexpr AfxHandler(AfxPmsgVwl f) : vwl(f) {}  // NOLINT
    constexpr AfxHandler(AfxPmsgHv f) : hv(f) {}    // NOLINT
    AfxPmsgVv vv;
    AfxPmsgVwl vwl;
    AfxPmsgHv hv;
};

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;     // window message
    UINT nID;          // command id for WM_COMMAND, else 0
    UINT nSig;         // AfxSig; AfxSig_end ends the table
    AfxHandler pfn;    // the member handler
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* pBaseMap;                 // the base class's map; null at the root
    const AFX_MSGMAP_ENTRY* (*pfnGetEntries)(); // the class's own table, ended by a 0 entry
};

// The entry for message (and command id, for WM_COMMAND) in map or its bases, walking
// from the most derived class to the root; null when none handles it.
const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT id);

#define DECLARE_MESSAGE_MAP()                                   \
protected:                                                      \
    static const AFX_MSGMAP_ENTRY* _GetMessageEntries();        \
public:                                                         \
    static const AFX_MSGMAP messageMap;                         \
    const AFX_MSGMAP* GetMessageMap() const override;           \
private:

// The table lives in a function so that the handlers can name their class as ThisClass.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                          \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return &theClass::messageMap; } \
    const AFX_MSGMAP theClass::messageMap = {&baseClass::messageMap,                    \
                                             &theClass::_GetMessageEntries};            \
    const AFX_MSGMAP_ENTRY* theClass::_GetMessageEntries()                              \
    {                                                                                   \
        using ThisClass [[maybe_unused]] = theClass;                                    \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define END_MESSAGE_MAP()       \
            {0, 0, AfxSig_end, {}}  \
        };                      \
        return entries;         \
    }

// The handler, checked for its signature, as a member of the root class.
#define AFX_MSG_HANDLER(sig, fn) static_cast<AfxPmsg##sig>(static_cast<AfxPmsg##sig##_Of<ThisClass>>(fn))

#define ON_COMMAND(id, memberFxn) \
    {WM_COMMAND, (UINT)(id), AfxSig_vv, AFX_MSG_HANDLER(Vv, &memberFxn)},
#define ON_WM_SYSCOMMAND() \
    {WM_SYSCOMMAND, 0, AfxSig_vwl, AFX_MSG_HANDLER(Vwl, &ThisClass::OnSysCommand)},
#define ON_WM_PAINT() \
    {WM_PAINT, 0, AfxSig_vv, AFX_MSG_HANDLER(Vv, &ThisClass::OnPaint)},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, AfxSig_hv, AFX_MSG_HANDLER(Hv, &ThisClass::OnQueryDragIcon)},

// Calls the entry's handler on target; the handler's result as a window procedure's.
LRESULT AfxCallHandler(CCmdTarget* target, const AFX_MSGMAP_ENTRY* entry, WPARAM wParam, LPARAM lParam);

// The root of everything that has a message map.
class CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget();
    virtual const AFX_MSGMAP* GetMessageMap() const;

    // Routes a command (menu item, accelerator, button) to this object's map.
    // TRUE when a handler took it.
    BOOL OnCmdMsg(UINT id);

    static const AFX_MSGMAP messageMap;

protected:
    static const AFX_MSGMAP_ENTRY* _GetMessageEntries();
};

// ---------------------------------------------------------------------------------------
// Windows, menus, painting
// ---------------------------------------------------------------------------------------

// A menu handle that the object does not own (the system menu belongs to its window).
class CMenu {
public:
    HMENU m_hMenu = nullptr;

    BOOL Attach(HMENU menu);
    HMENU Detach();
    BOOL AppendMenu(UINT flags, UINT_PTR idNewItem = 0, const char* newItem = nullptr);
};

class CDC {
public:
    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON icon);
};

class CWnd;

// BeginPaint in the constructor, EndPaint in the destructor.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    PAINTSTRUCT m_ps{};

private:
    HWND m_hWnd;
};

class CDataExchange {
public:
    CDataExchange(CWnd* dlgWnd, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dlgWnd) {}
    BOOL m_bSaveAndValidate;   // TRUE: controls to members; FALSE: members to controls
    CWnd* m_pDlgWnd;
};

class CWnd : public CCmdTarget {
public:
    HWND m_hWnd = nullptr;

    CWnd() = default;
    ~CWnd() override;
    const AFX_MSGMAP* GetMessageMap() const override;
    virtual void DoDataExchange(CDataExchange* dx);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;
    // The window's system menu (bRevert FALSE) as a CMenu owned by this window; null when
    // the window has none. bRevert TRUE restores the default menu and returns null.
    CMenu* GetSystemMenu(BOOL bRevert);
    HICON SetIcon(HICON icon, BOOL bigIcon);
    // Runs DoDataExchange; TRUE unless it reported a failure.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // The default processing of the message now being handled, its result.
    LRESULT Default();

    // Routes one message through the message map. TRUE, with *result, when a handler took it.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    static const AFX_MSGMAP messageMap;

protected:
    // What Default() does for this kind of window.
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Handlers that only give the default processing.
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();

    static const AFX_MSGMAP_ENTRY* _GetMessageEntries();

    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    CurrentMessage m_current{};   // the message being routed, for Default()

private:
    CMenu m_systemMenu;
};

// A modal dialog from a template of the application's resource module.
class CDialog : public CWnd {
public:
    explicit CDialog(UINT idTemplate, CWnd* parent = nullptr);
    ~CDialog() override;
    const AFX_MSGMAP* GetMessageMap() const override;

    // Shows the dialog; the EndDialog result, or -1 when the dialog could not be made.
    // Without a parent it is owned by the modal dialog it opens from, else by the main
    // window, else by the thread's active window.
    virtual INT_PTR DoModal();
    // Exchanges data into the controls; TRUE gives the focus to the first control.
    virtual BOOL OnInitDialog();

    void EndDialog(int result);
    UINT GetTemplateId() const { return m_nIDTemplate; }

    static const AFX_MSGMAP messageMap;

protected:
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // OK: exchange data out of the controls, then end with IDOK. Cancel: end with IDCANCEL.
    void OnOK();
    void OnCancel();

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

    static const AFX_MSGMAP_ENTRY* _GetMessageEntries();

private:
    HWND FindOwner() const;
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    // Set by Default(): the next call of the dialog procedure is the default processing
    // re-entering it, which must not route the message a second time.
    bool m_bypassNextDialogProc = false;
};

// ---------------------------------------------------------------------------------------
// The application
// ---------------------------------------------------------------------------------------

class CWinApp : public CCmdTarget {
public:
    // appName null: the title comes from string AFX_IDS_APP_TITLE, else the executable's name.
    explicit CWinApp(const char* appName = nullptr);
    ~CWinApp() override;
    const AFX_MSGMAP* GetMessageMap() const override;

    virtual BOOL InitApplication();
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    // Shows a message box with the application's title as caption. helpId 0: no help context.
    virtual int DoMessageBox(const char* prompt, UINT type, UINT helpId);

    // Opens the help file, when one has been named.
    void OnHelp();

    HINSTANCE m_hInstance = nullptr;
    const char* m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;
    const char* m_pszAppName = nullptr;      // the title; valid after AfxWinInit
    const char* m_pszHelpFilePath = nullptr; // null: no help
    CWnd* m_pMainWnd = nullptr;

    static const AFX_MSGMAP messageMap;

protected:
    static const AFX_MSGMAP_ENTRY* _GetMessageEntries();

private:
    friend BOOL AfxWinInit(HINSTANCE, HINSTANCE, const char*, int);
    friend void AfxLoadMessageTexts(UINT, CString&, CString&);
    CString m_title;
    bool m_titleGiven = false;   // by the constructor, not from the string table
    int m_quitCode = 0;   // the WM_QUIT code that ended Run
};

// Framework string ids and commands.
enum : UINT {
    AFX_IDS_APP_TITLE = 0xE000,   // 57344
    ID_HELP = 0xE146,
};

// The application object that CWinApp's constructor recorded; null when there is none.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
const char* AfxGetAppName();

// Records the instance and command line and sets the title. TRUE when there is an app.
BOOL AfxWinInit(HINSTANCE instance, HINSTANCE previous, const char* cmdLine, int cmdShow);
// The whole run: AfxWinInit, InitApplication, InitInstance, Run (only when InitInstance
// succeeded) or ExitInstance; the process exit code.
int AfxWinMain(HINSTANCE instance, HINSTANCE previous, char* cmdLine, int cmdShow);

// Message boxes carry the application's title. By id, helpId (UINT)-1 makes the string's
// id the help context, and text and caption come in one language (AfxLoadMessageTexts); by
// text, helpId 0 sets none.
int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT idPrompt, UINT type = MB_OK, UINT helpId = (UINT)-1);
// The same with its own caption (a text and caption from AfxLoadMessageTexts); null: the
// system's default caption.
int AfxMessageBox(const char* text, const char* caption, UINT type, UINT helpId);

// Two strings shown together (a message and its caption) in one language: string `id` into
// text and string `partner` into partnerText (cut to partnerBytes), both as the resource loader
// picks them when both come in the same language, are not empty, and the system's ANSI code
// page carries both whole; otherwise both English (United States) copies. A partner without an
// English copy then leaves partnerText as it was; a text without one is left empty.
void AfxLoadStringPair(HINSTANCE module, UINT id, UINT partner, int partnerBytes, CString& text,
                       CString& partnerText);

// A message's text and the caption of its box in one language (AfxLoadStringPair with the
// title string); a title given to the application's constructor is the caption whatever the
// text's language, and without a title in the table the caption is the application's title.
void AfxLoadMessageTexts(UINT id, CString& text, CString& caption);

// Whether `units` UTF-16 units of text convert to codePage (CP_ACP: the system's ANSI code
// page) with an exact equivalent for every character: no best-fit look-alike, no default.
BOOL AfxConvertsWhole(UINT codePage, const WCHAR* text, int units);

// The title taken from an executable's path when there is no title string: the file name
// without its extension. Double-byte characters are stepped over whole (isLeadByte may be
// null for single-byte text). Returns the length stored in out, always NUL-terminated.
int AfxTitleFromModulePath(const char* path, char* out, int outSize, BOOL (WINAPI* isLeadByte)(BYTE));

// The arguments of a command line as WinMain receives them: what follows the program's
// name (quoted or not) and the blanks after it. Null stays null.
char* AfxSkipProgramName(char* commandLine);

// ---------------------------------------------------------------------------------------
// DLL search hardening
// ---------------------------------------------------------------------------------------

typedef BOOL (WINAPI* AfxSetDefaultDllDirectoriesFn)(DWORD);
typedef BOOL (WINAPI* AfxSetDllDirectoryAFn)(const char*);

enum AfxDllSearch {
    AfxDllSearchUnchanged = 0,     // neither API exists (or both refused)
    AfxDllSearchNoCurrentDir = 1,  // SetDllDirectoryA(""): the current folder is left out
    AfxDllSearchSystem32 = 2,      // SetDefaultDllDirectories: System32 only
};

// Restricts where later LoadLibrary calls look, with the functions given (either may be null).
int AfxApplyDllSearchRestriction(AfxSetDefaultDllDirectoriesFn setDefault, AfxSetDllDirectoryAFn setDirectory);
// The same with the functions that kernel32 offers on this system.
int AfxRestrictDllSearch();
