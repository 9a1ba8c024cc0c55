// OS identification: reads the version record once and keeps its classification for the
// life of the process. A detection works on a record of its own and publishes it finished;
// first queries from several threads wait for one detection instead of each clearing the
// shared record.
#include <cstring>

#include "once.h"
#include "os_info_detail.h"
#include "support.h"

namespace tarnwick {
namespace osinfo {

namespace {

constexpr DWORD kExtendedRecordSize = sizeof(OSVERSIONINFOEXA);   // 156
constexpr DWORD kPlainRecordSize = sizeof(OSVERSIONINFOA);        // 148
static_assert(kExtendedRecordSize == 156 && kPlainRecordSize == 148, "version record layouts");

// Windows 98 Second Edition: version 4.10, build 2222.
constexpr DWORD kWin98SecondEditionBuild = 0x040A08AE;

// The 9x platform repeats its version in the high word of dwBuildNumber, the minor in its low byte.
constexpr BYTE kMinorWin95 = 0;
constexpr BYTE kMinorWin95Osr2 = 3;
constexpr BYTE kMinorWin98 = 10;
constexpr BYTE kMinorWinMe = 90;

const char* const kServicePackNames[] = {
    "Service Pack 1", "Service Pack 2", "Service Pack 3", "Service Pack 4", "Service Pack 5",
    "Service Pack 6", "Service Pack 7", "Service Pack 8", "Service Pack 9", nullptr,
};

struct State {
    OSVERSIONINFOEXA record;
    int extended;
    DWORD flag;
    DWORD buildNumber;
    DWORD servicePackMajor;
    DWORD servicePackMinor;
};

State g_state;   // zero at load: not identified

// Held while a detection runs; built once a detection assigned a bit, so that a reading that
// identified nothing is read again by the next query.
volatile LONG g_detection = kOnceNotBuilt;

// The flag word with a full barrier: whoever sees a bit sees the record published with it.
DWORD PublishedFlag()
{
    return static_cast<DWORD>(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&g_state.flag), 0, 0));
}

bool IsServerProduct(BYTE productType)
{
    return productType == VER_NT_SERVER || productType == VER_NT_DOMAIN_CONTROLLER;
}

DWORD ClassifyWindows9x(DWORD buildNumber)
{
    switch (static_cast<BYTE>(buildNumber >> 16)) {
    case kMinorWin95:
    case kMinorWin95Osr2:
        return OsTypeWin95;
    case kMinorWin98:
        return buildNumber < kWin98SecondEditionBuild ? OsTypeWin98 : OsTypeWin98SE;
    case kMinorWinMe:
        return OsTypeWinMe;
    default:
        return 0;
    }
}

// Reads and classifies into `fresh` (which starts as a copy of the published state, since a
// reading that assigns no bit keeps the flag word). 0 when a record was read, 1 when refused.
int DetectInto(State& fresh)
{
    fresh.buildNumber = 0;
    fresh.servicePackMajor = 0;
    fresh.servicePackMinor = 0;
    if (OsInfoQueryVersion(&fresh.record, &fresh.extended) != 0) {
        // Whatever a refusing call left behind is not a version: every query answers 0.
        std::memset(&fresh.record, 0, sizeof(fresh.record));
        fresh.record.dwOSVersionInfoSize = kPlainRecordSize;
        fresh.flag = 0;
        return 1;
    }
    const Classification c = ClassifyVersion(fresh.record, fresh.extended != 0);
    if (c.assignsFlag)
        fresh.flag = c.flag;
    fresh.buildNumber = c.buildNumber;
    fresh.servicePackMajor = c.servicePackMajor;
    fresh.servicePackMinor = c.servicePackMinor;
    return 0;
}

// Detects and publishes; the caller holds the detection turn. The flag word goes last, so a
// reader that sees a bit sees the finished record with it.
int DetectAndPublish()
{
    State fresh = g_state;
    const int result = DetectInto(fresh);
    const DWORD flag = fresh.flag;
    fresh.flag = PublishedFlag();
    g_state = fresh;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_state.flag), static_cast<LONG>(flag));
    return result;
}

// A detection under the word; `result`, when given, receives DetectAndPublish's result.
bool Detect(void* result)
{
    const int read = DetectAndPublish();
    if (result != nullptr)
        *static_cast<int*>(result) = read;
    return PublishedFlag() != 0;
}

void EnsureDetected()
{
    if (PublishedFlag() != 0)
        return;
    BuildOnce(&g_detection, &Detect, nullptr);   // first queries wait for one detection
}

}  // namespace

DWORD ClassifyNt(DWORD major, DWORD minor, BYTE productType)
{
    if (major == 4)
        return OsTypeWinNT4;
    if (major == 5) {
        if (minor == 0)
            return OsTypeWin2000;
        if (minor == 1)
            return OsTypeWinXP;
        if (minor == 2) {
            if (IsServerProduct(productType))
                return OsTypeWinServer2003;
            if (productType == VER_NT_WORKSTATION)   // the 64-bit edition of XP
                return OsTypeWinXP;
        }
        return OsTypeWinNTOther;
    }
    if (major == 6 && minor <= 2) {
        static const DWORD kWorkstation[] = {OsTypeWinVista, OsTypeWin7, OsTypeWin8};
        static const DWORD kServer[] = {OsTypeWinServer2008, OsTypeWinServer2008, OsTypeWinServer2012};
        if (IsServerProduct(productType))
            return kServer[minor];
        if (productType == VER_NT_WORKSTATION)
            return kWorkstation[minor];
        return OsTypeWinNTOther;
    }
    // 6.3 and later (8.1, 10, 11 and their servers) and every other major version are NT
    // systems too new or too old to name; they count as identified so callers can accept them.
    return OsTypeWinNTOther;
}

