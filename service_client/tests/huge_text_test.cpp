// Texts of 4 GiB and more, which only x86_64 can hold: their lengths with the NUL, or the
// payloads they make, do not fit the protocol's 32-bit fields. Every call refuses them before
// it connects: no connection, nothing sent, the reply record as it was.
#include <gtest/gtest.h>

#include <functional>

#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;

// 4 GiB of text in 1 MiB of memory: one section of 'a' mapped again and again into one range,
// and a last section that ends the text with a NUL.
class HugeTextBlock {
public:
    static constexpr SIZE_T kChunk = SIZE_T{1} << 20;
    static constexpr SIZE_T kChunks = 4097;   // 4 GiB and 1 MiB

    ~HugeTextBlock() { Unmap(); }

    bool Make()
    {
        body_.reset(FilledSection(false));
        tail_.reset(FilledSection(true));
        if (!body_ || !tail_)
            return false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Find a free range, then map the views into it; another thread may take it between.
            void* range = VirtualAlloc(nullptr, kChunks * kChunk, MEM_RESERVE, PAGE_NOACCESS);
            if (!range)
                return false;
            VirtualFree(range, 0, MEM_RELEASE);
            char* base = static_cast<char*>(range);
            for (SIZE_T i = 0; i < kChunks; ++i) {
                HANDLE section = i + 1 < kChunks ? body_.get() : tail_.get();
                void* view = MapViewOfFileEx(section, FILE_MAP_READ, 0, 0, kChunk, base + i * kChunk);
                if (!view)
                    break;
                views_.push_back(view);
            }
            if (views_.size() == kChunks) {
                end_ = base + kChunks * kChunk - 1;
                return true;
            }
            Unmap();
        }
        return false;
    }

    // A text of exactly this many characters.
    const char* OfLength(unsigned long long chars) const { return end_ - chars; }

private:
    static HANDLE FilledSection(bool last)
    {
        HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(kChunk), nullptr);
        if (!section)
            return nullptr;
        tarnwick::UniqueView view(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
        if (!view) {
            CloseHandle(section);
            return nullptr;
        }
        memset(view.get(), 'a', kChunk);
        if (last)
            static_cast<char*>(view.get())[kChunk - 1] = '\0';
        return section;
    }

    void Unmap()
    {
        for (void* view : views_)
            UnmapViewOfFile(view);
        views_.clear();
    }

    tarnwick::UniqueHandle body_, tail_;
    std::vector<void*> views_;
    const char* end_ = nullptr;
};

constexpr unsigned long long k4G = 0x100000000ull;

struct HugeCase {
    const char* name;
    unsigned long long chars;   // of the huge text
    std::function<int(const char* text, ServiceReply* reply)> call;
};

const HugeCase kHugeCases[] = {
    // The text's length with its NUL fits, the payload does not.
    {"0103 4 + (2^32 - 4)", k4G - 5, [](const char* t, ServiceReply* r) { return CallService0103(nullptr, t, r); }},
    {"0203 4 + (2^32 - 4)", k4G - 5, [](const char* t, ServiceReply* r) { return CallService0203(nullptr, t, r); }},
    {"0104 8 + (2^32 - 8)", k4G - 9, [](const char* t, ServiceReply* r) { return CallService0104(nullptr, t, r); }},
    {"0204 8 + (2^32 - 8)", k4G - 9, [](const char* t, ServiceReply* r) { return CallService0204(nullptr, t, r); }},
    {"0105 16 + (2^32 - 16)", k4G - 17,
     [](const char* t, ServiceReply* r) { return CallService0105(nullptr, t, 1, 2, r); }},
    {"0205 8 + (2^32 - 22) + 14", k4G - 23, [](const char* t, ServiceReply* r) { return CallService0205(nullptr, t, r); }},
    {"0305 8 + (2^32 - 9) + 1", k4G - 10,
     [](const char* t, ServiceReply* r) { return CallService0305(nullptr, t, "", r); }},
    {"0305 8 + 1 + (2^32 - 9)", k4G - 10,
     [](const char* t, ServiceReply* r) { return CallService0305(nullptr, "", t, r); }},
    // The length with its NUL does not fit at all.
    {"0103 2^32 with the NUL", k4G - 1, [](const char* t, ServiceReply* r) { return CallService0103(nullptr, t, r); }},
    {"0204 2^32 + 1 with the NUL", k4G, [](const char* t, ServiceReply* r) { return CallService0204(nullptr, t, r); }},
    // The shared-memory exchanges: a mapping of 8 + (2^32 - 8), a request of 36 + 41 + (2^32 - 77),
    // a set-up request of 12 + (2^32 - 12).
    {"Mapped0107", k4G - 9, [](const char* t, ServiceReply*) { return CallServiceMapped0107(nullptr, t, nullptr); }},
    {"Mapped0207", k4G - 9, [](const char* t, ServiceReply*) { return CallServiceMapped0207(nullptr, t, nullptr); }},
    {"Mapped0002", k4G - 78,
     [](const char* t, ServiceReply*) { return CallServiceMapped0002(nullptr, t, 0, nullptr, 0, nullptr, 0); }},
    {"OpenServiceSharedMemory", k4G - 13,
     [](const char* t, ServiceReply*) { return OpenServiceSharedMemory(t, 0, 8) ? 1 : 0; }},
};

