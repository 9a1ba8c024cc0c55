// The client against who serves the default pipe, under the service control manager: with the
// sample service installed by its own installer, another program serving the name (while the
// service is stopped, and beside it while it runs) gets no byte from any call; once the service
// is removed, the same program serves as a stand-in does. The sample service's and installer's
// paths come from the environment (SAMPLE_SERVICE, SAMPLE_INSTALLER), the squatter is built
// beside this test.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>

#include <string>

#include "child_process.h"
#include "protocol.h"
#include "support.h"
#include "test_support.h"
#include "sup_test_support.h"

namespace {

namespace protocol = tarnwick::protocol;
using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
using tarnwick::UniqueService;
using namespace tarnwick::test;

constexpr int kCalls = 12;   // per kind of call; the squatter must be reached many times over

UniqueService OpenTheService(DWORD access)
{
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    return UniqueService(manager ? OpenServiceA(manager.get(), protocol::kServiceName, access) : nullptr);
}

// The sample service as its installer leaves it: installed from a medium folder of its own and
// running. Removed by the installer again, and whatever is left of it however the test ends: a
// service left behind would serve the default pipe of the tests that follow.
class InstalledService {
public:
    // The medium, and unless told otherwise the service installed from it.
    explicit InstalledService(bool install = true)
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        medium_ = std::string(temp) + UniqueName("medium");
        setup_ = medium_ + "\\SETUP.EXE";
        if (!CreateDirectoryA(medium_.c_str(), nullptr) ||
            !CopyFileA(PathFromEnvironment("SAMPLE_INSTALLER").c_str(), setup_.c_str(), TRUE) ||
            !CopyFileA(PathFromEnvironment("SAMPLE_SERVICE").c_str(), (medium_ + "\\TarnwickService.exe").c_str(), TRUE))
            return;
        prepared = true;
        if (install)
            installed = RunSetup() == 0 && IsServiceRunning(protocol::kServiceName) == 1;
    }
    ~InstalledService()
    {
        if (OpenTheService(SERVICE_QUERY_STATUS))
            RunSetup();
        UniqueService service(OpenTheService(SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
        if (service)
            StopAndDeleteService(service.get());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, protocol::kServiceParametersKey);
        DeleteFileA(setup_.c_str());
        DeleteFileA((medium_ + "\\TarnwickService.exe").c_str());
        RemoveDirectoryA(medium_.c_str());
    }
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;

    // The installer's second run removes what the first installed.
    DWORD RunSetup() { return RunChild(setup_, "\"" + setup_ + "\"", medium_.c_str(), 120000); }

    bool Stop()
    {
        UniqueService service(OpenTheService(SERVICE_STOP | SERVICE_QUERY_STATUS));
        SERVICE_STATUS status = {};
        return service && ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
               WaitForState(service.get(), SERVICE_STOPPED);
    }

    bool prepared = false;
    bool installed = false;

private:
    std::string medium_, setup_;
};

// Another program serving the default pipe for as long as the object lives, under its own
// spelling of the name and with at most `instances` instances; Finish ends it and reads what
// reached it.
class Squatter {
public:
    explicit Squatter(const char* spelling = protocol::kDefaultPipeName, DWORD instances = PIPE_UNLIMITED_INSTANCES)
    {
        const std::string readyName = UniqueName("ready"), stopName = UniqueName("stop");
        ready_.reset(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
        stop_.reset(CreateEventA(nullptr, TRUE, FALSE, stopName.c_str()));
        ChildOptions options;
        options.captureOutput = true;
        if (!process_.Start("",
                            "\"" + BesideThisProgram("pipe_squatter.exe") + "\" " + spelling + " " + readyName +
                                " " + stopName +
                                (instances == PIPE_UNLIMITED_INSTANCES ? "" : " " + std::to_string(instances)),
                            options))
            return;
        const HANDLE waits[] = {ready_.get(), process_.handle()};
        ready = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }

    // False when it did not end in time or did not say what reached it.
    bool Finish(unsigned long* connections, unsigned long* bytes)
    {
        SetEvent(stop_.get());
        if (!process_.Wait(20000) || process_.exitCode() != 0)
            return false;
        const std::string said = process_.ReadAll();
        return sscanf(said.c_str(), "connections=%lu bytes=%lu", connections, bytes) == 2;
    }

    bool ready = false;

private:
    UniqueHandle ready_, stop_;
    ChildProcess process_;
};

// Every spelling by which the system reaches the default pipe (measured under Wine; on Windows
// a spelling its wait does not take fails before anything is opened). The check is the same for
// each: a server it refuses gets no byte, and its forged reply is never taken.
const char* const kDefaultPipeSpellings[] = {
    nullptr,
    "\\\\.\\pipe\\TarnwickPipe",
    "\\\\.\\PIPE\\tarnwickpipe",
    "\\\\?\\pipe\\TarnwickPipe",
    "\\\\?\\PIPE\\TARNWICKPIPE",
    "//./pipe/TarnwickPipe",
    "\\\\.\\pipe/TarnwickPipe",
    "\\\\.\\pipe\\.\\TarnwickPipe",
    "\\\\.\\pipe\\x\\..\\TarnwickPipe",
    "\\\\.\\.\\pipe\\TarnwickPipe",
    "\\\\.\\pipe\\\\TarnwickPipe",
    "\\\\.\\pipe\\TarnwickPipe.",
    "\\\\.\\pipe\\TarnwickPipe\\.",
};
constexpr int kCallsPerSpelling = 2;
constexpr int kCallsPerRound = kCallsPerSpelling * sizeof(kDefaultPipeSpellings) / sizeof(kDefaultPipeSpellings[0]) + 4;

const char* Shown(const char* spelling)
{
    return spelling ? spelling : "(null)";
}

// Every kind of call the client makes to the default pipe, under every spelling: each fails as
// with no service, its reply left as it was.
void ExpectRefused(int round)
{
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* spelling : kDefaultPipeSpellings) {
        tarnwick::UniqueFile connection(ConnectServicePipe(spelling));
        EXPECT_FALSE(connection) << Shown(spelling);
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(CallService0103(spelling, "secret text", &reply), 0) << Shown(spelling);
        EXPECT_TRUE(IsSentinel(reply)) << Shown(spelling) << ": the forged reply was taken";
    }
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(CallService0000(nullptr, &reply), 0);
    EXPECT_EQ(CallService0305(protocol::kDefaultPipeName, "one", "two", &reply), 0);
    EXPECT_TRUE(IsSentinel(reply));
    DWORD result = 0xCDCDCDCD;
    EXPECT_EQ(CallServiceMapped0107(nullptr, "abcd", &result), 0);
    EXPECT_EQ(result, 0xCDCDCDCDu);
    EXPECT_EQ(OpenServiceSharedMemory("Global\\0000000000000000-squatted", 0, 64), nullptr);
}

// Every spelling reaches the service itself and gets its answer: the check refuses no one but
// another server.
void ExpectServed()
{
    for (const char* spelling : kDefaultPipeSpellings) {
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(CallService0000(spelling, &reply), 1) << Shown(spelling);
        DWORD version = 0;
        memcpy(&version, reply.data + 6, sizeof(version));
        EXPECT_EQ(version, 0x00011E00u) << Shown(spelling) << ": not the sample service's answer";
    }
}

TEST(ServerIdentity, AnotherProgramServingWhileTheServiceIsStoppedGetsNoByte)
{
    InstalledService service;
    ASSERT_TRUE(service.installed);
    ExpectServed();
    ASSERT_TRUE(service.Stop());
    // Its own spelling of the name: the system names the pipe as its first server spelt it.
    Squatter squatter("\\\\.\\PIPE\\TARNWICKPIPE");
    ASSERT_TRUE(squatter.ready);

    for (int round = 0; round < kCalls; ++round)
        ExpectRefused(round);

    // A name the caller gives itself is the caller's to vouch for: it is served whatever runs.
    const std::string own = UniquePipeName("own");
    StandInOptions options;
    options.pipeName = own;
    StandInService standIn(std::move(options));
    ASSERT_TRUE(standIn.Start());
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(CallService0000(own.c_str(), &reply), 1);
    EXPECT_EQ(reply.status, 0);

    unsigned long connections = 0, bytes = 0;
    ASSERT_TRUE(squatter.Finish(&connections, &bytes));
    EXPECT_GE(connections, static_cast<unsigned long>(kCalls) * kCallsPerRound)
        << "every refused call reached the squatter";
    EXPECT_EQ(bytes, 0u);
}

TEST(ServerIdentity, AnExtraInstanceBesideTheRunningServiceGetsNoByte)
{
    InstalledService service;
    ASSERT_TRUE(service.installed);
    Squatter squatter;
    ASSERT_TRUE(squatter.ready);

    // Each call reaches the service and gets its answer, or reaches the squatter and fails as
    // with no service, its reply left as it was.
    int answered = 0, refused = 0;
    for (int round = 0; round < kCalls * 4; ++round) {
        SCOPED_TRACE("call " + std::to_string(round));
        if (round % 2 == 0) {
            ServiceReply reply = SentinelReply();
            if (CallService0000(nullptr, &reply) == 1) {
                ++answered;
                DWORD version = 0;
                memcpy(&version, reply.data + 6, sizeof(version));
                EXPECT_EQ(reply.status, 0);
                EXPECT_EQ(version, 0x00011E00u) << "the sample service's answer";
            } else {
                ++refused;
                EXPECT_TRUE(IsSentinel(reply));
            }
        } else {
            DWORD result = 0xCDCDCDCD;
            if (CallServiceMapped0107(nullptr, "abcd", &result) == 1) {
                ++answered;
                EXPECT_EQ(result, 4u);
            } else {
                ++refused;
                EXPECT_EQ(result, 0xCDCDCDCDu);
            }
        }
    }

    unsigned long connections = 0, bytes = 0;
    ASSERT_TRUE(squatter.Finish(&connections, &bytes));
    EXPECT_GT(connections, 0u) << "the squatter was never reached: nothing was shown";
    EXPECT_GT(refused, 0);
    EXPECT_GT(answered, 0) << "the service was never reached";
    EXPECT_EQ(bytes, 0u);
}

TEST(ServerIdentity, AnotherProgramHoldingTheNameThroughTheInstallIsStillRefusedAfterwards)
{
    // One instance at most: under Wine, which ignores FILE_FLAG_FIRST_PIPE_INSTANCE, the limit
    // is what keeps the service's first instance out, as that flag does on Windows.
    Squatter squatter("\\\\.\\PIPE\\TARNWICKPIPE", 1);
    ASSERT_TRUE(squatter.ready);
    InstalledService service(false);
    ASSERT_TRUE(service.prepared);
    EXPECT_EQ(service.RunSetup(), 4u) << "not the installer's code for a pipe name another process holds";

    // Left registered and stopped, so that the client goes on comparing servers.
    UniqueService registered(OpenTheService(SERVICE_QUERY_STATUS));
    ASSERT_TRUE(registered) << "the install was undone: with nothing registered the squatter is trusted";
    EXPECT_EQ(IsServiceRegistered(), 1);
    SERVICE_STATUS status = {};
    ASSERT_TRUE(QueryServiceStatus(registered.get(), &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Wine 8's service control manager reports 0 here whatever the service set; Windows keeps
    // the service's own code.
    if (status.dwWin32ExitCode != NO_ERROR) {
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(status.dwServiceSpecificExitCode, 1u) << "the code that says another process holds the name";
    }

    for (int round = 0; round < 2; ++round)
        ExpectRefused(round);
    unsigned long connections = 0, bytes = 0;
    ASSERT_TRUE(squatter.Finish(&connections, &bytes));
    EXPECT_GT(connections, 0u) << "the squatter was never reached: nothing was shown";
    EXPECT_EQ(bytes, 0u);
}

TEST(ServerIdentity, WithTheServiceRemovedAnotherProgramServesAsAStandIn)
{
    {
        InstalledService service;
        ASSERT_TRUE(service.installed);
        ASSERT_EQ(service.RunSetup(), 0u);   // removed again
    }
    ASSERT_FALSE(OpenTheService(SERVICE_QUERY_STATUS)) << "a TarnwickService is registered";
    Squatter standIn;
    ASSERT_TRUE(standIn.ready);
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(CallService0103(nullptr, "abc", &reply), 1);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.data[0], 0x03);   // the stand-in's answer begins with the request's code
    unsigned long connections = 0, bytes = 0;
    ASSERT_TRUE(standIn.Finish(&connections, &bytes));
    EXPECT_EQ(connections, 1u);
    EXPECT_EQ(bytes, 6u + 4u + 4u);   // header, length, "abc" and its NUL
}

}  // namespace
