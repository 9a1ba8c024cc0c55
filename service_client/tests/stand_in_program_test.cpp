// The stand-in service as a program of its own, as other processes and demos use it.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using namespace tarnwick::test;

std::string g_program;   // the stand-in's path, from the command line

TEST(StandInProgram, ServesItsPipeUntilTheStopEvent)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    const std::string pipe = UniquePipeName("program");
    char events[2][64];
    snprintf(events[0], sizeof(events[0]), "tarnwick-test-ready-%lu", GetCurrentProcessId());
    snprintf(events[1], sizeof(events[1]), "tarnwick-test-stop-%lu", GetCurrentProcessId());
    tarnwick::UniqueHandle ready(CreateEventA(nullptr, TRUE, FALSE, events[0]));
    tarnwick::UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, events[1]));
    ASSERT_TRUE(ready && stop);

    std::string commandLine = "\"" + WindowsPath(g_program) + "\" " + pipe + " --ready-event " +
                              events[0] + " --stop-event " + events[1];
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi))
        << GetLastError();
    tarnwick::UniqueHandle process(pi.hProcess);
    tarnwick::UniqueHandle thread(pi.hThread);

    const bool started = WaitForSingleObject(ready.get(), 20000) == WAIT_OBJECT_0;
    ServiceReply reply = SentinelReply();
    const int result = started ? CallService0103(pipe.c_str(), "abc", &reply) : 0;
    SetEvent(stop.get());
    const bool ended = WaitForSingleObject(process.get(), 20000) == WAIT_OBJECT_0;
    if (!ended)
        TerminateProcess(process.get(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data[0], 0x03);
    EXPECT_EQ(reply.data[2], 0x08);   // the payload length the service read
    ASSERT_TRUE(ended);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        g_program = argv[1];
    return RUN_ALL_TESTS();
}
