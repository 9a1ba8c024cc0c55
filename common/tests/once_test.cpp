// The one-time build guard, driven with builds of our own from many threads at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "once.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;

struct BuildProbe {
    volatile LONG calls = 0;
    volatile LONG failuresLeft = 0;
    volatile LONG state = 0;
    HANDLE go = nullptr;
};

bool SlowBuild(void* context)
{
    BuildProbe* probe = static_cast<BuildProbe*>(context);
    InterlockedIncrement(&probe->calls);
    Sleep(20);   // widen the window in which others arrive while building
    return InterlockedDecrement(&probe->failuresLeft) < 0;
}

struct Racer {
    BuildProbe* probe;
    bool result;
};

DWORD WINAPI RaceToBuild(void* context)
{
    Racer* racer = static_cast<Racer*>(context);
    if (WaitForSingleObject(racer->probe->go, 30000) != WAIT_OBJECT_0)
        return 1;   // never released: counts as a failed build
    racer->result = tarnwick::BuildOnce(&racer->probe->state, SlowBuild, racer->probe);
    return 0;
}

TEST(BuildOnce, ThirtyTwoThreadsRunOneBuildAndRetryAFailedOne)
{
    constexpr int kThreads = 32;
    const struct {
        const char* name;
        LONG failures;
    } cases[] = {{"first build succeeds", 0}, {"first build fails", 1}, {"two builds fail", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildProbe probe;
        probe.failuresLeft = c.failures;
        UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        probe.go = go.get();
        std::vector<Racer> racers(kThreads, Racer{&probe, false});
        std::vector<UniqueHandle> threads;
        for (Racer& racer : racers) {
            threads.emplace_back(CreateThread(nullptr, 0, RaceToBuild, &racer, 0, nullptr));
            ASSERT_TRUE(threads.back());
        }
        SetEvent(go.get());
        for (UniqueHandle& thread : threads)
            ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);

        int failed = 0;
        for (const Racer& racer : racers)
            failed += racer.result ? 0 : 1;
        // Each failed build fails only its own caller; a waiter then builds again.
        EXPECT_EQ(probe.calls, c.failures + 1);
        EXPECT_EQ(failed, c.failures);
        EXPECT_EQ(probe.state, 2);
        EXPECT_TRUE(tarnwick::BuildOnce(&probe.state, SlowBuild, &probe));
        EXPECT_EQ(probe.calls, c.failures + 1);
    }
}

// A build again while the word says built: one more build, with the word held; a failed one
// leaves the word not built, so the next BuildOnce builds.
TEST(BuildOnce, BuildAgainRunsOneMoreBuildWhateverTheState)
{
    BuildProbe probe;
    EXPECT_TRUE(tarnwick::BuildOnce(&probe.state, SlowBuild, &probe));
    EXPECT_TRUE(tarnwick::BuildAgain(&probe.state, SlowBuild, &probe));
    EXPECT_EQ(probe.calls, 2);
    EXPECT_EQ(probe.state, tarnwick::kOnceBuilt);

    probe.failuresLeft = 1;
    EXPECT_FALSE(tarnwick::BuildAgain(&probe.state, SlowBuild, &probe));
    EXPECT_EQ(probe.state, tarnwick::kOnceNotBuilt);
    EXPECT_TRUE(tarnwick::BuildOnce(&probe.state, SlowBuild, &probe));
    EXPECT_EQ(probe.calls, 4);
}

}  // namespace
