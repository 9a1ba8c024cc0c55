// OS identification with a version record of the test's choosing: the classifier's tables, the
// two reading layouts, laziness, and what every entry point answers after each kind of reading.
// The library's reader (os_version.cpp) is replaced at link time by the one below.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "os_info_detail.h"
#include "support.h"

namespace {

using Reader = BOOL(WINAPI*)(OSVERSIONINFOA*);
// The seam's state: whichever function this points to answers the library's next reading. It
// starts at the real GetVersionExA, so a test outside the fixture still sees the actual system.
Reader g_reader = &GetVersionExA;

}  // namespace

// The definition the library links against. It forwards the caller's record untouched, size field
// included, because the size is how a reader tells which layout is being asked for.
BOOL tarnwick::osinfo::ReadVersionRecord(OSVERSIONINFOA* record)
{
    return g_reader(record);
}

namespace {

using tarnwick::osinfo::ClassifyNt;
using tarnwick::osinfo::ClassifyVersion;
using tarnwick::osinfo::Classification;

// Bits 6 to 13 and bit 15. Bit 14 (0x4000) is left out, and MasksThatNeverMatch checks that it
// matches none of the records tried there.
constexpr DWORD kLauncherMask = 0xbfc0;

// A version record as the system would fill it; layouts the "system" refuses are named.
struct FakeSystem {
    // The record's own dwOSVersionInfoSize is not used: the fake readers copy from the second
    // DWORD on.
    OSVERSIONINFOEXA record = {};
    bool acceptsExtended = true;
    bool acceptsPlain = true;
    bool scribblesOnRefusal = false;   // a refusing call that still wrote into the record
    // Counts refused calls as well, so a fallback from the extended to the plain layout costs two.
    int calls = 0;
    DWORD sizesSeen[8] = {};
};

FakeSystem g_fake;

// Behaves like GetVersionExA as far as the library can tell: the size picks the layout, a refused
// size gives FALSE, and an accepted one fills the record. The flags in g_fake choose which layouts
// are refused.
BOOL WINAPI FakeGetVersionEx(OSVERSIONINFOA* info)
{
    const DWORD size = info->dwOSVersionInfoSize;
    // Only the first eight sizes are kept, but the count goes on, so a test with many readings
    // cannot write past the array.
    if (g_fake.calls < 8)
        g_fake.sizesSeen[g_fake.calls] = size;
    ++g_fake.calls;
    // A size that matches neither structure is refused too, whatever the flags say.
    const bool accepted = (size == sizeof(OSVERSIONINFOEXA) && g_fake.acceptsExtended) ||
                          (size == sizeof(OSVERSIONINFOA) && g_fake.acceptsPlain);
    if (!accepted) {
        // Fills the 144 bytes after the size field, which fit in both layouts. A library that
        // trusted the record after FALSE would then report 0x5A5A5A5A as its major version.
        if (g_fake.scribblesOnRefusal)
            std::memset(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), 0x5A, sizeof(OSVERSIONINFOA) - sizeof(DWORD));
        return FALSE;
    }
    // The size field is skipped so the caller's value survives. An extended request gets 152 bytes
    // and a plain one 144, which leaves the caller's bytes beyond the plain layout as they were.
    std::memcpy(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), reinterpret_cast<const BYTE*>(&g_fake.record) + sizeof(DWORD),
                size - sizeof(DWORD));
    return TRUE;
}

BOOL WINAPI RefuseEveryLayout(OSVERSIONINFOA*)
{
    return FALSE;
}

// Back to what a freshly loaded process shows, through the public calls: a detection that the
// system refuses leaves every query at 0 and the next query reading again.
void ForgetDetection()
{
    // The current reader is saved rather than assumed, so this works with the fake, the slow or
    // the real reader installed.
    const Reader kept = g_reader;
    g_reader = &RefuseEveryLayout;
    // The refusal comes from RefuseEveryLayout and not from the fake, so g_fake.calls does not
    // move and tests can count from where they were.
    OsInfoDetect();
    g_reader = kept;
}

// Gives each test a fresh fake system and an unidentified library. Both are process-wide state, so
// without the reset a bit detected in one test would keep the next from reading at all.
class OsInfoRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Restores both layouts to accepted and the call count to 0, which the exact counts in the
        // tests rely on.
        g_fake = FakeSystem();
        g_reader = &FakeGetVersionEx;
        ForgetDetection();
    }
    void TearDown() override
    {
        // Puts the real reader back, since OsInfoReal runs outside this fixture and needs the true
        // system's answer.
        g_reader = &GetVersionExA;
        ForgetDetection();
    }

    // Changes only what the system would say next. It does not make the library read again, so a
    // test that has already identified a system must call OsInfoDetect or ForgetDetection to see
    // the new record.
    static void SetRecord(DWORD platform, DWORD major, DWORD minor, DWORD build, BYTE product = 0,
                          const char* csd = "", WORD spMajor = 0, WORD spMinor = 0, WORD suite = 0)
    {
        OSVERSIONINFOEXA& r = g_fake.record;
        // Starts from zeros so that no field of an earlier record survives, such as a service pack
        // when a test sets a second record.
        r = OSVERSIONINFOEXA();
        r.dwPlatformId = platform;
        r.dwMajorVersion = major;
        r.dwMinorVersion = minor;
        r.dwBuildNumber = build;
        r.wProductType = product;
        // lstrcpynA cuts the text to the buffer and keeps room for the terminator.
        lstrcpynA(r.szCSDVersion, csd, sizeof(r.szCSDVersion));
        r.wServicePackMajor = spMajor;
        r.wServicePackMinor = spMinor;
        r.wSuiteMask = suite;
    }
};

