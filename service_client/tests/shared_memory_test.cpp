// The shared-memory functions that need no service: names, alignment, sizes, and mappings made,
// opened and viewed in this process.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <thread>

#include "machine.h"
#include "shared_memory_detail.h"
#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::UniqueHandle;
using tarnwick::UniqueView;

// Fills a buffer before a call, so that a byte the call writes shows as a change. It is neither
// NUL nor a character of a name. The comparisons cast to BYTE because a signed char holding 0xCD
// is -51 and would not equal 205.
constexpr BYTE kUntouched = 0xCD;

// --- MakeSharedMemoryName --------------------------------------------------------------

struct NameCase {
    DWORD capacity;
    DWORD result;
    const char* baseAfterPrefix;   // null: the buffer holds the empty text
};

// The capacity counts the NUL, and the prefix takes 24 characters. With 41 there is room for 40,
// so 16 characters of the base name fit and the result is 41. With 42 the whole name fits and the
// result is 41 again, now as its length. The result alone does not tell a cut name from a whole
// one; it has to be compared with the capacity.
const NameCase kNameCases[] = {
    {0, 0, nullptr},    // nothing written at all
    {1, 0, nullptr},
    {25, 0, nullptr},   // no room for one character of the base name
    {26, 26, "L"},      // cut: the result equals the capacity
    {41, 41, "LIBTARNWICK_SHAR"},
    {42, 41, "LIBTARNWICK_SHARE"},
    {64, 41, "LIBTARNWICK_SHARE"},
};

class NameForCapacity : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameForCapacity, HoldsPrefixThreadTimeAndBaseWithinCapacity)
{
    const NameCase& c = GetParam();
    char buffer[96];
    memset(buffer, kUntouched, sizeof(buffer));
    // The name holds the current second, which may change during the call. The clock is therefore
    // read on both sides, and a name made from either reading passes.
    const DWORD before = NowSeconds();
    const DWORD result = MakeSharedMemoryName(buffer, kBaseName, c.capacity);
    const DWORD after = NowSeconds();

    EXPECT_EQ(result, c.result);
    // The buffer is larger than the largest capacity in the table, so there are bytes behind each
    // limit to look at. With capacity 0 this loop covers the whole buffer.
    for (size_t i = c.capacity; i < sizeof(buffer); ++i)
        ASSERT_EQ(static_cast<BYTE>(buffer[i]), kUntouched) << "written beyond capacity at " << i;
    if (c.capacity == 0)
        return;
    // A refused name leaves an empty text and nothing more: the bytes behind the NUL must be as
    // they were, so a prefix written first and then cut off would fail here.
    if (!c.baseAfterPrefix) {
        EXPECT_EQ(buffer[0], '\0');
        for (size_t i = 1; i < c.capacity; ++i)
            EXPECT_EQ(static_cast<BYTE>(buffer[i]), kUntouched) << "byte " << i;
        return;
    }
    const std::string name(buffer);
    // Strictly less, because the NUL must lie within the capacity too: a cut name at capacity 26
    // has 25 characters.
    ASSERT_LT(name.size(), c.capacity);
    const std::string tail = c.baseAfterPrefix;
    EXPECT_EQ(name.size(), 24 + tail.size());
    EXPECT_TRUE(name == Prefix(GetCurrentThreadId(), before) + tail ||
                name == Prefix(GetCurrentThreadId(), after) + tail)
        << name;
}

INSTANTIATE_TEST_SUITE_P(Name, NameForCapacity, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return "Capacity" + std::to_string(info.param.capacity); });

