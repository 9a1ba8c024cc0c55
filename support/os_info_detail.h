// Internals of the OS identification, open to its tests: the pure classifier, the two
// reading steps, and the seam through which the version record is read.
#pragma once

#include <windows.h>

namespace tarnwick {
namespace osinfo {

// What a version record says, with nothing read from the system.
struct Classification {
    bool assignsFlag;     // false: the flag word keeps whatever it held (unknown platform id)
    DWORD flag;           // one OS flag bit, or 0 when no rule applies
    DWORD buildNumber;    // low 16 bits on the 9x platform, the whole dwBuildNumber elsewhere
    DWORD servicePackMajor;
    DWORD servicePackMinor;
};

Classification ClassifyVersion(const OSVERSIONINFOEXA& version, bool extended);

// The NT table alone.
DWORD ClassifyNt(DWORD major, DWORD minor, BYTE productType);

// The platform's GetVersionExA, replaceable by tests that need a given record or a refusal.
using GetVersionExFunction = BOOL(WINAPI*)(OSVERSIONINFOA*);
extern GetVersionExFunction g_getVersionEx;

// Back to the all-zero state of a freshly loaded process, for tests.
void ResetState();

}  // namespace osinfo
}  // namespace tarnwick

// Fills record (156 bytes first, then the plain 148-byte layout) and extended (1 when the
// 156-byte layout was accepted). 0 when a reading succeeded, 1 when both were refused.
int OsInfoQueryVersion(OSVERSIONINFOEXA* record, int* extended);

// 1 to 9 for exactly "Service Pack 1" to "Service Pack 9"; 0 for anything else.
DWORD OsInfoParseServicePack(const char* text);