// Builds a record for handing straight to the classifier, without the reader. The service pack
// fields stay 0 unless the test sets them afterwards.
OSVERSIONINFOEXA Record(DWORD platform, DWORD major, DWORD minor, DWORD build, BYTE product = 0, const char* csd = "")
{
    OSVERSIONINFOEXA r = {};
    r.dwOSVersionInfoSize = sizeof(r);
    r.dwPlatformId = platform;
    r.dwMajorVersion = major;
    r.dwMinorVersion = minor;
    r.dwBuildNumber = build;
    r.wProductType = product;
    lstrcpynA(r.szCSDVersion, csd, sizeof(r.szCSDVersion));
    return r;
}

// ---------------------------------------------------------------------------------------
// The classifier
// ---------------------------------------------------------------------------------------

struct NtCase {
    DWORD major, minor;
    // The raw wProductType byte, so values outside the three VER_NT_ constants can be tried as
    // well.
    BYTE product;
    DWORD expected;
};

// The rows pin three rules. Major 4 is NT4 whatever the minor; 5.0 and 5.1 ignore the product;
// from 5.2 to 6.2 the product separates workstation from server, and an unknown product gives
// OsTypeWinNTOther. So 5.2 with product 1 is XP, with 3 is Server 2003, and with 0 is the
// catch-all.
const NtCase kNtCases[] = {
    {4, 0, 0, OsTypeWinNT4},
    {4, 9, 3, OsTypeWinNT4},
    {5, 0, 0, OsTypeWin2000},
    {5, 0, 3, OsTypeWin2000},
    {5, 1, 0, OsTypeWinXP},
    {5, 1, 2, OsTypeWinXP},
    {5, 2, VER_NT_WORKSTATION, OsTypeWinXP},   // XP x64
    {5, 2, VER_NT_DOMAIN_CONTROLLER, OsTypeWinServer2003},
    {5, 2, VER_NT_SERVER, OsTypeWinServer2003},
    {5, 2, 0, OsTypeWinNTOther},
    {5, 2, 4, OsTypeWinNTOther},
    {5, 3, 1, OsTypeWinNTOther},
    {5, 200, 3, OsTypeWinNTOther},
    {6, 0, VER_NT_WORKSTATION, OsTypeWinVista},
    {6, 0, VER_NT_DOMAIN_CONTROLLER, OsTypeWinServer2008},
    {6, 0, VER_NT_SERVER, OsTypeWinServer2008},
    {6, 0, 0, OsTypeWinNTOther},
    {6, 0, 0xFF, OsTypeWinNTOther},
    {6, 1, VER_NT_WORKSTATION, OsTypeWin7},
    {6, 1, VER_NT_DOMAIN_CONTROLLER, OsTypeWinServer2008},   // 2008 R2 shares the bit
    {6, 1, VER_NT_SERVER, OsTypeWinServer2008},
    {6, 1, 0, OsTypeWinNTOther},
    {6, 2, VER_NT_WORKSTATION, OsTypeWin8},
    {6, 2, VER_NT_DOMAIN_CONTROLLER, OsTypeWinServer2012},
    {6, 2, VER_NT_SERVER, OsTypeWinServer2012},
    {6, 2, 0, OsTypeWinNTOther},
    {6, 3, VER_NT_WORKSTATION, OsTypeWinNTOther},   // 8.1
    {6, 3, VER_NT_SERVER, OsTypeWinNTOther},        // Server 2012 R2
    {6, 4, 0, OsTypeWinNTOther},
    {10, 0, VER_NT_WORKSTATION, OsTypeWinNTOther},   // 10 and 11
    {10, 0, VER_NT_SERVER, OsTypeWinNTOther},
    {3, 51, 0, OsTypeWinNTOther},
    {0, 0, 0, OsTypeWinNTOther},
    {7, 0, 1, OsTypeWinNTOther},
    {0xFFFFFFFF, 0xFFFFFFFF, 1, OsTypeWinNTOther},
};

TEST(OsInfoClassify, NtTable)
{
    for (const NtCase& c : kNtCases) {
        // The product is a BYTE, which a stream would print as a character, hence the cast.
        SCOPED_TRACE(testing::Message() << "NT " << c.major << "." << c.minor << " product " << int(c.product));
        EXPECT_EQ(ClassifyNt(c.major, c.minor, c.product), c.expected);
        // The same row goes through the full classifier, to show that it passes the product on and
        // keeps an NT build number whole.
        const Classification full = ClassifyVersion(Record(VER_PLATFORM_WIN32_NT, c.major, c.minor, 1234, c.product), true);
        EXPECT_TRUE(full.assignsFlag);
        EXPECT_EQ(full.flag, c.expected);
        EXPECT_EQ(full.buildNumber, 1234u);
    }
}

