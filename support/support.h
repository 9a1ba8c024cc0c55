// The Tarnwick support library: OS identification, process, instance, path and
// service-registration helpers, and security and privilege helpers.
// Texts are NUL-terminated strings in the system's ANSI code page. Results are int 1 for
// success and 0 for failure unless a function says otherwise; nothing shows a message or throws.
// Usable from C99 and C++11 or later; the library needs nothing at run time beyond system DLLs.
// Link: advapi32 (and shell32 for the two shell functions).
#pragma once

#include <windows.h>

// Declared not to throw (as C libraries' headers do), so that C++ callers need no unwinding
// code, and with it no C++ runtime, around these calls.
#ifndef TARNWICK_NOTHROW
#if defined(__cplusplus) && defined(__GNUC__)
#define TARNWICK_NOTHROW __attribute__((nothrow))
#else
#define TARNWICK_NOTHROW
#endif
#endif

// ---------------------------------------------------------------------------------------
// OS identification
// ---------------------------------------------------------------------------------------

// Bits of the OS flag word; exactly one is set once a version has been identified.
#ifdef __cplusplus
enum : DWORD {
#else
enum {
#endif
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

#ifdef __cplusplus
extern "C" {
#endif

// The detected version is process-wide state: the first query detects, and queries that
// other threads make meanwhile wait for that detection and see only its finished result.

// Reads the running version with GetVersionExA (extended record first, then the plain one)
// and sets the flag word, whatever was detected before. Returns 0 when a record was read, even
// if no bit applies to it (the flag word then keeps its value); 1 when the system refused both
// layouts, leaving the flag word and every query at 0.
int OsInfoDetect(void) TARNWICK_NOTHROW;

// Detects first while the flag word is 0. mask: OsType* bits, or-ed. Returns 1 when the flag
// word shares a bit with mask, else 0 (also when detection failed or identified nothing).
int OsInfoIsType(DWORD mask) TARNWICK_NOTHROW;

// Queries of the detected version; each detects first while the flag word is 0 and returns 0
// when nothing could be read. The build number keeps only its low 16 bits on Windows 9x. The
// service pack is NT only (minor: with the extended record only; major without it: from the
// text "Service Pack N"). Suite mask and product type are 0 unless the extended record was
// read. OsInfoIsNT: 1 on VER_PLATFORM_WIN32_NT, else 0.
DWORD OsInfoGetMajorVersion(void) TARNWICK_NOTHROW;
DWORD OsInfoGetMinorVersion(void) TARNWICK_NOTHROW;
DWORD OsInfoGetBuildNumber(void) TARNWICK_NOTHROW;
DWORD OsInfoGetPlatformId(void) TARNWICK_NOTHROW;
DWORD OsInfoGetServicePackMajor(void) TARNWICK_NOTHROW;
DWORD OsInfoGetServicePackMinor(void) TARNWICK_NOTHROW;
DWORD OsInfoGetSuiteMask(void) TARNWICK_NOTHROW;
DWORD OsInfoGetProductType(void) TARNWICK_NOTHROW;
int   OsInfoIsNT(void) TARNWICK_NOTHROW;

#ifdef __cplusplus
}  // extern "C"

// C++ only. Holding a COsInfo guarantees that detection has been tried. Its queries behave
// exactly like the free functions above, one for one.
class COsInfo {
public:
    COsInfo() TARNWICK_NOTHROW;         // detects while the flag word is 0
    virtual ~COsInfo() TARNWICK_NOTHROW;// does nothing else

