// The kit's programs under Wine: tarnwick-check against the sample service, against servers that
// each break one duty, against no service and with bad command lines; the sample service under
// the service control manager; the sample installer installing and removing it for real.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "kit_runs.h"
#include "service_client.h"
#include "protocol.h"
#include "support.h"
#include "unique.h"
#include "sup_test_support.h"

namespace {

namespace protocol = tarnwick::protocol;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
using tarnwick::UniqueService;
using namespace tarnwick::kit_test;


// --------------------------------------------------------------------------------------------

TEST(TarnwickCheck, UsageErrorsSendNothing)
{
    const std::string check = Helper("tarnwick-check.exe");
    const char* const kLines[] = {"extra", "--pipe", "--exchange 0107", "--text abc", "--exchange 0103 --text a",
                                  "--exchange 0107 --text a --input 00", "--exchange 0002 --text a --input 0"};
    for (const char* line : kLines) {
        Captured run = RunCaptured(check, line);
        EXPECT_EQ(run.exitCode, 2u) << line;
        EXPECT_EQ(run.output, "") << line;
    }
}

TEST(TarnwickCheck, NoServiceIsExitCodeThree)
{
    const std::string check = Helper("tarnwick-check.exe");
    for (const std::string& args : {std::string(), "--pipe \\\\.\\pipe\\" + UniqueName("none") + " --exchange 0107 --text a"}) {
        Captured run = RunCaptured(check, args);
        EXPECT_EQ(run.exitCode, 3u) << run.output;
        ExpectEveryLine(run);
        EXPECT_EQ(run.verdicts["serve"], "FAIL");
        for (const tarnwick::check::CheckInfo& c : tarnwick::check::kChecks) {
            if (std::string(c.name) != "serve") {
                EXPECT_EQ(run.verdicts[c.name], "SKIP") << c.name;
            }
        }
    }
}

// --------------------------------------------------------------------------------------------

using tarnwick::test::ServiceState;
using tarnwick::test::WaitForState;

// True only if the service can be opened; a failure for another reason also reads as absent. Both
// handles close on return, which ServiceGoesWithin relies on: a handle kept here would itself hold
// a deleted service in place.
bool ServiceExists()
{
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueService service(OpenServiceA(manager.get(), protocol::kServiceName, SERVICE_QUERY_STATUS));
    return static_cast<bool>(service);
}

// A deleted service goes once the last handle to it is closed, the stopped service process's
// own among them, which a loaded machine may close a moment after the service said it stopped.
bool ServiceGoesWithin(DWORD ms)
{
    // The service is looked up before the limit is tested, so ms = 0 still gives one look. Only
    // the sleeps are counted, not the time the lookups take: 10000 means up to 1000 sleeps of 10
    // ms and a last look after them.
    for (DWORD waited = 0; ServiceExists(); waited += 10) {
        if (waited >= ms)
            return false;
        Sleep(10);
    }
    return true;
}

// Whatever a test leaves of the service ("TarnwickService", its registration and its
// program) is removed however the test ends: a service left behind would serve the default
// pipe of the tests that follow.
class ServiceCleanup {
public:
    ~ServiceCleanup()
    {
        UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
        UniqueService service(
            OpenServiceA(manager.get(), protocol::kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
        if (service)
            tarnwick::test::StopAndDeleteService(service.get());
        // Done whether or not a service was found, because a registration can stand alone, as in
        // AnOlderRegistrationIsRemovedThenTheNewOneInstalled.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, protocol::kServiceParametersKey);
    }
};

// What the client sees of a running sample service.
void ExpectAnswering()
{
    ServiceReply reply = {};
    // A failed ASSERT leaves only this function; the calling test goes on with its next line.
    ASSERT_EQ(CallService0000(nullptr, &reply), 1);
    EXPECT_EQ(reply.status, 0);
    DWORD version;
    // Copied out because offset 6 is not aligned for a DWORD. The value carries the major number
    // above the minor one: 0x00011E00 has 1, then 0x1E = 30, for version 1.30.
    memcpy(&version, reply.data + 6, 4);
    EXPECT_EQ(version, 0x00011E00u);
    DWORD result = 0;
    ASSERT_EQ(CallServiceMapped0107(nullptr, "abcd", &result), 1);
    EXPECT_EQ(result, 4u);
    // One input byte has to fill three output bytes. 0x10 ^ 0x5A is 0x4A, expected in the first
    // and in the last byte, so a reply that transformed only the byte supplied would fail.
    BYTE output[3] = {};
    const BYTE input[] = {0x10};
    ASSERT_EQ(CallServiceMapped0002(nullptr, "t", 0, input, 1, output, 3), 1);
    EXPECT_EQ(output[0], 0x10 ^ 0x5A);
    EXPECT_EQ(output[2], 0x10 ^ 0x5A);
}

TEST(SampleService, RunsUnderTheServiceControlManagerAndPassesEveryCheck)
{
    ServiceCleanup cleanup;
    ASSERT_FALSE(ServiceExists()) << "a TarnwickService is installed already";
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    const std::string image = "\"" + Helper("TarnwickService.exe") + "\"";
    UniqueService service(CreateServiceA(manager.get(), protocol::kServiceName, "Tarnwick Service", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                         image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service) << GetLastError();
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 0);

    ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING));
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 1);
    ExpectAnswering();

