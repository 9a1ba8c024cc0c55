// The stand-in service program with --mapping: another process makes, keeps and fills the
// shared memory, as the real service does.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "shared_memory_test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::UniqueHandle;

std::string g_program;   // the stand-in's path: the command line's, else the helpers'

TEST(StandInProgram, ServesTheExchangesFromAnotherProcess)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    char events[2][64];
    // The process id keeps two runs at the same time from setting each other's events.
    snprintf(events[0], sizeof(events[0]), "tarnwick-shm-ready-%lu", GetCurrentProcessId());
    snprintf(events[1], sizeof(events[1]), "tarnwick-shm-stop-%lu", GetCurrentProcessId());
    // The events exist before the program starts, so it can find them by name. They are
    // manual-reset and stay set once signalled, even if nobody is waiting yet.
    UniqueHandle ready(CreateEventA(nullptr, TRUE, FALSE, events[0]));
    UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, events[1]));
    ASSERT_TRUE(ready && stop);

    const std::string commandLine = "\"" + WindowsPath(g_program) + "\" --mapping --ready-event " +
                              events[0] + " --stop-event " + events[1];
    ChildProcess process;
    ASSERT_TRUE(process.Start("", commandLine)) << process.startError();

    // Kept in a variable instead of asserted at once, because a return here would skip the stop
    // event and the wait below.
    const bool started = WaitForSingleObject(ready.get(), 20000) == WAIT_OBJECT_0;
    DWORD result0107 = 0, result0207 = 0;
    const BYTE input[4] = {9, 8, 7, 6};
    Bytes output(6, 0xCD);
    int called = 0;
    if (started) {
        const ReadBound bound("the stand-in program's replies to 0x0107, 0x0207 and 0x0002");
        // The calls run in this order and the first failure skips the rest, so called is 1 only
        // when all three succeeded.
        called = CallServiceMapped0107(nullptr, "abc", &result0107) == 1 &&
                 CallServiceMapped0207(nullptr, "abc", &result0207) == 1 &&
                 CallServiceMapped0002(nullptr, "t", 3, input, 4, output.data(), 6) == 1;
    }
    // Set even when the program never reported ready, so that a slow starter is told to end too.
    SetEvent(stop.get());
    const bool ended = process.Wait(20000);
    ASSERT_TRUE(started);
    EXPECT_TRUE(called);

    const BYTE abc[] = "abc";
    EXPECT_EQ(result0107, tarnwick::test::StandInTextResult(0x0107, abc, 4));
    EXPECT_EQ(result0207, tarnwick::test::StandInTextResult(0x0207, abc, 4));
    Bytes expected(6);
    const BYTE t[] = "t";
    tarnwick::test::StandInBufferOutput(3, t, 2, input, 4, expected.data(), 6);
    EXPECT_EQ(output, expected);
    // The exit code means something only once the process has ended.
    ASSERT_TRUE(ended);
    const DWORD code = process.exitCode();
    EXPECT_EQ(code, 0u);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_program = argc > 1 ? argv[1] : Helper("stand_in_service.exe");
    return RUN_ALL_TESTS();
}
