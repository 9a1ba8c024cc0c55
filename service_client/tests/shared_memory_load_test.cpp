// Many callers at once: every exchange answered with its own result, names never shared
// between threads, and nothing left behind. A correctness test; it measures no time.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::test::StandInBufferOutput;
using tarnwick::test::StandInTextResult;

constexpr int kThreads = 16;
// 16 x 8 x 3 exchanges in the default suite, 16 x 500 x 3 in the full run.
const int kExchangesPerKind = LoadCount(8, 500);

struct Tally {
    DWORD threadId = 0;
    long wrong = 0;       // failed, or answered with another exchange's result
    std::string firstWrong;
};

// One thread's exchanges, the three kinds in turn, with texts and sizes of its own.
void Exchanges(int thread, int count, Tally& tally)
{
    tally.threadId = GetCurrentThreadId();
    char text[64];
    BYTE input[64];
    BYTE output[64], expected[64];
    const auto wrong = [&](const char* what, int i) {
        if (tally.wrong++ == 0)
            tally.firstWrong = std::string(what) + " #" + std::to_string(i);
    };
    for (int i = 0; i < count; ++i) {
        snprintf(text, sizeof(text), "thread %d exchange %d", thread, i);
        const DWORD length = static_cast<DWORD>(strlen(text) + 1);
        DWORD result = 0;
        if (CallServiceMapped0107(nullptr, text, &result) != 1 ||
            result != StandInTextResult(0x0107, reinterpret_cast<BYTE*>(text), length))
            wrong("0107", i);
        if (CallServiceMapped0207(nullptr, text, &result) != 1 ||
            result != StandInTextResult(0x0207, reinterpret_cast<BYTE*>(text), length))
            wrong("0207", i);

        // Sizes change from call to call: a mapping left over under a reused name would show.
        const DWORD in = 1 + (i * 7 + thread) % 64;
        const DWORD out = 1 + (i * 13 + thread) % 64;
        for (DWORD k = 0; k < in; ++k)
            input[k] = static_cast<BYTE>(thread * 31 + i + k);
        memset(output, 0, sizeof(output));
        StandInBufferOutput(i, reinterpret_cast<BYTE*>(text), length, input, in, expected, out);
        if (CallServiceMapped0002(nullptr, text, i, input, in, output, out) != 1 ||
            memcmp(output, expected, out) != 0)
            wrong("0002", i);
    }
}

std::vector<Tally> RunThreads(int count)
{
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(Exchanges, t, count, std::ref(tallies[t]));
    for (auto& t : threads)
        t.join();
    return tallies;
}

TEST(Load, SixteenThreadsOfExchangesAllRightAndNothingLeft)
{
    // Each caller holds two connections at once.
    MappingService s(tarnwick::kDefaultPipeName, {}, 2 * kThreads + 4);
    ASSERT_TRUE(s.service.Start());

    // The platform makes some objects once, on the first contention: warm up before counting.
    RunThreads(2);
    ASSERT_TRUE(s.service.WaitForEnded(s.service.ConnectionCount(), kServiceWaitMs));
    const size_t setUpsBefore = s.duties.SetUps().size();
    const size_t handlesBefore = PipeAndMappingHandles();
    const size_t viewsBefore = MappedViewCount();

    const std::vector<Tally> tallies = RunThreads(kExchangesPerKind);

    std::set<DWORD> threadIds;
    for (const Tally& t : tallies) {
        EXPECT_EQ(t.wrong, 0) << "thread " << t.threadId << ", first: " << t.firstWrong;
        threadIds.insert(t.threadId);
    }
    ASSERT_EQ(threadIds.size(), static_cast<size_t>(kThreads));

    ASSERT_TRUE(s.service.WaitForEnded(s.service.ConnectionCount(), kServiceWaitMs));
    const auto setUps = s.duties.SetUps();
    ASSERT_EQ(setUps.size() - setUpsBefore, static_cast<size_t>(kThreads) * kExchangesPerKind * 3);
    std::set<std::string> names;
    long existed = 0, foreign = 0;
    for (size_t i = setUpsBefore; i < setUps.size(); ++i) {
        const auto& u = setUps[i];
        existed += u.existed;   // another live exchange had the same name
        bool ours = false;
        for (DWORD id : threadIds)
            ours = ours || IsCallNameOfThread(u.name, id);
        foreign += !ours;
        names.insert(u.name);
    }
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(foreign, 0);
    for (const std::string& name : names)
        ASSERT_FALSE(MappingExists(name)) << name;
    EXPECT_EQ(s.duties.HeldMappings(), 0u);
    EXPECT_EQ(MappedViewCount(), viewsBefore);
    EXPECT_EQ(PipeAndMappingHandles(), handlesBefore);
}

}  // namespace
