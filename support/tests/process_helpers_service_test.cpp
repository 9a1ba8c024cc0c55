// IsServiceRunning against a real service of ours, installed, started, held, stopped and
// deleted through the service control manager.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sup_test_support.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::UniqueService;

// A test service, deleted again however the test ends.
class TestService {
public:
    // Registration can fail at either call, and then service_ stays empty with no error raised.
    // Tests therefore assert Installed() before they use the other methods, which pass the handle
    // on unchecked.
    explicit TestService(const std::string& arguments) : name_(tarnwick::test::UniqueName("svc"))
    {
        manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager_)
            return;
        // The path is quoted so that a blank in it does not end the program name. For "run" the
        // stored image reads "...\test_service.exe" run.
        const std::string image = "\"" + tarnwick::test::Helper("test_service.exe") + "\" " + arguments;
        service_.reset(CreateServiceA(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                      image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    ~TestService()
    {
        if (service_)
            tarnwick::test::StopAndDeleteService(service_.get());
    }

    bool Installed() const { return static_cast<bool>(service_); }
    const char* Name() const { return name_.c_str(); }
    bool Start() const { return StartServiceA(service_.get(), 0, nullptr) != FALSE; }
    bool Stop() const
    {
        // Being accepted by the service is not enough: the call reports success only once
        // SERVICE_STOPPED has been reached, so a query right after it cannot meet a service still
        // stopping.
        SERVICE_STATUS status = {};
        return ControlService(service_.get(), SERVICE_CONTROL_STOP, &status) && WaitFor(SERVICE_STOPPED);
    }

    DWORD State() const { return tarnwick::test::ServiceState(service_.get()); }
    bool WaitFor(DWORD state) const { return tarnwick::test::WaitForState(service_.get(), state); }

private:
    std::string name_;
    // Members are destroyed in reverse order, after the destructor body: the service is deleted
    // through its handle first, then service_ goes, then manager_.
    UniqueService manager_;
    UniqueService service_;
};

TEST(IsServiceRunning, NoSuchService)
{
    EXPECT_EQ(IsServiceRunning(tarnwick::test::UniqueName("nosvc").c_str()), 0);
    // An empty or null name gets the same plain 0 as an unknown one.
    EXPECT_EQ(IsServiceRunning(""), 0);
    EXPECT_EQ(IsServiceRunning(nullptr), 0);
}

TEST(IsServiceRunning, StoppedRunningAndStoppedAgain)
{
    TestService service("run");
    ASSERT_TRUE(service.Installed());
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(IsServiceRunning(service.Name()), 0);

    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING));
    EXPECT_EQ(IsServiceRunning(service.Name()), 1);

    ASSERT_TRUE(service.Stop());
    EXPECT_EQ(IsServiceRunning(service.Name()), 0);
}

TEST(IsServiceRunning, StillStartingIsNotRunning)
{
    const std::string eventName = "Global\\" + tarnwick::test::UniqueName("svc-hold");
    // Manual-reset and unsignalled, and created before the service starts, so the event already
    // exists when the service looks for it.
    UniqueHandle hold(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(hold);
    TestService service("hold " + eventName);
    ASSERT_TRUE(service.Installed());
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitFor(SERVICE_START_PENDING));
    EXPECT_EQ(IsServiceRunning(service.Name()), 0);
    // Asking again after the query shows that the 0 was given during SERVICE_START_PENDING, not
    // after a service that had already failed and stopped.
    EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_START_PENDING));   // still held

    SetEvent(hold.get());
    ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING));
    EXPECT_EQ(IsServiceRunning(service.Name()), 1);
    ASSERT_TRUE(service.Stop());
}

TEST(IsServiceRunning, OneOfWinesOwnServices)
{
    // PlugPlay starts with every Wine session; a service we did not make answers the same way.
    EXPECT_EQ(IsServiceRunning("PlugPlay"), 1);
}

}  // namespace