    // The registration the installer writes, which the launcher reads.
    UniqueKey parameters;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, protocol::kServiceParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, parameters.put(), nullptr),
              ERROR_SUCCESS);
    const DWORD version = protocol::kRequiredVersion;
    const char installPath[] = "C:\\Program Files\\Tarnwick";
    RegSetValueExA(parameters.get(), protocol::kVersionValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                   sizeof(version));
    RegSetValueExA(parameters.get(), protocol::kInstallPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(installPath),
                   sizeof(installPath));
    parameters.reset();

    const std::string check = Helper("tarnwick-check.exe");
    for (const char* args : {"", "--exchange 0107 --text abc", "--exchange 0207 --text \"two words\"",
                             "--exchange 0002 --text t --input 00ff10 --output-length 32", "--all"}) {
        Captured run = RunCaptured(check, args);
        ExpectEveryLine(run);
        const bool all = strcmp(args, "--all") == 0;
        const bool call = args[0] != '\0';
        for (const tarnwick::check::CheckInfo& c : tarnwick::check::kChecks) {
            const std::string id = c.name;
            // Where a pipe server never gets its caller's token (Wine), caller-rights says why
            // it cannot be shown.
            if (call && id == "caller-rights" && run.verdicts[id] == "SKIP") {
                EXPECT_EQ(run.saw[id].rfind("cannot be shown on this system", 0), 0u) << run.saw[id];
                continue;
            }
            const bool judged = c.scope == tarnwick::check::Scope::kEveryRun ||
                                (c.scope == tarnwick::check::Scope::kCall && call) || all;
            EXPECT_EQ(run.verdicts[id], judged ? "PASS" : "SKIP") << id << " " << args << "\n" << run.output;
        }
        EXPECT_EQ(run.exitCode, 0u) << args << "\n" << run.output;
        // A plain run names what it left out, and the option that judges it.
        EXPECT_EQ(run.output.find("tarnwick-check --all judges them") != std::string::npos, !all) << run.output;
    }

    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForState(service.get(), SERVICE_STOPPED));
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 0);
    EXPECT_EQ(ConnectServicePipe(nullptr), INVALID_HANDLE_VALUE);   // the pipe went with it
    ASSERT_TRUE(DeleteService(service.get()));
    service.reset();
    EXPECT_TRUE(ServiceGoesWithin(10000));
}

// --------------------------------------------------------------------------------------------

bool Registered(DWORD* version, std::string* installPath)
{
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, protocol::kServiceParametersKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof(*version);
    char path[MAX_PATH] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the stored string
    // has no terminator of its own.
    DWORD pathSize = sizeof(path) - 1;
    // Both values are needed: a key holding Version alone, such as the older registration set up
    // below, counts as not registered. *version may have been overwritten even when the result is
    // false; *installPath changes only on success.
    if (RegQueryValueExA(key.get(), "Version", nullptr, nullptr, reinterpret_cast<BYTE*>(version), &size) != 0 ||
        RegQueryValueExA(key.get(), "InstallPath", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &pathSize) != 0)
        return false;
    *installPath = path;
    return true;
}

