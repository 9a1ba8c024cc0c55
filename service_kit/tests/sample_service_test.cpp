// The sample Tarnwick Service under the prefix's service control manager, from outside: what it
// does with requests that a careless or hostile caller sends, seen as a client sees it.
// The service's path comes from the environment (KIT_SERVICE) as a host path.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "protocol.h"
#include "service_client.h"
#include "support.h"
#include "unique.h"

namespace {

namespace protocol = tarnwick::protocol;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueService;

// A host path from the environment, in the DOS form (Z:\...) that Windows programs take.
std::string ProgramPath(const char* variable)
{
    char value[MAX_PATH * 2] = {};
    const DWORD n = GetEnvironmentVariableA(variable, value, sizeof(value));
    if (n == 0 || n >= sizeof(value))
        return std::string();
    using ToDos = WCHAR*(CDECL*)(const char*);
    auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (value[0] != '/' || !toDos)
        return value;
    WCHAR* wide = toDos(value);
    if (!wide)
        return value;
    char dos[MAX_PATH * 2] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, dos, sizeof(dos), nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, wide);
    return dos;
}

DWORD ServiceState(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

bool WaitForState(SC_HANDLE service, DWORD state)
{
    for (int i = 0; i < 3000; ++i) {
        if (ServiceState(service) == state)
            return true;
        Sleep(10);
    }
    return false;
}

// The sample service, registered and running for the tests of this file; stopped and deleted
// afterwards however they end.
class SampleServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager_)
            return;
        const std::string image = "\"" + ProgramPath("KIT_SERVICE") + "\"";
        service_ = CreateServiceA(manager_, protocol::kServiceName, "Tarnwick Service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                  image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (service_ && StartServiceA(service_, 0, nullptr))
            running_ = WaitForState(service_, SERVICE_RUNNING);
    }

    static void TearDownTestSuite()
    {
        if (service_) {
            SERVICE_STATUS status = {};
            if (ControlService(service_, SERVICE_CONTROL_STOP, &status))
                WaitForState(service_, SERVICE_STOPPED);
            DeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_)
            CloseServiceHandle(manager_);
        service_ = manager_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(running_) << "the sample service did not start"; }

    static SC_HANDLE manager_;
    static SC_HANDLE service_;
    static bool running_;
};

SC_HANDLE SampleServiceTest::manager_ = nullptr;
SC_HANDLE SampleServiceTest::service_ = nullptr;
bool SampleServiceTest::running_ = false;

// A name of the client's own form that no call of this program makes at the same time.
std::string FreshName()
{
    static LONG counter = 0;
    char name[64];
    snprintf(name, sizeof(name), "Global\\%.8lX%.8lX-SAMPLETEST", GetCurrentProcessId(),
             static_cast<unsigned long>(GetTickCount() + InterlockedIncrement(&counter)));
    return name;
}

bool Opens(const std::string& name)
{
    UniqueHandle h(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    return static_cast<bool>(h);
}

TEST_F(SampleServiceTest, LetsGoOfTheMappingOn0100)
{
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    const std::string name = FreshName();
    ServiceReply reply = {};
    ASSERT_EQ(RequestServiceMapping(pipe.get(), name.c_str(), 0, 64, &reply), 1);
    ASSERT_EQ(reply.status, protocol::kStatusOk);
    EXPECT_TRUE(Opens(name)) << "made and kept until 0x0100";
    ASSERT_EQ(SendRequest0100(pipe.get(), &reply), 1);
    EXPECT_EQ(reply.status, protocol::kStatusOk);
    // The connection is still open: only the service's letting go makes the name disappear.
    EXPECT_FALSE(Opens(name)) << "the service still holds the mapping after 0x0100";
}

TEST_F(SampleServiceTest, RefusesANameWhoseMappingExistsAlready)
{
    const std::string name = FreshName();
    UniqueHandle existing(CreateSharedMemory(name.c_str(), 0, 16));
    ASSERT_TRUE(existing && existing.get() != INVALID_HANDLE_VALUE);
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    ServiceReply reply = {};
    ASSERT_EQ(RequestServiceMapping(pipe.get(), name.c_str(), 0, 4096, &reply), 1);
    EXPECT_EQ(reply.status, protocol::kStatusNoMapping) << "took over a mapping that was someone else's";
}

TEST_F(SampleServiceTest, AnswersEveryStatusWithItsOneMeaning)
{
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    struct Case {
        const char* what;
        std::vector<BYTE> request;
        WORD status;
    };
    const Case kCases[] = {
        {"unknown code", {0x08, 0x01, 0, 0, 0, 0}, protocol::kStatusUnknownCode},
        {"0x0103 whose length field disagrees", {0x03, 0x01, 4, 0, 0, 0, 9, 0, 0, 0}, protocol::kStatusMalformed},
        {"0x0207 naming no mapping",
         {0x07, 0x02, 17, 0, 0, 0, /* value */ 0, 0, 0, 0, /* size */ 0, 0, 0, 0, 12, 0, 0, 0,
          /* name length */ 1, 0, 0, 0, 'x'},
         protocol::kStatusNoMapping},
        {"0x0000", {0, 0, 0, 0, 0, 0}, protocol::kStatusOk},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(WritePipeExact(pipe.get(), c.request.data(), static_cast<DWORD>(c.request.size())), 1) << c.what;
        ServiceReply reply = {};
        ASSERT_EQ(ReceiveReply(pipe.get(), &reply), 1) << c.what;
        EXPECT_EQ(reply.status, c.status) << c.what;
    }
}

}  // namespace
