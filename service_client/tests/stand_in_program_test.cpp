// The stand-in service as a program of its own, as other processes and demos use it.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "test_support.h"

namespace {

using namespace tarnwick::test;

std::string g_program;   // the stand-in's path: the command line's, else the helpers'

TEST(StandInProgram, ServesItsPipeUntilTheStopEvent)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    const std::string pipe = UniquePipeName("program");
    char events[2][64];
    snprintf(events[0], sizeof(events[0]), "tarnwick-test-ready-%lu", GetCurrentProcessId());
    snprintf(events[1], sizeof(events[1]), "tarnwick-test-stop-%lu", GetCurrentProcessId());
    // Both events exist before the program starts, so it can find them by name. They are
    // manual-reset: once set they stay set, and a side that begins to wait late still sees the
    // signal.
    tarnwick::UniqueHandle ready(CreateEventA(nullptr, TRUE, FALSE, events[0]));
    tarnwick::UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, events[1]));
    ASSERT_TRUE(ready && stop);

    const std::string commandLine = "\"" + WindowsPath(g_program) + "\" " + pipe + " --ready-event " +
                              events[0] + " --stop-event " + events[1];
    ChildProcess process;
    ASSERT_TRUE(process.Start("", commandLine)) << process.startError();

    const bool started = WaitForSingleObject(ready.get(), 20000) == WAIT_OBJECT_0;
    ServiceReply reply = SentinelReply();
    int result = 0;
    if (started) {
        const ReadBound bound("the stand-in program's reply to 0x0103");
        result = CallService0103(pipe.c_str(), "abc", &reply);
    }
    // The outcome of the start is kept in `started` and asserted only after the stop signal and
    // the wait. An ASSERT returns from the test at once, and placed earlier it would skip the
    // orderly end of the program.
    SetEvent(stop.get());
    const bool ended = process.Wait(20000);
    ASSERT_TRUE(started);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data[0], 0x03);
    EXPECT_EQ(reply.data[2], 0x08);   // the payload length the service read
    ASSERT_TRUE(ended);
    EXPECT_EQ(process.exitCode(), 0u);
}

// The program with its stdout and stderr on a pipe of this test's.
bool StartCaptured(const std::string& arguments, ChildProcess* started)
{
    ChildOptions options;
    options.captureOutput = true;
    options.captureErrors = true;
    return started->Start("", "\"" + WindowsPath(g_program) + "\" " + arguments, options);
}

TEST(StandInProgram, HelpPrintsTheUsageAndExitsZero)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    ChildProcess run;
    ASSERT_TRUE(StartCaptured("--help", &run));
    const std::string text = run.ReadLine();
    ASSERT_TRUE(run.Wait(20000));
    EXPECT_EQ(run.exitCode(), 0u);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // text begins with the usage line.
    EXPECT_EQ(text.rfind("usage: stand_in_service", 0), 0u) << text;
}

TEST(StandInProgram, PrintsALineOnceClientsMayConnect)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    const std::string pipe = UniquePipeName("readyline");
    char stopName[64];
    snprintf(stopName, sizeof(stopName), "tarnwick-test-stopline-%lu", GetCurrentProcessId());
    tarnwick::UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, stopName));
    ASSERT_TRUE(stop);
    ChildProcess run;
    ASSERT_TRUE(StartCaptured(pipe + " --stop-event " + stopName, &run));
    const std::string line = run.ReadLine();
    // Served already: the call needs no wait beyond the line.
    ServiceReply reply = SentinelReply();
    int result = 0;
    {
        // The block ends the bound right after the call, so its time limit covers the reply and
        // not the program's shutdown below.
        const ReadBound bound("the stand-in program's reply to 0x0000");
        result = CallService0000(pipe.c_str(), &reply);
    }
    SetEvent(stop.get());
    run.EndsWithin(20000);   // else it is ended as `run` goes
    EXPECT_EQ(line.rfind("stand_in_service: ready on " + pipe, 0), 0u) << line;
    EXPECT_EQ(result, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_program = argc > 1 ? argv[1] : Helper("stand_in_service.exe");
    return RUN_ALL_TESTS();
}