Classification ClassifyVersion(const OSVERSIONINFOEXA& version, bool extended)
{
    Classification c = {};
    c.buildNumber = version.dwBuildNumber;
    switch (version.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        c.assignsFlag = true;
        c.flag = OsTypeWin32s;
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        c.assignsFlag = true;
        c.flag = ClassifyWindows9x(version.dwBuildNumber);
        c.buildNumber = LOWORD(version.dwBuildNumber);
        break;
    case VER_PLATFORM_WIN32_NT:
        c.assignsFlag = true;
        c.flag = ClassifyNt(version.dwMajorVersion, version.dwMinorVersion, version.wProductType);
        if (extended) {
            c.servicePackMajor = version.wServicePackMajor;
            c.servicePackMinor = version.wServicePackMinor;
        } else {
            c.servicePackMajor = OsInfoParseServicePack(version.szCSDVersion);
        }
        break;
    default:
        break;   // an unknown platform: nothing is assigned
    }
    return c;
}

}  // namespace osinfo
}  // namespace tarnwick

using tarnwick::osinfo::g_state;

int OsInfoQueryVersion(OSVERSIONINFOEXA* record, int* extended)
{
    using namespace tarnwick::osinfo;
    std::memset(record, 0, sizeof(*record));
    record->dwOSVersionInfoSize = kExtendedRecordSize;
    if (ReadVersionRecord(reinterpret_cast<OSVERSIONINFOA*>(record))) {
        *extended = 1;
        return 0;
    }
    // Systems before NT 4.0 SP6 and Windows 2000 know only the plain layout.
    *extended = 0;
    record->dwOSVersionInfoSize = kPlainRecordSize;
    return ReadVersionRecord(reinterpret_cast<OSVERSIONINFOA*>(record)) ? 0 : 1;
}

DWORD OsInfoParseServicePack(const char* text)
{
    if (text == nullptr)
        return 0;
    for (DWORD i = 0; tarnwick::osinfo::kServicePackNames[i] != nullptr; ++i) {
        if (std::strcmp(text, tarnwick::osinfo::kServicePackNames[i]) == 0)
            return i + 1;
    }
    return 0;
}

extern "C" {

int OsInfoDetect(void)
{
    int result = 1;
    tarnwick::BuildAgain(&tarnwick::osinfo::g_detection, &tarnwick::osinfo::Detect, &result);
    return result;
}

int OsInfoIsType(DWORD mask)
{
    tarnwick::osinfo::EnsureDetected();
    return (tarnwick::osinfo::PublishedFlag() & mask) != 0 ? 1 : 0;
}

DWORD OsInfoGetMajorVersion(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.record.dwMajorVersion;
}

DWORD OsInfoGetMinorVersion(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.record.dwMinorVersion;
}

DWORD OsInfoGetBuildNumber(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.buildNumber;
}

DWORD OsInfoGetPlatformId(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.record.dwPlatformId;
}

DWORD OsInfoGetServicePackMajor(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.servicePackMajor;
}

DWORD OsInfoGetServicePackMinor(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.servicePackMinor;
}

DWORD OsInfoGetSuiteMask(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.extended ? g_state.record.wSuiteMask : 0;
}

DWORD OsInfoGetProductType(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.extended ? g_state.record.wProductType : 0;
}

int OsInfoIsNT(void)
{
    tarnwick::osinfo::EnsureDetected();
    return g_state.record.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

}  // extern "C"

COsInfo::COsInfo() { tarnwick::osinfo::EnsureDetected(); }

COsInfo::~COsInfo() {}

void* COsInfo::operator new(size_t size) noexcept { return HeapAlloc(GetProcessHeap(), 0, size); }

void COsInfo::operator delete(void* block) noexcept
{
    if (block != nullptr)
        HeapFree(GetProcessHeap(), 0, block);
}

DWORD COsInfo::GetMajorVersion() const { return OsInfoGetMajorVersion(); }
DWORD COsInfo::GetMinorVersion() const { return OsInfoGetMinorVersion(); }
DWORD COsInfo::GetBuildNumber() const { return OsInfoGetBuildNumber(); }
DWORD COsInfo::GetPlatformId() const { return OsInfoGetPlatformId(); }
DWORD COsInfo::GetServicePackMajor() const { return OsInfoGetServicePackMajor(); }
DWORD COsInfo::GetServicePackMinor() const { return OsInfoGetServicePackMinor(); }
DWORD COsInfo::GetSuiteMask() const { return OsInfoGetSuiteMask(); }
DWORD COsInfo::GetProductType() const { return OsInfoGetProductType(); }
int COsInfo::IsNT() const { return OsInfoIsNT(); }
