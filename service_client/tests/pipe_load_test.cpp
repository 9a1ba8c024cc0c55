// Many callers at once: every call is answered, and nothing is left open afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInService;

constexpr int kThreads = 16;
// 16 x 25 calls in the default suite, 16 x 1000 in the full run.
const int kCallsPerThread = LoadCount(25, 1000);

// Alternates the two exchanges; counts the calls answered by the service, up to the first that
// was not.
int CallRepeatedly(const char* pipe, int calls)
{
    int answered = 0;
    for (int i = 0; i < calls; ++i) {
        ServiceReply reply = SentinelReply();
        const int ok = i % 2 ? CallService0103(pipe, "load", &reply) : CallService0000(pipe, &reply);
        if (ok != 1 || reply.status != 0 || reply.data[0] != (i % 2 ? 0x03 : 0x00))
            break;   // a lost connection would make every later call wait out its 10 s
        ++answered;
    }
    return answered;
}

// kThreads callers at once; what each of them got answered.
std::vector<int> RunCallers(const char* pipe, int callsPerThread)
{
    std::vector<int> answered(kThreads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] { answered[t] = CallRepeatedly(pipe, callsPerThread); });
    for (auto& c : callers)
        c.join();
    return answered;
}

TEST(Load, SixteenThreadsOfCallsAllSucceedAndLeakNoHandle)
{
    const std::string pipe = UniquePipeName("load");
    StandInOptions o;
    o.pipeName = pipe;
    o.listeners = kThreads;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    // A short run first: the platform makes some objects once, on the first contention
    // (the semaphores of critical sections), and those are no leak.
    RunCallers(pipe.c_str(), 20);
    ASSERT_TRUE(service.WaitForEnded(kThreads * 20, 10000));
    const size_t before = PipeAndMappingHandles();

    const std::vector<int> answered = RunCallers(pipe.c_str(), kCallsPerThread);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(answered[t], kCallsPerThread) << "thread " << t;
    const size_t total = size_t{kThreads} * (20 + kCallsPerThread);
    ASSERT_TRUE(service.WaitForEnded(total, 30000));
    EXPECT_EQ(service.ConnectionCount(), total);
    EXPECT_EQ(PipeAndMappingHandles(), before);
}

}  // namespace
