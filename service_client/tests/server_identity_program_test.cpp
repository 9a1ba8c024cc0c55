// The client against who serves the default pipe, under the service control manager: with the
// sample service installed by its own installer, another program serving the name (while the
// service is stopped, and beside it while it runs) gets no byte from any call; once the service
// is removed, the same program serves as a stand-in does. The sample service and installer are
// found with the helpers, the squatter is built beside this test.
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
    InstalledService()
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        medium_ = std::string(temp) + UniqueName("medium");
        setup_ = medium_ + "\\SETUP.EXE";
        if (!CreateDirectoryA(medium_.c_str(), nullptr) ||
            !CopyFileA(Helper("sample_installer.exe").c_str(), setup_.c_str(), TRUE) ||
            !CopyFileA(Helper("TarnwickService.exe").c_str(), (medium_ + "\\TarnwickService.exe").c_str(), TRUE))
            return;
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

    bool installed = false;

private:
    std::string medium_, setup_;
};

// Another program serving the default pipe for as long as the object lives; Finish ends it and
// reads what reached it.
class Squatter {
public:
    Squatter()
    {
        const std::string readyName = UniqueName("ready"), stopName = UniqueName("stop");
        ready_.reset(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
        stop_.reset(CreateEventA(nullptr, TRUE, FALSE, stopName.c_str()));
        ChildOptions options;
        options.captureOutput = true;
        if (!process_.Start("",
                            "\"" + BesideThisProgram("pipe_squatter.exe") + "\" " + protocol::kDefaultPipeName + " " +
                                readyName + " " + stopName,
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

// Every kind of call the client makes to the default pipe, reached by a null name or by that
// name: each fails as with no service, its reply left as it was.
void ExpectRefused(int round)
{
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* name :
         {static_cast<const char*>(nullptr), protocol::kDefaultPipeName, "\\\\.\\PIPE\\tarnwickpipe"}) {
        tarnwick::UniqueFile connection(ConnectServicePipe(name));
        EXPECT_FALSE(connection) << (name ? name : "(null)");
    }
    ServiceReply reply = SentinelReply();
    EXPECT_EQ(CallService0000(nullptr, &reply), 0);
    EXPECT_EQ(CallService0103(nullptr, "secret text", &reply), 0);
    EXPECT_EQ(CallService0305(protocol::kDefaultPipeName, "one", "two", &reply), 0);
    EXPECT_TRUE(IsSentinel(reply));
    DWORD result = 0xCDCDCDCD;
    EXPECT_EQ(CallServiceMapped0107(nullptr, "abcd", &result), 0);
    EXPECT_EQ(result, 0xCDCDCDCDu);
    EXPECT_EQ(OpenServiceSharedMemory("Global\\0000000000000000-squatted", 0, 64), nullptr);
}

TEST(ServerIdentity, AnotherProgramServingWhileTheServiceIsStoppedGetsNoByte)
{
    InstalledService service;
    ASSERT_TRUE(service.installed);
    ASSERT_TRUE(service.Stop());
    Squatter squatter;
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
    EXPECT_GE(connections, static_cast<unsigned long>(kCalls) * 8) << "every refused call reached the squatter";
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