TEST(OsInfoClassify, LauncherMaskAcceptsEveryNtRowButNt4)
{
    // Compares two truth values: a row must meet the mask exactly when it is not NT4. The
    // catch-all OsTypeWinNTOther therefore has to be inside the mask too.
    for (const NtCase& c : kNtCases)
        EXPECT_EQ((c.expected & kLauncherMask) != 0, c.expected != OsTypeWinNT4) << c.major << "." << c.minor;
}

struct NineXCase {
    const char* name;
    // On the 9x platform this number is packed: major in the high byte, minor in the next, build
    // in the low word. 0x040A08AE is 4, 10 and 2222.
    DWORD buildNumber;
    DWORD expected;
};

// Minor bytes 0 and 3 give 95, 10 gives 98 or 98 SE, 90 gives Me, and the other minors tried give
// 0. The SE threshold is compared with the whole number and not the low word: 0x050A0000 has build
// 0 yet counts as SE, while 0x000A0000 does not.
const NineXCase kNineXCases[] = {
    {"95", 0x040003B6, OsTypeWin95},
    {"95 OSR2 (4.03)", 0x04030457, OsTypeWin95},
    {"98 build 1998", 0x040A07CE, OsTypeWin98},
    {"98 just below SE", 0x040A08AD, OsTypeWin98},
    {"98 SE threshold", 0x040A08AE, OsTypeWin98SE},
    {"98 SE above", 0x040A08AF, OsTypeWin98SE},
    {"minor 10, other major", 0x000A0000, OsTypeWin98},
    {"minor 10, high byte above 4", 0x050A0000, OsTypeWin98SE},
    {"Me", 0x045A0BB8, OsTypeWinMe},
    {"minor 1", 0x04010000, 0},
    {"minor 2", 0x04020000, 0},
    {"minor 4", 0x04040000, 0},
    {"minor 9", 0x04090000, 0},
    {"minor 11", 0x040B0000, 0},
    {"minor 89", 0x04590000, 0},
    {"minor 91", 0x045B0000, 0},
    {"minor 255", 0x04FF0000, 0},
};

TEST(OsInfoClassify, Windows9xByMinorByte)
{
    for (const NineXCase& c : kNineXCases) {
        SCOPED_TRACE(c.name);
        // dwMajorVersion and dwMinorVersion play no part: 4.10 in the fields, the build decides.
        OSVERSIONINFOEXA r = Record(VER_PLATFORM_WIN32_WINDOWS, 4, 10, c.buildNumber, 0, "Service Pack 5");
        // These fields and the text above disagree on purpose (3.1 against 5). Neither may show
        // up, because a 9x system reports service pack 0 in both layouts.
        r.wServicePackMajor = 3;
        r.wServicePackMinor = 1;
        for (bool extended : {false, true}) {
            const Classification k = ClassifyVersion(r, extended);
            // Even an unknown minor assigns the flag, with the value 0. That differs from an
            // unknown platform, which assigns nothing.
            EXPECT_TRUE(k.assignsFlag);
            EXPECT_EQ(k.flag, c.expected);
            // Only the low word is the build, so 0x045A0BB8 becomes 0x0BB8, which is 3000.
            EXPECT_EQ(k.buildNumber, c.buildNumber & 0xFFFF);
            EXPECT_EQ(k.servicePackMajor, 0u);
            EXPECT_EQ(k.servicePackMinor, 0u);
        }
    }
}

TEST(OsInfoClassify, Windows9xIgnoresTheVersionFields)
{
    // The fields say 4.10, which would be 98, but the minor byte in the build number is 0. The
    // next line turns it round: the fields say 4.0 and the byte is 0x5A, or 90, so the answer is
    // Me.
    EXPECT_EQ(ClassifyVersion(Record(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x04000000), false).flag, OsTypeWin95);
    EXPECT_EQ(ClassifyVersion(Record(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x045A0000), false).flag, OsTypeWinMe);
    EXPECT_EQ(ClassifyVersion(Record(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0xFFFFFFFF), false).buildNumber, 0xFFFFu);
}