    // Objects on the heap come from the process heap, so that neither the library's deleting
    // destructor nor a caller's new needs the C++ runtime; new gives null when it is exhausted.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    DWORD GetMajorVersion() const TARNWICK_NOTHROW;
    DWORD GetMinorVersion() const TARNWICK_NOTHROW;
    DWORD GetBuildNumber() const TARNWICK_NOTHROW;
    DWORD GetPlatformId() const TARNWICK_NOTHROW;
    DWORD GetServicePackMajor() const TARNWICK_NOTHROW;
    DWORD GetServicePackMinor() const TARNWICK_NOTHROW;
    DWORD GetSuiteMask() const TARNWICK_NOTHROW;
    DWORD GetProductType() const TARNWICK_NOTHROW;
    int   IsNT() const TARNWICK_NOTHROW;
};

extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Process, instance, path and service-registration helpers
// ---------------------------------------------------------------------------------------

// None of these keeps state; any thread may call them.

// Tests whether path names an existing file or folder. isFolder (may be null) receives 1 for
// a folder, 0 for a file. Returns 1 when it exists; 0 when it does not or cannot be queried,
// leaving isFolder alone.
int IsFileExisting(const char* path, int* isFolder) TARNWICK_NOTHROW;

// Makes the named mutex that marks this process as the one running instance (the name is used
// as given: without "Global\" it is per logon). Returns the new handle, which the caller keeps
// open while it is the instance and then closes; null when another holder exists, also one
// whose mutex cannot be opened, or when it cannot be made. The mutex is never owned or waited on.
HANDLE CreateSingleInstanceMutex(const char* name) TARNWICK_NOTHROW;

// Leaves the running executable's folder, without a trailing backslash, in buffer (size bytes,
// always NUL-terminated). Double-byte characters are stepped over as one unit. Returns the
// text's length in bytes; 0, with an empty text, when the path is unknown, does not fit the
// buffer (a cut path would name another folder), has no exact form in the ANSI code page, or
// is neither a drive path (X:\...) nor a UNC path (\\server\share\...): a relative path would
// name a folder below the current one. A path reported as UNC\server\share\... (as Wine does
// for a program started from a share) is taken as \\server\share\....
int GetModuleDirectory(char* buffer, int size) TARNWICK_NOTHROW;

// Asks the shell (FindExecutableA) whether a program opens the document file; defaultFolder
// may be null. Returns 1 when one is found, else 0. Needs shell32.
int HasAssociatedExecutable(const char* file, const char* defaultFolder) TARNWICK_NOTHROW;

// Asks the shell to open file with its program ("open", shown normally). Returns 1 when the
// shell accepted the request, else 0. Needs shell32.
int ShellOpenFile(const char* file) TARNWICK_NOTHROW;

// Starts program (a full path; no search) with the command line "program", plus a blank and
// arguments when arguments is not null, in currentFolder (null: the caller's), and waits
// without a time-out for it to end when wait is non-zero. Returns 1 when the program was
// started, 0 when it could not be (nothing is waited for then). Exit codes are not read.
int RunProcess(const char* program, const char* currentFolder, const char* arguments,
               int wait) TARNWICK_NOTHROW;

// Returns 1 when the Tarnwick Service's Parameters key exists and can be opened for reading,
// else 0.
int IsServiceRegistered(void) TARNWICK_NOTHROW;

// Returns the service's "Version" word (major in bits 16-23, minor 8-15, third 0-7); 0 when
// the key or the value is missing or the value is longer than four bytes.
DWORD GetServiceVersion(void) TARNWICK_NOTHROW;

// Copies the service's "InstallPath" into buffer, always NUL-terminated. size goes in as the
// capacity in bytes and comes out as the bytes stored, or the bytes needed (terminator
// included) when the buffer is too small. Returns 1 when copied; 0 when the key or value is
// missing (buffer and size untouched) or the buffer is too small.
int GetServiceInstallPath(BYTE* buffer, DWORD* size) TARNWICK_NOTHROW;

// Returns 1 when the service control manager reports the named service as running; 0 when it
// is in any other state, does not exist or cannot be queried.
int IsServiceRunning(const char* serviceName) TARNWICK_NOTHROW;

// ---------------------------------------------------------------------------------------
// Security and privilege helpers
// ---------------------------------------------------------------------------------------

// Every failure of a platform call gives 0 after everything acquired has been released; the
// administrator tests answer 0 whenever they cannot decide.

// Returns 1 when the Administrators group is among the process token's groups, in any state
// (also deny-only under UAC), else 0.
int IsUserAdminMember(void) TARNWICK_NOTHROW;

// Returns 1 when the caller's token (the thread's when impersonating) passes an access check
// against a descriptor that admits only administrators, else 0.
int IsUserAdmin(void) TARNWICK_NOTHROW;

// Fills the caller's descriptor and attributes for named objects shared with the Tarnwick
// Service: LocalSystem and Administrators get all access, interactive users read and write.
// The descriptor must stay in place until the object has been created; nothing is to be
// freed afterwards. Returns 1 when both are ready; 0 with attributes unwritten on failure.
int MakeSharedObjectSecurityAttributes(SECURITY_DESCRIPTOR* descriptor,
                                       SECURITY_ATTRIBUTES* attributes) TARNWICK_NOTHROW;

// Looks up the SID of accountName into sid. sidSize goes in as the buffer's capacity in bytes
// and comes out as the SID's length, or the length needed when the buffer is too small.
// Returns 1 when sid holds a valid SID; 0 for an unknown account or a too small buffer.
int GetAccountSid(const char* accountName, PSID sid, DWORD* sidSize) TARNWICK_NOTHROW;

// As GetAccountSid for the user in whose context the calling thread runs (looked up by the
// bare name GetUserNameA gives). Returns 1 on success, else 0.
int GetCurrentUserSid(PSID sid, DWORD* sidSize) TARNWICK_NOTHROW;

// Applies a caller-built privilege list to the process token. Returns non-zero when the
// system accepted the change, which does not mean that every privilege was changed (a token
// without the privilege is accepted too); 0 when the token cannot be opened or adjusted.
int AdjustProcessPrivileges(TOKEN_PRIVILEGES* privileges) TARNWICK_NOTHROW;

// Returns 1 when the named privilege (e.g. SE_SHUTDOWN_NAME) is enabled in the process token;
// 0 when it is disabled, not held or unknown.
int IsPrivilegeEnabled(const char* privilegeName) TARNWICK_NOTHROW;

// Enables (enable non-zero) or disables the named privilege in the process token. Returns the
// result of AdjustProcessPrivileges; 0 for an unknown name (the token is then not touched).
int SetProcessPrivilege(const char* privilegeName, int enable) TARNWICK_NOTHROW;

#ifdef __cplusplus
}  // extern "C"
#endif