// Thread id and seconds are passed in here, so the whole text can be compared with a literal
// instead of one built from the clock. The last and the third last row give the same text at
// capacity 26; the results 25 and 26 are what tells "x" from the cut "xy".
TEST(Name, FormatIsUpperCaseHexWithLeadingZeros)
{
    const struct {
        DWORD threadId, seconds;
        const char* base;
        DWORD capacity;
        const char* expected;
        DWORD result;
    } cases[] = {
        {0x7C4, 0x5F3A2B10, kBaseName, 64, "Global\\000007C45F3A2B10-LIBTARNWICK_SHARE", 41},
        {0, 0, kBaseName, 64, "Global\\0000000000000000-LIBTARNWICK_SHARE", 41},
        {0xFFFFFFFF, 0xABCDEF01, kBaseName, 64, "Global\\FFFFFFFFABCDEF01-LIBTARNWICK_SHARE", 41},
        {0x1A2B, 0x0C, "x", 26, "Global\\00001A2B0000000C-x", 25},   // fits exactly
        {0x1A2B, 0x0C, "", 26, "Global\\00001A2B0000000C-", 24},     // an empty base name
        {0x1A2B, 0x0C, "xy", 26, "Global\\00001A2B0000000C-x", 26},  // one too long: cut
    };
    for (const auto& c : cases) {
        char buffer[80];
        memset(buffer, kUntouched, sizeof(buffer));
        EXPECT_EQ(tarnwick::detail::FormatSharedMemoryName(buffer, c.base, c.capacity, c.threadId, c.seconds),
                  c.result)
            << c.expected;
        EXPECT_STREQ(buffer, c.expected);
        // The first byte past the limit. The largest capacity is 64 and the buffer has 80 bytes,
        // so the index stays inside it.
        EXPECT_EQ(static_cast<BYTE>(buffer[c.capacity]), kUntouched);
    }
}

