// The Tarnwick support library: OS identification, process, instance, path and
// service-registration helpers, and security and privilege helpers.
// Texts are NUL-terminated strings in the system's ANSI code page. Results are int 1 for
// success and 0 for failure unless a function says otherwise; nothing shows a message or throws.
// Usable from C (C99) and C++; the library needs nothing at run time beyond system DLLs.
// Link: advapi32 (and shell32 for the two shell functions).
#pragma once

#include <windows.h>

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

// The detected version is process-wide state without a lock: let one thread finish a first
// detection before others query.

// Reads the running version with GetVersionExA (extended record first, then the plain one)
// and sets the flag word, whatever was detected before. Returns 0 when a record was read, even
// if no bit applies to it (the flag word then keeps its value); 1 when the system refused both
// layouts, leaving the flag word and every query at 0.
int OsInfoDetect(void);

// Detects first while the flag word is 0. mask: OsType* bits, or-ed. Returns 1 when the flag
// word shares a bit with mask, else 0 (also when detection failed or identified nothing).
int OsInfoIsType(DWORD mask);

// Queries of the detected version; each detects first while the flag word is 0 and returns 0
// when nothing could be read.
DWORD OsInfoGetMajorVersion(void);       // dwMajorVersion
DWORD OsInfoGetMinorVersion(void);       // dwMinorVersion
DWORD OsInfoGetBuildNumber(void);        // the build; only its low 16 bits on Windows 9x
DWORD OsInfoGetPlatformId(void);         // dwPlatformId (VER_PLATFORM_*)
DWORD OsInfoGetServicePackMajor(void);   // NT only, else 0; from the text "Service Pack N"
                                         // when only the plain record was read
DWORD OsInfoGetServicePackMinor(void);   // NT with the extended record only, else 0
DWORD OsInfoGetSuiteMask(void);          // 0 unless the extended record was read
DWORD OsInfoGetProductType(void);        // 0 unless the extended record was read
int   OsInfoIsNT(void);                  // 1 on VER_PLATFORM_WIN32_NT, else 0

#ifdef __cplusplus
}  // extern "C"

// C++ only. Holding a COsInfo guarantees that detection has been tried. Its queries behave
// exactly like the free functions above, one for one.
class COsInfo {
public:
    COsInfo();            // detects while the flag word is 0
    virtual ~COsInfo();   // does nothing else