TEST(OsInfoClassify, Win32sAndUnknownPlatforms)
{
    Classification k = ClassifyVersion(Record(VER_PLATFORM_WIN32s, 3, 10, 0x12345678), false);
    EXPECT_TRUE(k.assignsFlag);
    EXPECT_EQ(k.flag, OsTypeWin32s);
    // Win32s is not unpacked the way 9x is: the number comes back whole.
    EXPECT_EQ(k.buildNumber, 0x12345678u);

    // The rest of the record looks like a perfect Windows 7 with SP1, so only the platform id can
    // be what stops a flag and a service pack from being reported.
    for (DWORD platform : {3u, 4u, 0xFFFFFFFFu}) {
        OSVERSIONINFOEXA r = Record(platform, 6, 1, 0xABCD1234, VER_NT_WORKSTATION, "Service Pack 1");
        r.wServicePackMajor = 1;
        k = ClassifyVersion(r, true);
        EXPECT_FALSE(k.assignsFlag) << platform;
        EXPECT_EQ(k.flag, 0u);
        EXPECT_EQ(k.buildNumber, 0xABCD1234u);   // the whole number
        EXPECT_EQ(k.servicePackMajor, 0u);
        EXPECT_EQ(k.servicePackMinor, 0u);
    }
}

TEST(OsInfoClassify, ServicePackFromTheExtendedFieldsOnly)
{
    OSVERSIONINFOEXA r = Record(VER_PLATFORM_WIN32_NT, 5, 1, 2600, VER_NT_WORKSTATION, "Service Pack 5");
    // The text says 5 and the field 0xFFFF, so the result shows which source was used. Widening
    // with sign would give 0xFFFFFFFF.
    r.wServicePackMajor = 0xFFFF;   // widened without sign
    r.wServicePackMinor = 2;
    Classification k = ClassifyVersion(r, true);
    EXPECT_EQ(k.servicePackMajor, 0xFFFFu);
    EXPECT_EQ(k.servicePackMinor, 2u);

    // The plain layout reads the text and never the fields.
    k = ClassifyVersion(r, false);
    EXPECT_EQ(k.servicePackMajor, 5u);
    EXPECT_EQ(k.servicePackMinor, 0u);
}

struct SpCase {
    const char* text;
    DWORD expected;
};

// Only the exact text with a single digit from 1 to 9 counts. Case, a leading or trailing space
// and a suffix each turn the result to 0, and "Service Pack 10" gives 0 rather than 1.
const SpCase kSpCases[] = {
    {"Service Pack 1", 1}, {"Service Pack 2", 2}, {"Service Pack 3", 3}, {"Service Pack 4", 4},
    {"Service Pack 5", 5}, {"Service Pack 6", 6}, {"Service Pack 7", 7}, {"Service Pack 8", 8},
    {"Service Pack 9", 9}, {"", 0}, {"Service Pack 6a", 0}, {"Service Pack 10", 0},
    {"Service Pack 0", 0}, {"service pack 5", 0}, {"SERVICE PACK 5", 0}, {" Service Pack 5", 0},
    {"Service Pack 5 ", 0}, {"Service Pack", 0}, {"Service Pack ", 0}, {"Service Pack 5\tx", 0},
};

TEST(OsInfoClassify, ServicePackText)
{
    for (const SpCase& c : kSpCases)
        EXPECT_EQ(OsInfoParseServicePack(c.text), c.expected) << '"' << c.text << '"';
    // A null text is accepted and means no service pack.
    EXPECT_EQ(OsInfoParseServicePack(nullptr), 0u);
}