// The two nulls differ in what is left behind: without a base name the buffer still becomes an
// empty text, so a caller that ignores the result does not read stale bytes.
TEST(Name, NullBufferOrBaseNameGivesZero)
{
    EXPECT_EQ(MakeSharedMemoryName(nullptr, kBaseName, 64), 0u);
    char buffer[64];
    memset(buffer, kUntouched, sizeof(buffer));
    EXPECT_EQ(MakeSharedMemoryName(buffer, nullptr, sizeof(buffer)), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

// Both calls will usually fall in the same second, so the thread id has to keep the names apart.
// The length is checked as well because CallNameNow gives an empty string on failure, and an empty
// name would also differ from a good one.
TEST(Name, TwoThreadsAtOnceMakeDifferentNames)
{
    std::string first, second;
    std::thread a([&] { first = CallNameNow(); });
    std::thread b([&] { second = CallNameNow(); });
    a.join();
    b.join();
    EXPECT_EQ(first.size(), kCallNameLength);
    EXPECT_NE(first, second);
}

// --- AlignToDword --------------------------------------------------------------------

TEST(Align, SizeReachesTheNextMultipleOfFourFromBase)
{
    // The result is the base modulo four, and the size grows until base + size is a multiple of
    // four. For base 0x1002 and size 5 the end is 0x1007; the next multiple is 0x1008, so the size
    // becomes 6 and the result is 2. The sum may reach 2^32 as long as the size itself still fits
    // in 32 bits.
    const struct {
        DWORD base, size, alignedSize, result;
    } cases[] = {
        {0x1002, 5, 6, 2},
        {0x1000, 8, 8, 0},   // already aligned: unchanged
        {3, 0, 1, 3},
        {0x1001, 0, 3, 1},
        {0, 0, 0, 0},
        {0, 1, 4, 0},
        {2, 0xFFFFFFFE, 0xFFFFFFFE, 2},   // base + size = 2^32: a multiple of four already
        {1, 0xFFFFFFFC, 0xFFFFFFFF, 1},   // the last aligned size that fits
        {0, 0xFFFFFFFC, 0xFFFFFFFC, 0},
        // No aligned size fits in 32 bits: left as it was, never wrapped to a small one.
        {0, 0xFFFFFFFD, 0xFFFFFFFD, 0},
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {3, 0xFFFFFFFF, 0xFFFFFFFF, 3},
        {2, 0xFFFFFFFF, 0xFFFFFFFF, 2},
        {3, 0xFFFFFFFE, 0xFFFFFFFE, 3},
    };
    for (const auto& c : cases) {
        // AlignToDword changes the size in place, so each row works on a copy and the messages
        // below can still show the size it began with.
        DWORD size = c.size;
        EXPECT_EQ(AlignToDword(c.base, &size), c.result) << c.base << " " << c.size;
        EXPECT_EQ(size, c.alignedSize) << c.base << " " << c.size;
    }
    EXPECT_EQ(AlignToDword(0x1003, nullptr), 3u);
}

// --- Sizes of the mappings and requests --------------------------------------------------

TEST(Sizes, TextExchangeRefusesLengthsThatWrapPast32Bits)
{
    // The text length counts the NUL, and the mapping adds 8 bytes in front of the text: 3
    // characters give 4 and 12. Wrapped to 32 bits, 0xFFFFFFF7 characters would give a mapping
    // size of 0, far too small for the text, so that length must be refused.
    const struct {
        size_t chars;
        bool fits;
        DWORD textLength, mappingSize;
    } cases[] = {
        {3, true, 4, 12},   // abc: 00 00 00 00 04 00 00 00 61 62 63 00
        {0, true, 1, 9},
        {0xFFFFFFF6u, true, 0xFFFFFFF7u, 0xFFFFFFFFu},   // length + 9 = 2^32 - 1
        {0xFFFFFFF7u, false, 0, 0},                      // length + 9 = 2^32
        {0xFFFFFFFFu, false, 0, 0},
    };
    for (const auto& c : cases) {
        DWORD textLength = 0, mappingSize = 0;
        EXPECT_EQ(tarnwick::detail::TextExchangeSizes(c.chars, &textLength, &mappingSize), c.fits) << c.chars;
        if (c.fits) {
            EXPECT_EQ(textLength, c.textLength);
            EXPECT_EQ(mappingSize, c.mappingSize);
        }
    }
}

// An empty exchange asks for 8 bytes because a new mapping of size 0 cannot be made. The 8
// replaces a sum of zero and is no lower limit: 2 + 1 stays 3. This is also why a wrap has to be
// caught before the zero is replaced.
TEST(Sizes, BufferExchangeAddsInputAndOutputAndRefusesAWrap)
{
    const struct {
        DWORD input, output;
        bool fits;
        DWORD size;
    } cases[] = {
        {3, 5, true, 8},   {0, 0, true, 8},   {2, 1, true, 3},   {4, 0, true, 4},
        {0xFFFFFFFFu, 0, true, 0xFFFFFFFFu},
        {0x80000000u, 0x80000000u, false, 0},   // would wrap to 0, then become an 8-byte mapping
        {0xFFFFFFFFu, 1, false, 0},
        {1, 0xFFFFFFFFu, false, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, false, 0},
    };
    for (const auto& c : cases) {
        // A value that no row expects, so a call that reports success without storing a size fails
        // the comparison below.
        DWORD size = 0xDEADBEEF;
        EXPECT_EQ(tarnwick::detail::BufferExchangeSize(c.input, c.output, &size), c.fits)
            << c.input << " + " << c.output;
        if (c.fits) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// With 0xFFFFFFFF - 78 characters the length is 0xFFFFFFFF - 77, and adding the 77 bytes in front
// gives exactly 2^32 - 1. One character more makes 2^32. For 0xFFFFFFFF characters the NUL alone
// already passes 32 bits, and the length would come out as 0 if it were cut before the check.
TEST(Sizes, BufferExchangeTextMustLeaveThePayloadWithin32Bits)
{
    // Fixed part 36, a 41-character name: the text with its NUL may take 2^32 - 1 - 77 bytes.
    const struct {
        size_t chars;
        bool fits;
    } cases[] = {
        {0, true}, {3, true}, {0xFFFFFFFFu - 78, true}, {0xFFFFFFFFu - 77, false}, {0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        DWORD length = 0;
        EXPECT_EQ(tarnwick::detail::BufferExchangeTextLength(c.chars, 41, &length), c.fits) << c.chars;
        if (c.fits) {
            EXPECT_EQ(length, c.chars + 1);
        }
    }
}

// The amount to add is 64 bits wide, so a large length arrives uncut. The last row shows why
// adding first and comparing afterwards is not enough: 36 + (2^64 - 1) wraps to 35 even in 64 bits
// and would look like a small, valid size.
TEST(Sizes, OneCheckedSumForEvery32BitSize)
{
    const struct {
        DWORD total;
        unsigned long long add;
        bool fits;
        DWORD sum;
    } cases[] = {
        {0, 0, true, 0},
        {12, 5, true, 17},
        {4, 0xFFFFFFFBull, true, 0xFFFFFFFFu},    // 2^32 - 1: the largest length the header holds
        {4, 0xFFFFFFFCull, false, 4},             // 2^32: would go out as 0
        {0xFFFFFFFFu, 1, false, 0xFFFFFFFFu},
        {0, 0xFFFFFFFFull, true, 0xFFFFFFFFu},
        {0, 0x100000000ull, false, 0},            // a text of 4 GiB on x86_64
        {36, 0xFFFFFFFFFFFFFFFFull, false, 36},
    };
    for (const auto& c : cases) {
        DWORD total = c.total;
        EXPECT_EQ(tarnwick::detail::AddSize32(&total, c.add), c.fits) << c.total << " + " << c.add;
        EXPECT_EQ(total, c.sum) << "left as it was when refused";
    }
}

// "Global\x" has 8 characters, so the length sent is 9. A missing name is refused instead of being
// sent as an empty one.
TEST(Sizes, MappingRequestCountsTheNameWithItsNul)
{
    Request0106 request = {};
    ASSERT_TRUE(tarnwick::detail::MappingRequest("Global\\x", 0, 12, &request));
    EXPECT_EQ(request.nameLength, 9u);
    EXPECT_EQ(request.sizeLow, 12u);
    EXPECT_FALSE(tarnwick::detail::MappingRequest(nullptr, 0, 12, &request));
}

// --- the view of a mapping: committed read-write pages of that view, for the whole range ------

// Records as VirtualQuery would give them, looked up by address.
struct FakeRegion {
    // `allocation` is the start of the allocation the region belongs to. It equals the view's
    // address for regions of the view, and differs where a neighbour merely lies next to it.
    ULONG_PTR base, size, allocation;
    DWORD state, protect;
};

// Runs RangeWritable over a made-up address space: the lambda answers in place of VirtualQuery, so
// guard pages or foreign neighbours can be described as data. The addresses are plain numbers and
// must not be read or written. An address outside the listed regions makes the query fail.
bool Writable(const std::vector<FakeRegion>& regions, ULONG_PTR view, SIZE_T bytes)
{
    return tarnwick::detail::RangeWritable(
        reinterpret_cast<const void*>(view), bytes, [&](const void* at, MEMORY_BASIC_INFORMATION* info) {
            const ULONG_PTR a = reinterpret_cast<ULONG_PTR>(at);
            for (const FakeRegion& r : regions) {
                // Compares the offset with the size instead of computing the region's end. For the
                // region at the top of the address space base + size wraps to 0, and a test
                // against that end would never match.
                if (a >= r.base && a - r.base < r.size) {
                    *info = {};
                    info->BaseAddress = reinterpret_cast<void*>(r.base);
                    info->AllocationBase = reinterpret_cast<void*>(r.allocation);
                    info->RegionSize = r.size;
                    info->State = r.state;
                    info->Protect = r.protect;
                    info->Type = MEM_MAPPED;
                    return true;
                }
            }
            return false;
        });
}

// Each region the range touches must pass, and regions beyond it do not count: with one committed
// page followed by reserved ones, kPage bytes pass and kPage + 1 bytes fail. PAGE_GUARD spoils a
// read-write page, while PAGE_NOCACHE leaves it usable, so the protection cannot simply be
// compared with PAGE_READWRITE.
TEST(Memory, RangeMustBeCommittedReadWritePagesOfTheView)
{
    constexpr ULONG_PTR kView = 0x10000;
    constexpr ULONG_PTR kPage = 0x1000;
    const FakeRegion committed = {kView, 3 * kPage, kView, MEM_COMMIT, PAGE_READWRITE};
    const struct {
        const char* name;
        std::vector<FakeRegion> regions;
        SIZE_T bytes;
        bool writable;
    } cases[] = {
        {"one committed region", {committed}, 3 * kPage, true},
        {"within the first page", {committed}, 12, true},
        {"past the region", {committed}, 3 * kPage + 1, false},
        {"reserved (SEC_RESERVE)", {{kView, 3 * kPage, kView, MEM_RESERVE, 0}}, 8, false},
        {"first page committed, then reserved",
         {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE}, {kView + kPage, 2 * kPage, kView, MEM_RESERVE, 0}},
         kPage, true},
        {"first page committed, the range goes on into reserved pages",
         {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE}, {kView + kPage, 2 * kPage, kView, MEM_RESERVE, 0}},
         kPage + 1, false},
        {"two committed regions of the view",
         {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE},
          {kView + kPage, kPage, kView, MEM_COMMIT, PAGE_EXECUTE_READWRITE}},
         2 * kPage, true},
        {"the next region belongs to another allocation",
         {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE},
          {kView + kPage, kPage, kView + kPage, MEM_COMMIT, PAGE_READWRITE}},
         kPage + 8, false},
        {"read-only", {{kView, kPage, kView, MEM_COMMIT, PAGE_READONLY}}, 8, false},
        {"copy on write", {{kView, kPage, kView, MEM_COMMIT, PAGE_WRITECOPY}}, 8, false},
        {"guard page", {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD}}, 8, false},
        {"no access", {{kView, kPage, kView, MEM_COMMIT, PAGE_NOACCESS}}, 8, false},
        {"read-write, uncached", {{kView, kPage, kView, MEM_COMMIT, PAGE_READWRITE | PAGE_NOCACHE}}, 8, true},
        {"free", {{kView, kPage, kView, MEM_FREE, PAGE_NOACCESS}}, 8, false},
        {"no record", {}, 8, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Writable(c.regions, kView, c.bytes), c.writable) << c.name;

    // A range that would wrap past the top of the address space, and no view at all.
    const ULONG_PTR top = static_cast<ULONG_PTR>(-1) - kPage + 1;
    // In a 32-bit process top is 0xFFFFF000, and 0x2000 bytes from there would end at 0x1000,
    // below the start. An end computed without a check would make the range look finished at once.
    EXPECT_FALSE(Writable({{top, kPage, top, MEM_COMMIT, PAGE_READWRITE}}, top, 2 * kPage));
    EXPECT_FALSE(Writable({committed}, 0, 8));
}

// --- CreateSharedMemory, OpenSharedMemory, MapSharedMemory ---------------------------------

std::string UniqueMappingName(const char* tag)
{
    // The process id keeps test processes running side by side apart, and the counter keeps names
    // within one process apart. The counter is not atomic, so names are to be made on one thread.
    static unsigned counter = 0;
    char name[96];
    // On Windows, making a mapping under "Global\" from a session other than 0 needs the privilege
    // to create global objects; without it the tests that create mappings fail.
    snprintf(name, sizeof(name), "Global\\tarnwick-test-%s-%lu-%u", tag, GetCurrentProcessId(), counter++);
    return name;
}

// Writes a SID in its usual text form. The authority is a six-byte big-endian number of which the
// last byte alone is used, which is enough for values up to 255, such as the 5 in "S-1-5-32-544".
std::string SidText(PSID sid)
{
    std::string s = "S-1-";
    s += std::to_string(GetSidIdentifierAuthority(sid)->Value[5]);
    for (BYTE i = 0; i < *GetSidSubAuthorityCount(sid); ++i)
        s += "-" + std::to_string(*GetSidSubAuthority(sid, i));
    return s;
}

TEST(Memory, CreatedMappingCarriesTheSharedAccessList)
{
    const std::string name = UniqueMappingName("acl");
    UniqueHandle mapping(CreateSharedMemory(name.c_str(), 0, 100));
    ASSERT_TRUE(mapping);
    ASSERT_NE(mapping.get(), INVALID_HANDLE_VALUE);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(mapping.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    // The access list points into the descriptor that GetSecurityInfo allocated. One owner
    // releases both, and it has to live until the last entry has been read.
    tarnwick::UniqueLocal own(sd);
    // A null list is not an empty one: it would give everyone full access.
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 3);
    // Local System, the Administrators group and interactive users. The loop compares by position,
    // so a change in the order of the entries fails as well.
    const char* sids[] = {"S-1-5-18", "S-1-5-32-544", "S-1-5-4"};
    for (DWORD i = 0; i < 3; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        // The SID is stored inside the entry, beginning at SidStart, so the field's address is the
        // SID and its value means nothing by itself.
        EXPECT_EQ(SidText(&ace->SidStart), sids[i]);
    }
}

// That access list as Windows applies it to another user, which only Windows shows (Wine runs
// every process as one user): signed on interactively, a second standard user may read and
// write the mapping but not take it over; signed on over the network (no Interactive group),
// not open it at all.
TEST(Memory, ASecondUserOpensTheMappingOnlyAsItsAccessListSays)
{
    if (RunningUnderWine())
        GTEST_SKIP() << "Wine runs every process as one user: only Windows shows a second user's access";
    SecondUser user;
    if (!user.why().empty())
        GTEST_SKIP() << user.why();
    const std::string name = UniqueMappingName("user");
    UniqueHandle mapping(CreateSharedMemory(name.c_str(), 0, 4096));
    ASSERT_TRUE(mapping);
    ASSERT_NE(mapping.get(), INVALID_HANDLE_VALUE);

    const struct {
        DWORD logon;
        const char* kind;
        bool readWrite;
    } rows[] = {{LOGON32_LOGON_INTERACTIVE, "interactive", true}, {LOGON32_LOGON_NETWORK, "network", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        DWORD error = 0;
        UniqueHandle token(user.Logon(row.logon, &error));
        if (!token) {
            ADD_FAILURE() << "the second account's " << row.kind << " logon was refused, error " << error;
            continue;
        }
        bool readWrite = false, all = false, impersonated = false;
        std::thread([&] {
            if (!(impersonated = ImpersonateLoggedOnUser(token.get()) != FALSE))
                return;
            const auto opens = [&](DWORD access) {
                UniqueHandle h(OpenFileMappingA(access, FALSE, name.c_str()));
                return static_cast<bool>(h);
            };
            readWrite = opens(FILE_MAP_READ | FILE_MAP_WRITE);
            all = opens(FILE_MAP_ALL_ACCESS);
            RevertToSelf();
        }).join();
        ASSERT_TRUE(impersonated);
        EXPECT_EQ(readWrite, row.readWrite);
        EXPECT_FALSE(all) << "another user may take over the caller's mapping";
    }
}

TEST(Memory, OpenedMappingSharesTheBytesAndIsNotInherited)
{
    const std::string name = UniqueMappingName("open");
    UniqueHandle created(CreateSharedMemory(name.c_str(), 0, 4096));
    ASSERT_TRUE(created);
    // The handle is good for a new mapping and for an existing one, so the last error is what
    // tells them apart. It must be read before another call can overwrite it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    UniqueHandle opened(OpenSharedMemory(name.c_str()));
    ASSERT_TRUE(opened);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(opened.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    UniqueView first(MapSharedMemory(created.get()));
    UniqueView second(MapSharedMemory(opened.get()));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Two different addresses, so the bytes that show up on the other side below come through the
    // mapping and not through one shared pointer.
    EXPECT_NE(first.get(), second.get());
    memcpy(first.get(), "written", 8);
    EXPECT_STREQ(static_cast<const char*>(second.get()), "written");
    // Five bytes with the NUL, ending at 4005 and so within the 4096 of the mapping. This checks
    // the other direction, and a place far from the start.
    memcpy(static_cast<char*>(second.get()) + 4000, "back", 5);
    EXPECT_STREQ(static_cast<const char*>(first.get()) + 4000, "back");
}

// The second call asks for 12288 bytes and succeeds, but the mapping keeps its 4096. A caller that
// trusted the size it asked for would write past the end of the view, so it has to look at the
// last error or at the view itself.
TEST(Memory, ExistingNameComesBackWithItsOldSize)
{
    const std::string name = UniqueMappingName("again");
    UniqueHandle first(CreateSharedMemory(name.c_str(), 0, 4096));
    ASSERT_TRUE(first);
    UniqueHandle second(CreateSharedMemory(name.c_str(), 0, 3 * 4096));
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    UniqueView view(MapSharedMemory(second.get()));
    ASSERT_TRUE(view);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(view.get(), &info, sizeof(info)), sizeof(info));
    EXPECT_EQ(info.RegionSize, 4096u);
}

TEST(Memory, RefusalsGiveNullNotInvalidHandle)
{
    // A new mapping of size 0 is refused by the platform; so is a name taken by an event.
    EXPECT_EQ(CreateSharedMemory(UniqueMappingName("empty").c_str(), 0, 0), nullptr);
    const std::string taken = UniqueMappingName("event");
    // Events and mappings share one namespace for their names. The name stays taken while this
    // handle is open, so `event` has to live past the call below.
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, taken.c_str()));
    ASSERT_TRUE(event);
    EXPECT_EQ(CreateSharedMemory(taken.c_str(), 0, 16), nullptr);

    EXPECT_EQ(OpenSharedMemory(UniqueMappingName("missing").c_str()), nullptr);
    EXPECT_EQ(OpenSharedMemory(nullptr), nullptr);
    EXPECT_EQ(MapSharedMemory(nullptr), nullptr);
}

TEST(Memory, MappingIsGoneOnceViewAndHandlesAreReleased)
{
    const std::string name = UniqueMappingName("gone");
    // The process may have mapped views of its own, so the test compares with this count and does
    // not expect zero.
    const size_t views = MappedViewCount();
    {
        UniqueHandle created(CreateSharedMemory(name.c_str(), 0, 64));
        ASSERT_TRUE(created);
        // Declared after the handle and so released before it: leaving the block unmaps the view
        // first, then closes the last handle.
        UniqueView view(MapSharedMemory(created.get()));
        ASSERT_TRUE(view);
        EXPECT_EQ(MappedViewCount(), views + 1);
        EXPECT_TRUE(MappingExists(name));
        // Wine forgets the name once the last handle is closed, even while a view remains;
        // Windows keeps it until the view goes too. Both are gone afterwards.
    }
    EXPECT_FALSE(MappingExists(name));
    EXPECT_EQ(MappedViewCount(), views);
}

}  // namespace
