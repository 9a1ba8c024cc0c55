// Process, instance, path and service-registration helpers. No shared state; every handle
// and key is released before returning.
#include <cstring>

#include "dbcs.h"
#include "exact_ansi.h"
#include "process_helpers_detail.h"
#include "support.h"
#include "unique.h"

namespace tarnwick {
namespace process {

const char kServiceParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";

namespace {

constexpr char kVersionValue[] = "Version";
constexpr char kInstallPathValue[] = "InstallPath";
constexpr DWORD kWidePathUnits = 32768;   // the longest path the system handles, and its NUL

bool IsAnsiLeadByte(unsigned char b) { return IsDBCSLeadByte(b) != FALSE; }

// X:\ and what follows, X a letter.
bool IsDrivePath(const wchar_t* path, int n)
{
    return n >= 3 && static_cast<unsigned>((path[0] | 0x20) - L'a') < 26u && path[1] == L':' && path[2] == L'\\';
}

// True when the part (units [0, n)), up to its first dot and without the blanks before that,
// is a name the plain form of a path takes for a device: CON, PRN, AUX, NUL, COM0-COM9 and
// LPT0-LPT9 (also with a superscript 1, 2 or 3), CONIN$, CONOUT$; in any case.
bool IsDeviceName(const wchar_t* part, int n)
{
    int base = 0;
    while (base < n && part[base] != L'.')
        ++base;
    while (base > 0 && part[base - 1] == L' ')
        --base;
    char name[8];   // the base in upper case, a superscript digit as 1
    if (base > 7)
        return false;
    for (int i = 0; i < base; ++i) {
        wchar_t c = part[i];
        if (c >= L'a' && c <= L'z')
            c -= L'a' - L'A';
        else if (c == 0xB9 || c == 0xB2 || c == 0xB3)
            c = L'1';
        else if (c > 0x7F)
            return false;
        name[i] = static_cast<char>(c);
    }
    name[base] = '\0';
    const char* names = "CON\0PRN\0AUX\0NUL\0CONIN$\0CONOUT$\0";
    if (base == 4 && name[3] >= '0' && name[3] <= '9') {
        name[3] = '\0';
        names = "COM\0LPT\0";
    }
    for (; *names != '\0'; names += std::strlen(names) + 1)
        if (std::strcmp(name, names) == 0)
            return true;
    return false;
}

// True when the parts of path (units [0, n), after its \\?\ or \\.\ prefix and its X:\ or
// UNC\) read the same in the plain form, which drops a part's trailing dots and blanks, takes
// . and .. as steps, / as a separator, : as a stream, and device names as devices.
bool ReadsTheSameUnprefixed(const wchar_t* path, int n)
{
    int from = 0;
    for (int i = 0; i <= n; ++i) {
        if (i < n && path[i] != L'\\') {
            if (path[i] == L'/' || path[i] == L':')
                return false;
            continue;
        }
        if (i == from || path[i - 1] == L'.' || path[i - 1] == L' ' || IsDeviceName(path + from, i - from))
            return false;   // an empty part, a trailing dot or blank (also . and ..), a device
        from = i + 1;
    }
    return true;
}

LONG OpenParametersKey(UniqueKey& key)
{
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersKey, 0, KEY_READ, key.put());
}

// Size of the stored InstallPath as a terminated text; reads the bytes to see whether the
// installer stored the terminator. 0 when the value cannot be read.
DWORD InstallPathSizeNeeded(HKEY key)
{
    for (int attempt = 0; attempt < 3; ++attempt) {   // the value may change between the reads
        DWORD size = 0;
        if (RegQueryValueExA(key, kInstallPathValue, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return 0;
        if (size == 0)
            return 1;
        UniqueLocal block(LocalAlloc(LMEM_FIXED, size));
        if (!block)
            return 0;
        BYTE* data = static_cast<BYTE*>(block.get());
        DWORD got = size;
        const LONG rc = RegQueryValueExA(key, kInstallPathValue, nullptr, nullptr, data, &got);
        if (rc == ERROR_SUCCESS)
            return SizeWithTerminator(data, got);
        if (rc != ERROR_MORE_DATA)
            return 0;
    }
    return 0;
}

}  // namespace

size_t BuildRunCommandLine(const char* program, const char* arguments, char* line, size_t capacity)
{
    const size_t programLength = std::strlen(program);
    const size_t argumentsLength = arguments != nullptr ? std::strlen(arguments) : 0;
    const size_t length = programLength + 2 + (arguments != nullptr ? 1 + argumentsLength : 0);
    if (line == nullptr || capacity <= length)
        return length;

    char* out = line;
    *out++ = '"';
    std::memcpy(out, program, programLength);
    out += programLength;
    *out++ = '"';
    if (arguments != nullptr) {
        *out++ = ' ';
        std::memcpy(out, arguments, argumentsLength);
        out += argumentsLength;
    }
    *out = '\0';
    return length;
}

size_t FindLastSeparator(const char* text, bool (*isLeadByte)(unsigned char))
{
    return FindLastOf(text, "\\", isLeadByte);
}

wchar_t* AbsoluteModulePath(wchar_t* path, int* length)
{
    if (path == nullptr || length == nullptr)
        return nullptr;
    int n = *length;
    wchar_t* start = path;
    bool unc = n > 0 && path[0] == L'\\';   // \\server\share, its first unit still to be a backslash
    const bool prefixed =
        n >= 4 && unc && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\';
    if (prefixed) {
        // Windows reports a program started as \\?\X:\..., \\?\UNC\... or \\.\UNC\... with
        // that prefix: the folder of its plain form, when every part reads the same there.
        start += 4;
        n -= 4;
        unc = path[2] == L'.' || !IsDrivePath(start, n);
        if (unc) {
            if (n < 4 || (start[0] | 0x20) != L'u' || (start[1] | 0x20) != L'n' || (start[2] | 0x20) != L'c' ||
                start[3] != L'\\')
                return nullptr;
            start += 2;
            n -= 2;
        }
    } else if (n >= 3 && path[0] == L'U' && path[1] == L'N' && path[2] == L'C') {
        // Wine names a program started from a share UNC\server\share\...: the same share with
        // "\\" in place of "UNC". Taken as it stands, it is relative to the current folder.
        start += 2;
        n -= 2;
        unc = true;
    }
    if (!unc && !IsDrivePath(start, n))
        return nullptr;   // relative or drive-relative
    if (unc) {
        // \\server\share: a name of each, the server neither "?" nor "." (those open the
        // system's device namespaces \\?\ and \\.\). Anything else is root-relative.
        if (n < 5 || start[1] != L'\\')
            return nullptr;
        int end = 2;
        while (end < n && start[end] != L'\\')
            ++end;
        if (end == 2 || (end == 3 && (start[2] == L'?' || start[2] == L'.')) || end + 1 >= n ||
            start[end + 1] == L'\\')
            return nullptr;
    }
    const int parts = unc ? 2 : 3;   // after \\ or X:\ .
    if (prefixed && !ReadsTheSameUnprefixed(start + parts, n - parts))
        return nullptr;
    start[0] = unc ? L'\\' : start[0];
    *length = n;
    return start;
}

int ExactModuleFolder(const wchar_t* path, int length, UINT codePage, bool (*isLeadByte)(unsigned char),
                      char* buffer, int size)
{
    buffer[0] = '\0';
    // The length of the exact form decides the fit: the ANSI call cuts a path inside a
    // double-byte character one byte short of the buffer, with no error.
    const int bytes = ExactAnsiBytes(codePage, path, length);
    if (bytes <= 0 || bytes >= size)
        return 0;
    if (WideCharToMultiByte(codePage, ExactAnsiFlags(codePage), path, length, buffer, bytes, nullptr, nullptr) !=
        bytes) {
        buffer[0] = '\0';
        return 0;
    }
    buffer[bytes] = '\0';

    const size_t cut = FindLastSeparator(buffer, isLeadByte);
    if (cut != kNotFound)
        buffer[cut] = '\0';
    return static_cast<int>(std::strlen(buffer));
}

DWORD SizeWithTerminator(const BYTE* data, DWORD size)
{
    return size > 0 && data[size - 1] == '\0' ? size : size + 1;
}

}  // namespace process
}  // namespace tarnwick

using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
using tarnwick::UniqueLocal;
using namespace tarnwick::process;

extern "C" {

HANDLE CreateSingleInstanceMutex(const char* name)
{
    // Without a name the mutex would be private to this call and guard nothing.
    if (name == nullptr || name[0] == '\0')
        return nullptr;

    UniqueHandle existing(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name));
    if (existing)
        return nullptr;

    UniqueHandle mutex(CreateMutexA(nullptr, FALSE, name));
    if (!mutex)
        return nullptr;
    // Another process created it between our open and our create: it is the instance.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return nullptr;
    return mutex.release();
}

int GetModuleDirectory(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    buffer[0] = '\0';
    // The wide path is the file's own name. The ANSI one may be a best-fit look-alike of it
    // (a full-width backslash becomes a real one) or cut without notice.
    UniqueLocal block(LocalAlloc(LMEM_FIXED, kWidePathUnits * sizeof(wchar_t)));
    if (!block)
        return 0;
    wchar_t* path = static_cast<wchar_t*>(block.get());
    const DWORD units = GetModuleFileNameW(GetModuleHandleA(nullptr), path, kWidePathUnits);
    if (units == 0 || units >= kWidePathUnits)
        return 0;
    // Only a drive or a network path names the folder; a relative one would name a folder
    // below whatever the current folder is.
    int length = static_cast<int>(units);
    const wchar_t* absolute = AbsoluteModulePath(path, &length);
    if (absolute == nullptr)
        return 0;
    return ExactModuleFolder(absolute, length, GetACP(), &IsAnsiLeadByte, buffer, size);
}

int RunProcess(const char* program, const char* currentFolder, const char* arguments, int wait)
{
    if (program == nullptr)
        return 0;
    // CreateProcessA wants a writable command line; the library keeps no buffer of its own.
    const size_t length = BuildRunCommandLine(program, arguments, nullptr, 0);
    UniqueLocal lineBlock(LocalAlloc(LMEM_FIXED, length + 1));
    if (!lineBlock)
        return 0;
    char* commandLine = static_cast<char*>(lineBlock.get());
    BuildRunCommandLine(program, arguments, commandLine, length + 1);

    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    // The program path is the application name, so nothing is searched along PATH; the
    // command line must be writable for CreateProcessA.
    if (!CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, currentFolder, &startup,
                        &started))
        return 0;
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);

    if (wait != 0)
        WaitForSingleObject(process.get(), INFINITE);
    return 1;
}