    // Objects on the heap come from the process heap, so that the library's deleting
    // destructor needs no C++ runtime; null when the heap is exhausted.
    static void* operator new(size_t size) noexcept { return HeapAlloc(GetProcessHeap(), 0, size); }
    static void operator delete(void* block) noexcept
    {
        if (block)
            HeapFree(GetProcessHeap(), 0, block);
    }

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
#endif

// ---------------------------------------------------------------------------------------
// Process, instance, path and service-registration helpers
// ---------------------------------------------------------------------------------------

// None of these keeps state; any thread may call them.

// Tests whether path names an existing file or folder. isFolder (may be null) receives 1 for
// a folder, 0 for a file. Returns 1 when it exists; 0 when it does not or cannot be queried,
// leaving isFolder alone.
int IsFileExisting(const char* path, int* isFolder);

// Makes the named mutex that marks this process as the one running instance (the name is used
// as given: without "Global\" it is per logon). Returns the new handle, which the caller keeps
// open while it is the instance and then closes; null when another holder exists, also one
// whose mutex cannot be opened, or when it cannot be made. The mutex is never owned or waited on.
HANDLE CreateSingleInstanceMutex(const char* name);

// Leaves the running executable's folder, without a trailing backslash, in buffer (size bytes,
// always NUL-terminated; a path that does not fit is cut first). Double-byte characters are
// stepped over as one unit. Returns the text's length in bytes; 0 when the path is unknown.
int GetModuleDirectory(char* buffer, int size);

// Asks the shell (FindExecutableA) whether a program opens the document file; defaultFolder
// may be null. Returns 1 when one is found, else 0. Needs shell32.
int HasAssociatedExecutable(const char* file, const char* defaultFolder);

// Asks the shell to open file with its program ("open", shown normally). Returns 1 when the
// shell accepted the request, else 0. Needs shell32.
int ShellOpenFile(const char* file);

// Starts program (a full path; no search) with the command line "program", plus a blank and
// arguments when arguments is not null, in currentFolder (null: the caller's), and waits
// without a time-out for it to end when wait is non-zero. Returns 1 when the program was
// started, 0 when it could not be (nothing is waited for then). Exit codes are not read.
int RunProcess(const char* program, const char* currentFolder, const char* arguments, int wait);

// Returns 1 when the Tarnwick Service's Parameters key exists and can be opened for reading,
// else 0.
int IsServiceRegistered(void);

// Returns the service's "Version" word (major in bits 16-23, minor 8-15, third 0-7); 0 when
// the key or the value is missing or the value is longer than four bytes.
DWORD GetServiceVersion(void);

// Copies the service's "InstallPath" into buffer, always NUL-terminated. size goes in as the
// capacity in bytes and comes out as the bytes stored, or the bytes needed (terminator
// included) when the buffer is too small. Returns 1 when copied; 0 when the key or value is
// missing (buffer and size untouched) or the buffer is too small.
int GetServiceInstallPath(BYTE* buffer, DWORD* size);

// Returns 1 when the service control manager reports the named service as running; 0 when it
// is in any other state, does not exist or cannot be queried.
int IsServiceRunning(const char* serviceName);

// ---------------------------------------------------------------------------------------
// Security and privilege helpers
// ---------------------------------------------------------------------------------------

// Every failure of a platform call gives 0 after everything acquired has been released; the
// administrator tests answer 0 whenever they cannot decide.

// Returns 1 when the Administrators group is among the process token's groups, in any state
// (also deny-only under UAC), else 0.
int IsUserAdminMember(void);

// Returns 1 when the caller's token (the thread's when impersonating) passes an access check
// against a descriptor that admits only administrators, else 0.
int IsUserAdmin(void);

// Fills the caller's descriptor and attributes for named objects shared with the Tarnwick
// Service: LocalSystem and Administrators get all access, interactive users read and write.
// The descriptor must stay in place until the object has been created; nothing is to be
// freed afterwards. Returns 1 when both are ready; 0 with attributes unwritten on failure.
int MakeSharedObjectSecurityAttributes(SECURITY_DESCRIPTOR* descriptor, SECURITY_ATTRIBUTES* attributes);

// Looks up the SID of accountName into sid. sidSize goes in as the buffer's capacity in bytes
// and comes out as the SID's length, or the length needed when the buffer is too small.
// Returns 1 when sid holds a valid SID; 0 for an unknown account or a too small buffer.
int GetAccountSid(const char* accountName, PSID sid, DWORD* sidSize);

// As GetAccountSid for the user in whose context the calling thread runs (looked up by the
// bare name GetUserNameA gives). Returns 1 on success, else 0.
int GetCurrentUserSid(PSID sid, DWORD* sidSize);

// Applies a caller-built privilege list to the process token. Returns non-zero when the
// system accepted the change, which does not mean that every privilege was changed (a token
// without the privilege is accepted too); 0 when the token cannot be opened or adjusted.
int AdjustProcessPrivileges(TOKEN_PRIVILEGES* privileges);

// Returns 1 when the named privilege (e.g. SE_SHUTDOWN_NAME) is enabled in the process token;
// 0 when it is disabled, not held or unknown.
int IsPrivilegeEnabled(const char* privilegeName);

// Enables (enable non-zero) or disables the named privilege in the process token. Returns the
// result of AdjustProcessPrivileges; 0 for an unknown name (the token is then not touched).
int SetProcessPrivilege(const char* privilegeName, int enable);

#ifdef __cplusplus
}  // extern "C"
#endif