DWORD RunInstaller(const std::string& setup, const std::string& folder)
{
    return tarnwick::test::RunChild(setup, "\"" + setup + "\"", folder.c_str(), 120000);
}

// The setup medium's installer folder: SETUP.EXE and the service beside it.
std::string MakeMedium()
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string folder = std::string(temp) + UniqueName("medium");
    CreateDirectoryA(folder.c_str(), nullptr);
    CopyFileA(Helper("sample_installer.exe").c_str(), (folder + "\\SETUP.EXE").c_str(), FALSE);
    CopyFileA(Helper("TarnwickService.exe").c_str(), (folder + "\\TarnwickService.exe").c_str(), FALSE);
    return folder;
}

TEST(SampleInstaller, InstallsForRealAndRemovesAgain)
{
    ServiceCleanup cleanup;
    ASSERT_FALSE(ServiceExists()) << "a TarnwickService is installed already";
    DWORD version = 0;
    std::string path;
    // The installer takes no option and decides by what is registered: a leftover key would turn
    // the first run below into a removal.
    ASSERT_FALSE(Registered(&version, &path));
    const std::string medium = MakeMedium();
    const std::string setup = medium + "\\SETUP.EXE";

    // Not registered: installs 1.30, copied to InstallPath, running.
    ASSERT_EQ(RunInstaller(setup, medium), 0u);
    ASSERT_TRUE(Registered(&version, &path));
    EXPECT_EQ(version, 0x00011E00u);
    const std::string installed = path + "\\TarnwickService.exe";
    EXPECT_NE(GetFileAttributesA(installed.c_str()), INVALID_FILE_ATTRIBUTES) << installed;
    // The registered path must be the copy's folder, not the medium, which may be gone later.
    EXPECT_NE(path, medium);
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 1);
    ExpectAnswering();

    // Registered: stops and deletes the service, the key and the program.
    ASSERT_EQ(RunInstaller(setup, medium), 0u);
    EXPECT_FALSE(Registered(&version, &path));
    EXPECT_TRUE(ServiceGoesWithin(10000));
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 0);
    EXPECT_EQ(GetFileAttributesA(installed.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ConnectServicePipe(nullptr), INVALID_HANDLE_VALUE);
    // Registered() looks only at the parameters key; this makes sure the service's own key above
    // it is gone as well.
    UniqueKey serviceKey;
    EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TarnwickService", 0, KEY_READ,
                            serviceKey.put()),
              ERROR_SUCCESS);
}

TEST(SampleInstaller, AnOlderRegistrationIsRemovedThenTheNewOneInstalled)
{
    ServiceCleanup cleanup;
    // As the launcher meets it: 1.20 registered (here without a service behind it).
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, protocol::kServiceParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // Same layout as the current version: 1, then 0x14 = 20, which is lower than the 0x1E of 1.30.
    const DWORD old = 0x00011400;
    RegSetValueExA(key.get(), "Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old), sizeof(old));
    // Closed before the installer runs, since a registry key deleted while a handle is open lasts
    // until that handle is closed.
    key.reset();
    const std::string medium = MakeMedium();
    const std::string setup = medium + "\\SETUP.EXE";

    DWORD version = 0;
    std::string path;
    // Meeting the older version, this run only removes it. Nothing is installed until the next
    // run, which finds no registration.
    ASSERT_EQ(RunInstaller(setup, medium), 0u);
    EXPECT_FALSE(Registered(&version, &path));
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 0);

    ASSERT_EQ(RunInstaller(setup, medium), 0u);
    ASSERT_TRUE(Registered(&version, &path));
    EXPECT_EQ(version, 0x00011E00u);
    EXPECT_EQ(IsServiceRunning(protocol::kServiceName), 1);

    ASSERT_EQ(RunInstaller(setup, medium), 0u);   // and away again
    // Waits for the service to be really gone, so that a following test does not find it still
    // there and stop at its first assertion.
    EXPECT_TRUE(ServiceGoesWithin(10000));
}

}  // namespace