int IsServiceRegistered(void)
{
    UniqueKey key;
    return OpenParametersKey(key) == ERROR_SUCCESS ? 1 : 0;
}

DWORD GetServiceVersion(void)
{
    UniqueKey key;
    if (OpenParametersKey(key) != ERROR_SUCCESS)
        return 0;

    DWORD version = 0;
    DWORD size = sizeof(version);
    // Any type is taken; a shorter value fills only the low-order bytes.
    if (RegQueryValueExA(key.get(), kVersionValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&version), &size) !=
        ERROR_SUCCESS)
        return 0;   // missing, or longer than four bytes
    return version;
}

int GetServiceInstallPath(BYTE* buffer, DWORD* size)
{
    if (size == nullptr)
        return 0;
    UniqueKey key;
    if (OpenParametersKey(key) != ERROR_SUCCESS)
        return 0;

    const DWORD capacity = buffer != nullptr ? *size : 0;
    if (capacity > 0) {
        DWORD stored = capacity;
        const LONG rc = RegQueryValueExA(key.get(), kInstallPathValue, nullptr, nullptr, buffer, &stored);
        if (rc == ERROR_SUCCESS) {
            const DWORD needed = SizeWithTerminator(buffer, stored);
            if (needed <= capacity) {
                buffer[needed - 1] = '\0';
                *size = needed;
                return 1;
            }
            // Exactly full without a terminator: no room to add one.
        } else if (rc != ERROR_MORE_DATA) {
            return 0;   // no such value
        }
        buffer[0] = '\0';   // never leave an unterminated or partial text behind
    }

    const DWORD needed = InstallPathSizeNeeded(key.get());
    if (needed != 0)
        *size = needed;
    return 0;
}

}  // extern "C"