TEST(OsInfoClassify, ServicePackRuleOnNtPlainLayout)
{
    for (const SpCase& c : kSpCases) {
        // The same table again through the plain layout, where the text is the only source; the
        // minor number has no text form and stays 0.
        const Classification k = ClassifyVersion(Record(VER_PLATFORM_WIN32_NT, 4, 0, 1381, 0, c.text), false);
        EXPECT_EQ(k.flag, OsTypeWinNT4);
        EXPECT_EQ(k.servicePackMajor, c.expected) << c.text;
        EXPECT_EQ(k.servicePackMinor, 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Reading through the seam
// ---------------------------------------------------------------------------------------

TEST_F(OsInfoRecord, ExtendedLayoutIsTriedFirst)
{
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_WORKSTATION, "Service Pack 1", 1, 0, VER_SUITE_SINGLEUSERTS);
    OSVERSIONINFOEXA record;
    // Filled with a pattern so that a field the query failed to write would not pass for a zero.
    // The 7 below does the same for the flag, whose results are 0 or 1.
    std::memset(&record, 0xCC, sizeof(record));
    int extended = 7;
    EXPECT_EQ(OsInfoQueryVersion(&record, &extended), 0);
    EXPECT_EQ(extended, 1);
    EXPECT_EQ(g_fake.calls, 1);
    // The extended layout is the plain one's 148 bytes plus three WORDs and two BYTEs, 156 in all.
    EXPECT_EQ(g_fake.sizesSeen[0], 156u);
    EXPECT_EQ(record.dwOSVersionInfoSize, 156u);
    EXPECT_EQ(record.wSuiteMask, VER_SUITE_SINGLEUSERTS);
}

TEST_F(OsInfoRecord, FallsBackToThePlainLayout)
{
    // The 9, 9 and 0x1234 exist only in the extended fields. With that layout refused, seeing one
    // of them later would mean that data the system never delivered had leaked in.
    SetRecord(VER_PLATFORM_WIN32_NT, 4, 0, 1381, 0, "Service Pack 5", 9, 9, 0x1234);
    g_fake.acceptsExtended = false;
    OSVERSIONINFOEXA record;
    std::memset(&record, 0xCC, sizeof(record));
    int extended = 7;
    EXPECT_EQ(OsInfoQueryVersion(&record, &extended), 0);
    EXPECT_EQ(extended, 0);
    // Stops the test here if the count is wrong, because the sizes checked next depend on both
    // calls having been made.
    ASSERT_EQ(g_fake.calls, 2);
    EXPECT_EQ(g_fake.sizesSeen[0], 156u);
    EXPECT_EQ(g_fake.sizesSeen[1], 148u);
    EXPECT_EQ(record.dwOSVersionInfoSize, 148u);
    // The tail beyond the plain layout was zeroed before the first call and stays so.
    EXPECT_EQ(record.wServicePackMajor, 0);
    EXPECT_EQ(record.wSuiteMask, 0);
    EXPECT_EQ(record.wProductType, 0);

    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_TRUE(OsInfoIsType(OsTypeWinNT4));
    EXPECT_EQ(OsInfoGetServicePackMajor(), 5u);   // from the text, not the fields
    EXPECT_EQ(OsInfoGetServicePackMinor(), 0u);
    EXPECT_EQ(OsInfoGetSuiteMask(), 0u);
    EXPECT_EQ(OsInfoGetProductType(), 0u);
    EXPECT_EQ(OsInfoGetBuildNumber(), 1381u);
}

TEST_F(OsInfoRecord, BothLayoutsRefused)
{
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_WORKSTATION);
    g_fake.acceptsExtended = false;
    g_fake.acceptsPlain = false;
    // Both refusing calls leave garbage behind, so the zeros below show that a failed reading is
    // cleared and not merely left alone.
    g_fake.scribblesOnRefusal = true;
    OSVERSIONINFOEXA record;
    int extended = 7;
    EXPECT_EQ(OsInfoQueryVersion(&record, &extended), 1);
    EXPECT_EQ(extended, 0);
    EXPECT_EQ(g_fake.calls, 2);

    EXPECT_EQ(OsInfoDetect(), 1);
    // A mask with each bit set still fails, which shows that the flag word is 0 and not just
    // lacking a known type.
    EXPECT_EQ(OsInfoIsType(0xFFFFFFFF), 0);
    EXPECT_EQ(OsInfoIsType(kLauncherMask), 0);
    EXPECT_EQ(OsInfoGetMajorVersion(), 0u);
    EXPECT_EQ(OsInfoGetMinorVersion(), 0u);
    EXPECT_EQ(OsInfoGetBuildNumber(), 0u);
    EXPECT_EQ(OsInfoGetPlatformId(), 0u);
    EXPECT_EQ(OsInfoGetServicePackMajor(), 0u);
    EXPECT_EQ(OsInfoGetServicePackMinor(), 0u);
    EXPECT_EQ(OsInfoGetSuiteMask(), 0u);
    EXPECT_EQ(OsInfoGetProductType(), 0u);
    EXPECT_EQ(OsInfoIsNT(), 0);
}

TEST_F(OsInfoRecord, RefusalAfterASuccessForgetsTheOldBit)
{
    SetRecord(VER_PLATFORM_WIN32_NT, 5, 1, 2600, VER_NT_WORKSTATION, "", 3, 0);
    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_EQ(OsInfoIsType(OsTypeWinXP), 1);
    EXPECT_EQ(OsInfoGetServicePackMajor(), 3u);
    g_fake.acceptsExtended = g_fake.acceptsPlain = false;
    EXPECT_EQ(OsInfoDetect(), 1);
    // Counting restarts here so that the next check sees the query's own two attempts, extended
    // and then plain.
    g_fake.calls = 0;
    EXPECT_EQ(OsInfoIsType(0xFFFFFFFF), 0);
    EXPECT_EQ(g_fake.calls, 2);   // still not identified, so it tried again
    EXPECT_EQ(OsInfoGetServicePackMajor(), 0u);
}

TEST_F(OsInfoRecord, DetectsOnceAfterABitWasAssigned)
{
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_WORKSTATION, "Service Pack 1", 1, 0, 0x0100);
    EXPECT_EQ(OsInfoGetMajorVersion(), 6u);   // the first query detects
    EXPECT_EQ(g_fake.calls, 1);
    EXPECT_EQ(OsInfoGetMinorVersion(), 1u);
    EXPECT_EQ(OsInfoGetBuildNumber(), 7601u);
    EXPECT_EQ(OsInfoGetPlatformId(), static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(OsInfoGetServicePackMajor(), 1u);
    EXPECT_EQ(OsInfoGetServicePackMinor(), 0u);
    EXPECT_EQ(OsInfoGetSuiteMask(), 0x0100u);
    EXPECT_EQ(OsInfoGetProductType(), static_cast<DWORD>(VER_NT_WORKSTATION));
    EXPECT_EQ(OsInfoIsNT(), 1);
    EXPECT_EQ(OsInfoIsType(OsTypeWin7), 1);
    EXPECT_EQ(OsInfoIsType(kLauncherMask), 1);
    // The constructor detects only when nothing has been identified yet, so the count below stays
    // at 1.
    COsInfo info;
    EXPECT_EQ(g_fake.calls, 1);

    // A direct detection always reads again and can change the answer.
    SetRecord(VER_PLATFORM_WIN32_NT, 5, 0, 2195, VER_NT_SERVER);
    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_EQ(g_fake.calls, 2);
    EXPECT_EQ(OsInfoIsType(OsTypeWin7), 0);
    EXPECT_EQ(OsInfoIsType(OsTypeWin2000), 1);
    EXPECT_EQ(OsInfoGetServicePackMajor(), 0u);
}

TEST_F(OsInfoRecord, MasksThatNeverMatch)
{
    // Paired by index with the records below: bits[i] is the type that records[i] must produce.
    // Add to both or the loop compares the wrong pair.
    const DWORD bits[] = {OsTypeWin32s, OsTypeWin95, OsTypeWinNT4, OsTypeWinXP, OsTypeWinNTOther};
    const OSVERSIONINFOEXA records[] = {
        Record(VER_PLATFORM_WIN32s, 3, 1, 0),
        Record(VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x04000000),
        Record(VER_PLATFORM_WIN32_NT, 4, 0, 1381),
        Record(VER_PLATFORM_WIN32_NT, 5, 1, 2600),
        Record(VER_PLATFORM_WIN32_NT, 10, 0, 19045, VER_NT_WORKSTATION),
    };
    for (size_t i = 0; i < sizeof(bits) / sizeof(bits[0]); ++i) {
        g_fake.record = records[i];
        // Replacing the record is not enough, since the previous round's bit would stop the next
        // query from reading.
        ForgetDetection();
        EXPECT_EQ(OsInfoIsType(0), 0);
        EXPECT_EQ(OsInfoIsType(0x4000), 0);
        EXPECT_EQ(OsInfoIsType(0xFFFFFFFF), 1);
        EXPECT_EQ(OsInfoIsType(bits[i]), 1);
        // The complement covers the other 31 bits, so a match would mean that a second bit was set
        // as well.
        EXPECT_EQ(OsInfoIsType(~bits[i]), 0);
    }
}

TEST_F(OsInfoRecord, UnidentifiedNineXReadsAgainEveryQuery)
{
    // The minor byte is 0x14, or 20, which no 9x rule covers. Detection still returns 0 because
    // the reading itself succeeded; only the flag stays 0.
    SetRecord(VER_PLATFORM_WIN32_WINDOWS, 4, 20, 0x04140123, 0, "Service Pack 2");
    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_EQ(g_fake.calls, 1);
    EXPECT_EQ(OsInfoIsType(0xFFFFFFFF), 0);
    EXPECT_EQ(g_fake.calls, 2);
    EXPECT_EQ(OsInfoGetBuildNumber(), 0x0123u);
    EXPECT_EQ(OsInfoGetServicePackMajor(), 0u);
    // One reading each for the detection, the type query, the build query and the service pack
    // query.
    EXPECT_EQ(g_fake.calls, 4);
}

TEST_F(OsInfoRecord, PlatformThreeAssignsNothingAndReadsAgain)
{
    SetRecord(3, 6, 1, 0x80001DB1, VER_NT_WORKSTATION, "Service Pack 1", 1, 0);
    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_EQ(g_fake.calls, 1);
    EXPECT_EQ(OsInfoIsType(0xFFFFFFFF), 0);

    struct Query {
        const char* name;
        DWORD (*call)();
        DWORD expected;
    };
    // Each query runs on its own below and must cost exactly one reading. OsInfoIsNT goes through
    // a lambda because its result needs a cast to DWORD. The service pack is 0 although the record
    // says 1, while the version fields come through unchanged.
    const Query queries[] = {
        {"major", &OsInfoGetMajorVersion, 6},
        {"minor", &OsInfoGetMinorVersion, 1},
        {"build", &OsInfoGetBuildNumber, 0x80001DB1},
        {"platform", &OsInfoGetPlatformId, 3},
        {"sp major", &OsInfoGetServicePackMajor, 0},
        {"sp minor", &OsInfoGetServicePackMinor, 0},
        {"suite", &OsInfoGetSuiteMask, 0},
        {"product", &OsInfoGetProductType, VER_NT_WORKSTATION},
        {"isNT", []() -> DWORD { return static_cast<DWORD>(OsInfoIsNT()); }, 0},
    };
    for (const Query& q : queries) {
        const int before = g_fake.calls;
        EXPECT_EQ(q.call(), q.expected) << q.name;
        EXPECT_EQ(g_fake.calls, before + 1) << q.name;
    }
    int before = g_fake.calls;
    // With no flag assigned the constructor reads once, and the getter called afterwards reads
    // again.
    COsInfo info;
    EXPECT_EQ(g_fake.calls, before + 1);
    before = g_fake.calls;
    EXPECT_EQ(info.GetBuildNumber(), 0x80001DB1u);
    EXPECT_EQ(g_fake.calls, before + 1);
}

TEST_F(OsInfoRecord, PlatformThreeKeepsAnEarlierBit)
{
    // Detection does not clear the flag word; only a rule that applies assigns it.
    SetRecord(VER_PLATFORM_WIN32_NT, 5, 1, 2600, VER_NT_WORKSTATION);
    EXPECT_EQ(OsInfoDetect(), 0);
    SetRecord(3, 1, 2, 3);
    EXPECT_EQ(OsInfoDetect(), 0);
    // The result is mixed: the type bit is from the first record, the platform and build from the
    // second.
    EXPECT_EQ(OsInfoIsType(OsTypeWinXP), 1);
    EXPECT_EQ(OsInfoGetPlatformId(), 3u);
    EXPECT_EQ(OsInfoGetBuildNumber(), 3u);
}

TEST_F(OsInfoRecord, SecondSetMatchesTheFirst)
{
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 0, 6002, VER_NT_SERVER, "Service Pack 2", 2, 1, VER_SUITE_ENTERPRISE);
    // Declared const, so the getters used below must be const members.
    const COsInfo info;
    EXPECT_EQ(g_fake.calls, 1);   // the constructor detected
    EXPECT_EQ(info.GetMajorVersion(), OsInfoGetMajorVersion());
    EXPECT_EQ(info.GetMinorVersion(), OsInfoGetMinorVersion());
    EXPECT_EQ(info.GetBuildNumber(), OsInfoGetBuildNumber());
    EXPECT_EQ(info.GetPlatformId(), OsInfoGetPlatformId());
    EXPECT_EQ(info.GetServicePackMajor(), 2u);
    EXPECT_EQ(info.GetServicePackMinor(), 1u);
    EXPECT_EQ(info.GetSuiteMask(), static_cast<DWORD>(VER_SUITE_ENTERPRISE));
    EXPECT_EQ(info.GetProductType(), static_cast<DWORD>(VER_NT_SERVER));
    EXPECT_EQ(info.IsNT(), 1);
    EXPECT_EQ(OsInfoIsType(OsTypeWinServer2008), 1);
    EXPECT_EQ(g_fake.calls, 1);

    // Destroyed through its base pointer, as a virtual destructor allows.
    COsInfo* heap = new COsInfo;
    delete heap;
    EXPECT_EQ(g_fake.calls, 1);
}

