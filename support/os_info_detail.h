// Internals of the OS identification, open to its tests: the pure classifier, the two
// reading steps, and the one platform call that reads the version record.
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

// GetVersionExA, alone in os_version.cpp: a test program that needs a given record or a
// refusal links its own definition in its place.
BOOL ReadVersionRecord(OSVERSIONINFOA* record);

}  // namespace osinfo
}  // namespace tarnwick

// Fills record (156 bytes first, then the plain 148-byte layout) and extended (1 when the
// 156-byte layout was accepted). 0 when a reading succeeded, 1 when both were refused.
int OsInfoQueryVersion(OSVERSIONINFOEXA* record, int* extended);

// 1 to 9 for exactly "Service Pack 1" to "Service Pack 9"; 0 for anything else.
DWORD OsInfoParseServicePack(const char* text);
