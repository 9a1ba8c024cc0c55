// Start-up decision of the setup launcher: one copy at a time, a supported system, then
// the Tarnwick Service's installer run not at all, once, or twice.
#include "TarnwickSetup.h"

#include <string.h>

#include "resource.h"
#include "support.h"
#include "unique.h"

namespace {

constexpr char kInstanceMutexName[] = "TarnwickServiceSetup";
constexpr DWORD kSupportedSystems = 0xbfc0;   // Windows 2000 up to 8, servers, other NT
// The process start takes a program path of MAX_PATH - 1 UTF-16 units; in bytes its ANSI form
// may be up to three times as long (UTF-8), so the folder buffer holds any launcher's path
// that the system could start, and the installer's path alone decides.
constexpr int kFolderBufferBytes = 3 * MAX_PATH;
constexpr int kMaxProgramPathUnits = MAX_PATH - 1;
constexpr char kInstallerFolderSuffix[] = "\\Tarnwick";
constexpr char kInstallerSuffix[] = "\\Tarnwick\\SETUP.EXE";
constexpr DWORD kRequiredServiceVersion = 0x00011E00;   // 1.30.0

// True when the process start takes path as a program's: its UTF-16 form, whatever its bytes.
bool FitsProcessStart(const char* path)
{
    const int units = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);   // with the NUL
    return units > 0 && units - 1 <= kMaxProgramPathUnits;
}

// The launcher's folder, its Tarnwick and Tarnwick\SETUP.EXE, held open from the decision to
// the end of the last installer run, so that what runs is the file decided on: without
// FILE_SHARE_DELETE none of them can be renamed, moved or deleted, and the file, shared for
// reading only, cannot be written or replaced. The folders stay open for reading and writing,
// so the installer can work in its folder, its current one; the process start opens its
// image for reading and execution, which the file's sharing allows.
class InstallerHold {
public:
    // Holds the three parts of folder\Tarnwick\SETUP.EXE; false when there is no folder, the
    // process start cannot take the installer's path, or a part cannot be held (missing, or
    // open for writing or deleting elsewhere). Nothing is held then.
    bool Take(const char* folder, int folderLength)
    {
        if (folderLength <= 0 || folderLength >= kFolderBufferBytes)
            return false;
        memcpy(path_, folder, folderLength);
        memcpy(path_ + folderLength, kInstallerSuffix, sizeof(kInstallerSuffix));
        memcpy(installerFolder_, path_, folderLength + kEnds[1]);
        folderLength_ = folderLength;
        if (!FitsProcessStart(path_))
            return false;
        for (int i = 0; i < kParts; ++i) {
            const bool file = i == kParts - 1;
            held_[i].reset(Open(i, file ? GENERIC_READ : kFolderAccess,
                                file ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE,
                                file ? 0 : FILE_FLAG_BACKUP_SEMANTICS));
            if (!held_[i]) {
                for (tarnwick::UniqueFile& part : held_)
                    part.reset();
                return false;
            }
        }
        return true;
    }

    // Runs the held installer in its folder and waits for it. Only while each part's path
    // still names what is held: a folder above the launcher's renamed, or a junction on the
    // way changed, would lead the path elsewhere while the held parts stay where they are.
    void Run()
    {
        for (int i = 0; i < kParts; ++i)
            if (!held_[i] || !StillNames(i))
                return;
        RunProcess(path_, installerFolder_, nullptr, 1);
    }

private:
    static constexpr int kParts = 3;   // the launcher's folder, Tarnwick, SETUP.EXE
    // Where each part's path ends after the folder: its backslash (a drive's root is "X:\",
    // never "X:"), \Tarnwick, \Tarnwick\SETUP.EXE.
    static constexpr int kEnds[kParts] = {1, sizeof(kInstallerFolderSuffix) - 1, sizeof(kInstallerSuffix) - 1};
    // Listing makes the open count in the sharing checks; attributes tell the folder's identity.
    static constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

    // Opens the path of part `part`.
    HANDLE Open(int part, DWORD access, DWORD share, DWORD flags)
    {
        char& end = path_[folderLength_ + kEnds[part]];
        const char kept = end;
        end = '\0';
        HANDLE opened = CreateFileA(path_, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        end = kept;
        return opened;
    }

    // True when the path of part `part` opens the same file or folder as held (the same
    // volume and file index).
    bool StillNames(int part)
    {
        tarnwick::UniqueFile now(Open(part, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_FLAG_BACKUP_SEMANTICS));
        BY_HANDLE_FILE_INFORMATION a, b;
        return now && GetFileInformationByHandle(held_[part].get(), &a) && GetFileInformationByHandle(now.get(), &b) &&
               a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
               a.nFileIndexLow == b.nFileIndexLow;
    }

    char path_[kFolderBufferBytes + sizeof(kInstallerSuffix)] = {};   // folder\Tarnwick\SETUP.EXE
    char installerFolder_[kFolderBufferBytes + sizeof(kInstallerFolderSuffix)] = {};
    int folderLength_ = 0;
    tarnwick::UniqueFile held_[kParts];
};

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
    // What runs is decided here: held from now on, or nothing runs.
    InstallerHold installer;
    installer.Take(folder, folderLength);

    if (IsServiceRegistered()) {
        // One reading: the numbers shown and the comparison come from the same word.
        const DWORD version = GetServiceVersion();
        const DWORD major = (version >> 16) & 0xFF;
        const DWORD minor = (version >> 8) & 0xFF;
        if (version >= kRequiredServiceVersion) {
            ShowMessage(IDS_VERSION_CURRENT, MB_ICONWARNING, 0, major, minor);
            return FALSE;
        }
        // The installer removes the old version on this run and installs on the next.
        ShowMessage(IDS_VERSION_OLD, MB_ICONWARNING, 0, major, minor);
        installer.Run();
    }
    installer.Run();
    return FALSE;
}