TEST_F(OsInfoRecord, NineXThroughTheQueries)
{
    // The threshold build itself, 0x08AE or 2222. The odd text must not count as a service pack,
    // and the plain layout must be enough to identify a 9x system.
    SetRecord(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A08AE, 0, " A ", 0, 0, 0);
    g_fake.acceptsExtended = false;
    EXPECT_EQ(OsInfoIsType(OsTypeWin98SE), 1);
    EXPECT_EQ(OsInfoGetBuildNumber(), 2222u);
    EXPECT_EQ(OsInfoGetServicePackMajor(), 0u);
    EXPECT_EQ(OsInfoIsNT(), 0);
    EXPECT_EQ(OsInfoIsType(kLauncherMask), 0);
}

// First queries from several threads at once: one detection, and every thread sees its
// finished result. The fake system answers slowly, so detections would overlap.
volatile LONG g_slowCalls = 0;

// Accepts whatever size it is given, so the extended attempt succeeds at once and one call equals
// one detection. It keeps its own interlocked counter because g_fake.calls is a plain int, and it
// only reads g_fake.record.
BOOL WINAPI SlowGetVersionEx(OSVERSIONINFOA* info)
{
    InterlockedIncrement(&g_slowCalls);
    Sleep(5);
    std::memcpy(reinterpret_cast<BYTE*>(info) + sizeof(DWORD), reinterpret_cast<const BYTE*>(&g_fake.record) + sizeof(DWORD),
                info->dwOSVersionInfoSize - sizeof(DWORD));
    return TRUE;
}

