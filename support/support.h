// The Tarnwick support library: OS identification, process, instance, path and
// service-registration helpers, and security and privilege helpers.
// Texts are NUL-terminated strings in the system's ANSI code page. Results are int 1 for
// success and 0 for failure unless a function says otherwise; nothing shows a message or throws.
#pragma once

#include <windows.h>

// ---------------------------------------------------------------------------------------
// OS identification
// ---------------------------------------------------------------------------------------

// Bits of the OS flag word; exactly one is set once a version has been identified.
enum : DWORD {
    OsTypeWin32s        = 0x0001,
    OsTypeWin95         = 0x0002,
    OsTypeWin98         = 0x0004,
    OsTypeWin98SE       = 0x0008,
    OsTypeWinMe         = 0x0010,
    OsTypeWinNT4        = 0x0020,
    OsTypeWin2000       = 0x0040,
    OsTypeWinXP         = 0x0080,
    OsTypeWinVista      = 0x0100,
    OsTypeWinServer2003 = 0x0200,
    OsTypeWinServer2008 = 0x0400,
    OsTypeWin7          = 0x0800,
    OsTypeWinServer2012 = 0x1000,
    OsTypeWin8          = 0x2000,
    // 0x4000 is never assigned.
    OsTypeWinNTOther    = 0x8000,
};

extern "C" {

// Reads and classifies the running version, whatever was detected before.
// 0 when a version record was read (even if no bit applies), 1 when the system refused both layouts.
int OsInfoDetect(void);

// Detects first while the flag word is 0; 1 when the flag word shares a bit with mask.
int OsInfoIsType(DWORD mask);

// Each query detects first while the flag word is 0.
DWORD OsInfoGetMajorVersion(void);
DWORD OsInfoGetMinorVersion(void);
DWORD OsInfoGetBuildNumber(void);
DWORD OsInfoGetPlatformId(void);
DWORD OsInfoGetServicePackMajor(void);
DWORD OsInfoGetServicePackMinor(void);
DWORD OsInfoGetSuiteMask(void);      // 0 unless the extended record was read
DWORD OsInfoGetProductType(void);    // 0 unless the extended record was read
int   OsInfoIsNT(void);

}  // extern "C"

// Holding a COsInfo guarantees that detection has been tried. Its queries behave exactly
// like the free functions above, one for one.
class COsInfo {
public:
    COsInfo();
    virtual ~COsInfo();

    DWORD GetMajorVersion() const;
    DWORD GetMinorVersion() const;
    DWORD GetBuildNumber() const;
    DWORD GetPlatformId() const;
    DWORD GetServicePackMajor() const;
    DWORD GetServicePackMinor() const;
    DWORD GetSuiteMask() const;
    DWORD GetProductType() const;
    int   IsNT() const;
};

extern "C" {

// ---------------------------------------------------------------------------------------
// Process, instance, path and service-registration helpers
// ---------------------------------------------------------------------------------------

// 1 when path names an existing file or folder. isFolder (may be null) receives 1 for a
// folder, 0 for a file; it is left alone when the path does not exist.
int IsFileExisting(const char* path, int* isFolder);

// A new mutex of that name, or null when another holder exists or it cannot be made.
// Only the mutex's existence counts; keep the handle open while this process is the instance.
HANDLE CreateSingleInstanceMutex(const char* name);

// Leaves the running executable's folder, without a trailing backslash, in buffer and
// returns its length in bytes. Double-byte characters are stepped over as one unit. When
// the executable's path does not fit the buffer, returns 0 and leaves an empty text.
int GetModuleDirectory(char* buffer, int size);

// 1 when the shell finds a program for the document. defaultFolder may be null.
int HasAssociatedExecutable(const char* file, const char* defaultFolder);

// Asks the shell to open the file with its program; 1 when the shell accepted.
int ShellOpenFile(const char* file);

// Starts program with the command line "program" (plus a blank and arguments when given),
// in currentFolder (null: the caller's), and waits for it to end when wait is non-zero.
// 1 when the program was started.
int RunProcess(const char* program, const char* currentFolder, const char* arguments, int wait);

// 1 when the Tarnwick Service's Parameters key exists and can be opened for reading.
int IsServiceRegistered(void);

// The service's "Version" word (major in bits 16-23, minor 8-15, third 0-7); 0 when none.
DWORD GetServiceVersion(void);

// Copies the service's "InstallPath" into buffer, always NUL-terminated. size goes in as the
// capacity in bytes and comes out as the bytes stored, or the bytes needed (terminator
// included) when the buffer is too small.
int GetServiceInstallPath(BYTE* buffer, DWORD* size);

// 1 when the service control manager reports the named service as running.
int IsServiceRunning(const char* serviceName);

// ---------------------------------------------------------------------------------------
// Security and privilege helpers
// ---------------------------------------------------------------------------------------

// 1 when the Administrators group is among the process token's groups, in any state.
int IsUserAdminMember(void);

// 1 when the caller's token (the thread's when impersonating) passes an access check
// against a descriptor that admits only administrators.
int IsUserAdmin(void);

// Fills descriptor and attributes for named objects shared with the Tarnwick Service:
// LocalSystem and Administrators get all access, interactive users read and write.
// The descriptor must stay in place until the object has been created.
int MakeSharedObjectSecurityAttributes(SECURITY_DESCRIPTOR* descriptor, SECURITY_ATTRIBUTES* attributes);

// The SID of an account. sidSize goes in as the buffer's capacity and comes out as the
// SID's length, or the length needed when the buffer is too small.
int GetAccountSid(const char* accountName, PSID sid, DWORD* sidSize);

// The SID of the user in whose context the calling thread runs (looked up by bare name).
int GetCurrentUserSid(PSID sid, DWORD* sidSize);

// Applies a caller-built privilege list to the process token. Non-zero when the system
// accepted the change, which does not mean that every privilege was changed.
int AdjustProcessPrivileges(TOKEN_PRIVILEGES* privileges);

// 1 when the named privilege is enabled in the process token.
int IsPrivilegeEnabled(const char* privilegeName);

// Enables (enable non-zero) or disables the named privilege in the process token.
int SetProcessPrivilege(const char* privilegeName, int enable);

}  // extern "C"
