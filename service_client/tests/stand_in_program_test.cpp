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

// The program with its stdout on a pipe of this test's; the handle to read from.
struct Captured {
    tarnwick::UniqueHandle process, output;
};

bool StartCaptured(const std::string& arguments, Captured* started)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0))
        return false;
    tarnwick::UniqueHandle reader(read), writer(write);
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = "\"" + WindowsPath(g_program) + "\" " + arguments;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    started->process.reset(pi.hProcess);
    started->output = std::move(reader);
    return true;   // our copy of the write end goes with `writer`
}

// Reads until the text holds a whole line, or the output ends.
std::string ReadLine(HANDLE output)
{
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (text.find('\n') == std::string::npos && ReadFile(output, buffer, sizeof(buffer), &got, nullptr) && got)
        text.append(buffer, got);
    return text;
}

TEST(StandInProgram, HelpPrintsTheUsageAndExitsZero)
{
    ASSERT_FALSE(g_program.empty()) << "pass the stand-in's path";
    Captured run;
    ASSERT_TRUE(StartCaptured("--help", &run));
    const std::string text = ReadLine(run.output.get());
    ASSERT_EQ(WaitForSingleObject(run.process.get(), 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(run.process.get(), &code);
    EXPECT_EQ(code, 0u);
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
    Captured run;
    ASSERT_TRUE(StartCaptured(pipe + " --stop-event " + stopName, &run));
    const std::string line = ReadLine(run.output.get());
    // Served already: the call needs no wait beyond the line.
    ServiceReply reply = SentinelReply();
    const int result = CallService0000(pipe.c_str(), &reply);
    SetEvent(stop.get());
    if (WaitForSingleObject(run.process.get(), 20000) != WAIT_OBJECT_0)
        TerminateProcess(run.process.get(), 1);
    EXPECT_EQ(line.rfind("stand_in_service: ready on " + pipe, 0), 0u) << line;
    EXPECT_EQ(result, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        g_program = argv[1];
    return RUN_ALL_TESTS();
}