TEST(HugeText, LengthsPast32BitsMakeNoConnectionAndLeaveTheReply)
{
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "texts of 4 GiB need a 64-bit address space";
    HugeTextBlock block;
    ASSERT_TRUE(block.Make());
    ASSERT_EQ(strlen(block.OfLength(k4G - 5)), k4G - 5);

    MappingService s;
    ASSERT_TRUE(s.service.Start());
    for (const HugeCase& c : kHugeCases) {
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(c.call(block.OfLength(c.chars), &reply), 0) << c.name;
        EXPECT_TRUE(IsSentinel(reply)) << c.name;
        EXPECT_EQ(s.service.ConnectionCount(), 0u) << c.name << " connected";
    }
    // The service was there all along: the first call that connects is its first connection.
    ASSERT_EQ(CallService0103(nullptr, block.OfLength(3), nullptr), 1);
    ASSERT_TRUE(s.service.WaitForEnded(1, kServiceWaitMs));
    EXPECT_EQ(s.service.ConnectionCount(), 1u);

    // On a connection of the caller's, a set-up request for such a name puts nothing on it.
    {
        tarnwick::UniqueFile pipe(ConnectServicePipe(nullptr));
        ASSERT_TRUE(pipe);
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(RequestServiceMapping(pipe.get(), block.OfLength(k4G - 13), 0, 8, &reply), 0);
        EXPECT_EQ(RequestServiceMapping(pipe.get(), block.OfLength(k4G - 1), 0, 8, &reply), 0);
        EXPECT_TRUE(IsSentinel(reply));
    }
    ASSERT_TRUE(s.service.WaitForEnded(2, kServiceWaitMs));
    EXPECT_TRUE(s.service.Connection(1).bytes.empty());
    EXPECT_TRUE(s.duties.SetUps().empty());
}

// The largest text a 0x0002 exchange can carry: 36 + 41 + (2^32 - 78) = 2^32 - 1 bytes of
// payload with the call's 41-character name. Such a call is not refused: it connects and asks
// for the mapping. The service refuses the set-up, so the 4 GiB never go out.
TEST(HugeText, Mapped0002TextThatJustFitsTheRequestIsNotRefused)
{
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "texts of 4 GiB need a 64-bit address space";
    HugeTextBlock block;
    ASSERT_TRUE(block.Make());
    const ReadBound bound;   // from the call on: making the 4 GiB block is not a wait for a reply

    tarnwick::test::StandInMappingOptions refusing;
    refusing.setUpStatus = tarnwick::test::kStandInMappingFailed;
    MappingService s(tarnwick::kDefaultPipeName, refusing);
    ASSERT_TRUE(s.service.Start());

    EXPECT_EQ(CallServiceMapped0002(nullptr, block.OfLength(k4G - 79), 0, nullptr, 0, nullptr, 0), 0);
    ASSERT_TRUE(s.service.WaitForEnded(2, kServiceWaitMs)) << "the call made no connection";
    const auto setUps = s.duties.SetUps();
    ASSERT_EQ(setUps.size(), 1u);
    EXPECT_EQ(setUps[0].sizeLow, 8u);
    EXPECT_TRUE(s.service.Connection(0).bytes.empty());   // connection A: nothing sent on it
}

}  // namespace