struct RaceSeen {
    HANDLE go;
    volatile LONG* waiting;
    // Zero in these means that the thread never got its answers, which cannot be mistaken for the
    // 7601, 6 and 1 expected.
    DWORD build = 0, major = 0, servicePack = 0, bit = 0;
};

DWORD WINAPI QueryWhenReleased(void* context)
{
    RaceSeen& seen = *static_cast<RaceSeen*>(context);
    // Announced before the wait begins, so the count tells the main thread who has arrived, not
    // who is already blocked.
    InterlockedIncrement(seen.waiting);
    if (WaitForSingleObject(seen.go, 30000) != WAIT_OBJECT_0)
        return 1;   // never released: its fields stay zero and the test shows it
    seen.build = OsInfoGetBuildNumber();
    seen.major = OsInfoGetMajorVersion();
    seen.servicePack = OsInfoGetServicePackMajor();
    // Asks for one bit at a time and keeps the first that matches, so the thread records which
    // type it saw and not just that one was set.
    for (int b = 0; b < 16 && seen.bit == 0; ++b)
        seen.bit = OsInfoIsType(1u << b) ? 1u << b : 0;
    return 0;
}

TEST_F(OsInfoRecord, SixteenThreadsQueryingFirstAllSeeOneFinishedDetection)
{
    constexpr int kThreads = 16;
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_WORKSTATION, "Service Pack 1", 1, 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round needs an unidentified library; otherwise the threads of later rounds would
        // find the first round's result and race for nothing.
        ForgetDetection();
        g_reader = &SlowGetVersionEx;
        g_slowCalls = 0;
        volatile LONG waiting = 0;
        // Manual reset and initially unset, so a single SetEvent releases all sixteen threads. An
        // auto-reset event would let only one through.
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(go, nullptr);
        RaceSeen seen[kThreads];
        HANDLE threads[kThreads];
        for (int i = 0; i < kThreads; ++i) {
            seen[i].go = go;
            seen[i].waiting = &waiting;
            threads[i] = CreateThread(nullptr, 0, QueryWhenReleased, &seen[i], 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        while (waiting < kThreads)
            Sleep(1);
        Sleep(10);   // every thread is inside its wait
        SetEvent(go);
        // The threads write into seen, a local of this loop, so they must have ended before it is
        // read and goes out of scope.
        EXPECT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        for (int i = 0; i < kThreads; ++i) {
            CloseHandle(threads[i]);
            EXPECT_EQ(seen[i].bit, static_cast<DWORD>(OsTypeWin7)) << "thread " << i;
            EXPECT_EQ(seen[i].build, 7601u) << "thread " << i;
            EXPECT_EQ(seen[i].major, 6u) << "thread " << i;
            EXPECT_EQ(seen[i].servicePack, 1u) << "thread " << i;
        }
        CloseHandle(go);
        EXPECT_EQ(g_slowCalls, 1) << "one detection for all first queries";
    }
}

// A direct detection while other threads read: the readers see the old finished record or the
// new one, never one cleared for the reading in between.
struct ReaderSeen {
    volatile LONG* done;
    // A read is counted as torn when one of its four answers differs from the expected record.
    LONG reads = 0, torn = 0;
};

DWORD WINAPI ReadUntilDone(void* context)
{
    ReaderSeen& seen = *static_cast<ReaderSeen*>(context);
    while (*seen.done == 0) {
        // These are four separate calls, so a detection may finish between them. That does no harm
        // to the check because each detection delivers the same record, so only a cleared or
        // half-filled one can make an answer differ.
        const bool whole = OsInfoGetMajorVersion() == 6 && OsInfoGetBuildNumber() == 7601 &&
                           OsInfoGetServicePackMajor() == 1 && OsInfoIsType(OsTypeWin7) == 1;
        ++seen.reads;
        seen.torn += whole ? 0 : 1;
    }
    return 0;
}

TEST_F(OsInfoRecord, RedetectionWhileOthersReadNeverShowsAClearedRecord)
{
    constexpr int kReaders = 15;
    SetRecord(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_WORKSTATION, "Service Pack 1", 1, 0);
    // Identifies the system before the readers start. Otherwise their first queries would detect
    // for themselves, and the test would no longer be about reading during someone else's
    // detection.
    ASSERT_EQ(OsInfoIsType(OsTypeWin7), 1);
    g_reader = &SlowGetVersionEx;
    volatile LONG done = 0;
    ReaderSeen seen[kReaders];
    HANDLE threads[kReaders];
    for (int i = 0; i < kReaders; ++i) {
        seen[i].done = &done;
        threads[i] = CreateThread(nullptr, 0, ReadUntilDone, &seen[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // Each detection sleeps at least about 5 ms in the slow reader, so twenty of them give the
    // readers a long stretch to catch a cleared record.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(OsInfoDetect(), 0);
    InterlockedExchange(&done, 1);
    EXPECT_EQ(WaitForMultipleObjects(kReaders, threads, TRUE, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    for (int i = 0; i < kReaders; ++i) {
        CloseHandle(threads[i]);
        // A reader that never completed a pass would also show torn as 0, so this keeps that check
        // from passing empty.
        EXPECT_GT(seen[i].reads, 0) << "reader " << i;
        EXPECT_EQ(seen[i].torn, 0) << "reader " << i << " of " << seen[i].reads << " reads";
    }
}

TEST(OsInfoReal, WineIsAnIdentifiedNtSystem)
{
    // Runs outside the fixture with the real reader, so it drops whatever an earlier test may have
    // left identified.
    ForgetDetection();
    EXPECT_EQ(OsInfoDetect(), 0);
    EXPECT_EQ(OsInfoIsNT(), 1);
    EXPECT_EQ(OsInfoIsType(kLauncherMask), 1);
    // A direct call in the plain layout gives an independent answer to compare with the library's.
    // On NT the build number is not masked, so the two must be equal as they stand.
    OSVERSIONINFOA plain = {};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(OsInfoGetMajorVersion(), plain.dwMajorVersion);
    EXPECT_EQ(OsInfoGetBuildNumber(), plain.dwBuildNumber);
}

}  // namespace
