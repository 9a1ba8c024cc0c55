// Start-up decision of the setup launcher: one copy at a time, a supported system, then
// the Tarnwick Service's installer run not at all, once, or twice.
#include "TarnwickSetup.h"

#include <string.h>

#include "resource.h"
#include "support.h"

namespace {

constexpr char kInstanceMutexName[] = "TarnwickServiceSetup";
constexpr DWORD kSupportedSystems = 0xbfc0;   // Windows 2000 up to 8, servers, other NT
// The process start takes a program path of MAX_PATH - 1 UTF-16 units; in bytes its ANSI form
// may be up to three times as long (UTF-8), so the folder buffer holds any launcher's path
// that the system could start, and the installer's path alone decides.
constexpr int kFolderBufferBytes = 3 * MAX_PATH;
constexpr int kMaxProgramPathUnits = MAX_PATH - 1;
constexpr char kInstallerFolderSuffix[] = "\\Tarnwick";
constexpr char kInstallerFileSuffix[] = "\\SETUP.EXE";
constexpr DWORD kRequiredServiceVersion = 0x00011E00;   // 1.30.0

// True when text is head (headLength bytes, at least one) followed by suffix, that is when the
// concatenation that made it worked: a CString that ran out of memory is empty, and the suffix
// alone would be a path from the current drive's root.
bool HoldsHeadAndSuffix(const CString& text, int headLength, const char* suffix)
{
    return headLength > 0 && text.GetLength() == headLength + static_cast<int>(strlen(suffix));
}

// True when the process start takes path as a program's: its UTF-16 form, whatever its bytes.
bool FitsProcessStart(const char* path)
{
    const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);   // with the NUL
    return units > 0 && units - 1 <= kMaxProgramPathUnits;
}

// Runs the installer in its folder and waits for it; a missing installer changes nothing,
// and without a folder, or with a path the process start cannot take, nothing runs.
void RunInstaller(const CString& installerFolder)
{
    CString installerPath = installerFolder + kInstallerFileSuffix;
    if (HoldsHeadAndSuffix(installerPath, installerFolder.GetLength(), kInstallerFileSuffix) &&
        FitsProcessStart(installerPath))
        RunProcess(installerPath, installerFolder, nullptr, 1);
}

// Shows message `id` with its caption, both in one language: 102 and 103 formatted with the
// installed major and minor number; 104 has no placeholders and shows as it stands.
void ShowMessage(UINT id, UINT style, UINT helpId, DWORD major, DWORD minor)
{
    CString format, caption;
    AfxLoadMessageTexts(id, format, caption);
    CString text;
    text.Format(format, static_cast<int>(major), static_cast<int>(minor));
    AfxMessageBox(text, caption, style, helpId);
}

}  // namespace

CTarnwickSetupApp theApp;

BEGIN_MESSAGE_MAP(CTarnwickSetupApp, CWinApp)
    ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CTarnwickSetupApp::CTarnwickSetupApp() = default;

CTarnwickSetupApp::~CTarnwickSetupApp() = default;

BOOL CTarnwickSetupApp::InitInstance()
{
    m_hInstanceMutex = CreateSingleInstanceMutex(kInstanceMutexName);
    if (m_hInstanceMutex == nullptr)
        return FALSE;   // another copy runs: end silently

    if (!OsInfoIsType(kSupportedSystems)) {
        ShowMessage(IDS_UNSUPPORTED_OS, MB_ICONERROR, IDS_UNSUPPORTED_OS, 0, 0);   // its id as help context
        if (m_hInstanceMutex != nullptr) {
            CloseHandle(m_hInstanceMutex);
            m_hInstanceMutex = nullptr;
        }
        return FALSE;
    }

    // Zeroed, so that the text stays terminated whatever GetModuleDirectory leaves behind.
    // Without the launcher's own folder (also when its path is relative, or not exact in the
    // ANSI code page) there is no installer to run, never one elsewhere; the decision and its
    // messages stay the same.
    char folder[kFolderBufferBytes] = {};
    const int folderLength = GetModuleDirectory(folder, kFolderBufferBytes);
    folder[kFolderBufferBytes - 1] = '\0';
    CString installerFolder = CString(folder) + kInstallerFolderSuffix;
    if (!HoldsHeadAndSuffix(installerFolder, folderLength, kInstallerFolderSuffix))
        installerFolder.Empty();   // RunInstaller then runs nothing

    if (IsServiceRegistered()) {
        DWORD major = (GetServiceVersion() >> 16) & 0xFF;
        DWORD minor = (GetServiceVersion() >> 8) & 0xFF;
        DWORD version = GetServiceVersion();
        if (version >= kRequiredServiceVersion) {
            ShowMessage(IDS_VERSION_CURRENT, MB_ICONWARNING, 0, major, minor);
            return FALSE;
        }
        // The installer removes the old version on this run and installs on the next.
        ShowMessage(IDS_VERSION_OLD, MB_ICONWARNING, 0, major, minor);
        RunInstaller(installerFolder);
    }
    RunInstaller(installerFolder);
    return FALSE;
}
