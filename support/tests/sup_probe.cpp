// A child program for the support library's tests. It reports, in a file named on its
// command line, what the library answers inside a process of its own:
//   sup_probe os <out>                  the OS flag word and what GetVersionExA reports
//   sup_probe dir <out> [size]          GetModuleDirectory with a buffer of that size
//   sup_probe mutex <name> <ready> <start> <decided> <release>
//       takes part in a race for the single-instance mutex: signals the ready semaphore,
//       waits for the start event, tries, signals the decided semaphore, and as the winner
//       holds the mutex until the release event. Exit code 1: won, 0: lost, 2: trouble.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;

bool WriteReport(const char* path, const std::string& text)
{
    UniqueFile f(CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f)
        return false;
    DWORD written = 0;
    return WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

std::string Hex(const char* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

int ReportOs(const char* out)
{
    // The flag word is not readable directly: test every bit (the first test detects).
    DWORD bit = 0;
    for (DWORD b = 1; b != 0; b <<= 1) {
        if (OsInfoIsType(b))
            bit |= b;
    }
    OSVERSIONINFOEXA raw = {};
    raw.dwOSVersionInfoSize = sizeof(raw);
    BOOL extended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&raw));
    if (!extended) {
        raw.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&raw));
    }
    char text[512];
    std::snprintf(text, sizeof(text),
                  "flag=%lx major=%lu minor=%lu build=%lu platform=%lu product=%lu sp=%lu "
                  "raw_major=%lu raw_minor=%lu raw_build=%lu raw_platform=%lu raw_product=%u raw_extended=%d\r\n",
                  bit, OsInfoGetMajorVersion(), OsInfoGetMinorVersion(), OsInfoGetBuildNumber(),
                  OsInfoGetPlatformId(), OsInfoGetProductType(), OsInfoGetServicePackMajor(), raw.dwMajorVersion,
                  raw.dwMinorVersion, raw.dwBuildNumber, raw.dwPlatformId, raw.wProductType, extended ? 1 : 0);
    return WriteReport(out, text) ? 0 : 2;
}

int ReportDirectory(const char* out, int size)
{
    // Guard bytes on both sides show any write outside the buffer.
    constexpr int kGuard = 64;
    constexpr char kGuardByte = static_cast<char>(0xEE);
    std::string area(static_cast<size_t>(size) + 2 * kGuard, kGuardByte);
    char* buffer = &area[kGuard];
    const int length = GetModuleDirectory(buffer, size);
    bool guardsIntact = true;
    for (int i = 0; i < kGuard; ++i)
        guardsIntact = guardsIntact && area[i] == kGuardByte && area[kGuard + size + i] == kGuardByte;
    const bool terminated = size > 0 && length < size && buffer[length] == '\0' &&
                            std::strlen(buffer) == static_cast<size_t>(length);
    char head[128];
    std::snprintf(head, sizeof(head), "len=%d guards=%d terminated=%d acp=%u text=", length, guardsIntact ? 1 : 0,
                  terminated ? 1 : 0, GetACP());
    return WriteReport(out, head + Hex(buffer, length > 0 && length < size ? length : 0) + "\r\n") ? 0 : 2;
}

int Race(char** argv)
{
    UniqueHandle ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[3]));
    UniqueHandle start(OpenEventA(SYNCHRONIZE, FALSE, argv[4]));
    UniqueHandle decided(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, argv[5]));
    UniqueHandle release(OpenEventA(SYNCHRONIZE, FALSE, argv[6]));
    if (!ready || !start || !decided || !release)
        return 2;
    ReleaseSemaphore(ready.get(), 1, nullptr);
    if (WaitForSingleObject(start.get(), 30000) != WAIT_OBJECT_0)
        return 2;
    UniqueHandle mine(CreateSingleInstanceMutex(argv[2]));
    ReleaseSemaphore(decided.get(), 1, nullptr);
    if (!mine)
        return 0;
    WaitForSingleObject(release.get(), 30000);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "os") == 0)
        return ReportOs(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "dir") == 0)
        return ReportDirectory(argv[2], argc >= 4 ? std::atoi(argv[3]) : MAX_PATH);
    if (argc >= 7 && std::strcmp(argv[1], "mutex") == 0)
        return Race(argv);
    return 2;
}
