// tarnwick-check from outside: --help, the command lines it refuses before sending anything,
// the sample service's serving code with one duty broken at a time (each fails its check,
// every check prints its line, the run ends within its bound), and a pipe served by a process
// other than the registered service's.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "check_list.h"
#include "kit_runs.h"
#include "protocol.h"
#include "unique.h"

namespace {

using namespace tarnwick::kit_test;
using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
using tarnwick::UniqueService;

TEST(TarnwickCheck, HelpListsEveryCheckAndTheExitCodes)
{
    const std::string check = Helper("tarnwick-check.exe");
    for (const char* help : {"--help", "-h"}) {
        Captured run = RunCaptured(check, help);
        EXPECT_EQ(run.exitCode, 0u) << help;
        EXPECT_NE(run.output.find("usage: tarnwick-check"), std::string::npos) << run.output;
        for (const tarnwick::check::CheckInfo& c : tarnwick::check::kChecks) {
            EXPECT_NE(run.output.find(std::string(c.name) + " "), std::string::npos) << c.name;
            EXPECT_NE(run.output.find(c.duty), std::string::npos) << c.name;
        }
        EXPECT_NE(run.output.find("3  no service answers"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("2  usage error"), std::string::npos) << run.output;
    }
}

TEST(TarnwickCheck, UsageErrorsShowWhatIsWanted)
{
    const std::string check = Helper("tarnwick-check.exe");
    struct Case {
        const char* arguments;
        const char* shown;
    } const kCases[] = {
        {"--pipe TarnwickPipe", "\\\\.\\pipe\\NAME"},
        {"--pipe \\\\.\\TarnwickPipe", "\\\\.\\pipe\\NAME"},
        {"--help --pipe \\\\.\\pipe\\TarnwickPipe", "--help stands alone"},
        {"--bogus", "--help lists the checks and the exit codes"},
        {"--all --exchange 0107 --text a", "--all sends each mapped call with inputs of its own"},
        {"--all --all", "--all given twice"},
    };
    for (const Case& c : kCases) {
        Captured run = RunCaptured(check, c.arguments, true);
        EXPECT_EQ(run.exitCode, 2u) << c.arguments;
        EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
        EXPECT_TRUE(run.verdicts.empty()) << run.output;   // no check ran
    }
}

// The exit code of the check started with a wide command line: ChildProcess starts programs
// with an ANSI one, which could not carry the text this is about.
DWORD RunWide(const std::wstring& arguments)
{
    const std::string check = Helper("tarnwick-check.exe");
    std::wstring line(check.size() + 1, L'\0');
    line.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, check.c_str(), -1, &line[0], static_cast<int>(line.size())) - 1));
    line = L"\"" + line + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 0xFFFFFFFF;
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 0xFFFFFFFF;
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0)
        TerminateProcess(process.get(), code);
    else
        GetExitCodeProcess(process.get(), &code);
    return code;
}

TEST(TarnwickCheck, ATextTheCodePageCannotHoldIsRefusedBeforeAnythingIsSent)
{
    if (GetACP() == CP_UTF8)
        GTEST_SKIP() << "the ANSI code page is UTF-8: it holds every text";
    // No pipe of this name: a text that goes through gets as far as "no service" (3); one
    // refused is refused before that (2).
    const std::wstring pipe = L"--pipe \\\\.\\pipe\\kit-no-such-pipe-" + std::to_wstring(GetTickCount());
    EXPECT_EQ(RunWide(pipe + L" --exchange 0107 --text snow\u2603man"), 2u);
    EXPECT_EQ(RunWide(pipe + L" --exchange 0207 --text \u65e5\u672c\u8a9e\uff3c"), GetACP() == 932 ? 3u : 2u);
    EXPECT_EQ(RunWide(pipe + L" --exchange 0107 --text plain"), 3u);
}

// --------------------------------------------------------------------------------------------

struct ModeCase {
    const char* duty;
    const char* arguments;
    const char* failing;     // the check that fails
    const char* seen;        // in its line
    std::vector<const char*> notRun;   // checks reported not run, because `failing` hung
};

void ExpectFailsItsCheck(const ModeCase& c)
{
    SCOPED_TRACE(std::string(c.duty) + " " + c.arguments);
    BrokenServer server(c.duty);
    ASSERT_TRUE(server.ready);
    const Captured run = RunCaptured(Helper("tarnwick-check.exe"), c.arguments);
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    ExpectEveryLine(run);
    EXPECT_LT(run.ms, 180000u) << run.output;
    EXPECT_EQ(run.verdicts.at("serve"), "PASS") << run.output;
    EXPECT_EQ(run.verdicts.at(c.failing), "FAIL") << run.output;
    EXPECT_NE(run.saw.at(c.failing).find(c.seen), std::string::npos) << run.output;
    // Under the FAIL line: the duty it judged.
    const std::string duty = std::string("     duty: ") + tarnwick::check::kChecks[tarnwick::check::CheckIndex(c.failing)].duty;
    EXPECT_NE(run.output.find(duty), std::string::npos) << run.output;
    for (const char* id : c.notRun) {
        EXPECT_EQ(run.verdicts.at(id), "FAIL") << id;
        EXPECT_EQ(run.saw.at(id), std::string("not run: ") + c.failing + " hung") << id;
    }
    // A check that does not build on the broken duty still passes.
    for (const char* id : {"framing"}) {
        if (std::string(id) != c.failing) {
            EXPECT_NE(run.verdicts.at(id), "FAIL") << id << "\n" << run.output;
        }
    }
}

// The faulty services: the sample's serving code with one duty broken (broken_service.cpp), a
// row for each fault and the check that must catch it. Each row is a test of its own, so that
// the rows may be shared out among runs (GTEST_TOTAL_SHARDS).
const char kText[] = "--exchange 0107 --text abc";
const char kBuffer[] = "--exchange 0002 --text t --input 0102 --output-length 4";
// A mapping of 4,097 bytes made smaller than a page: the call's bytes must not go into it.
const std::string kOverPage = "--exchange 0107 --text " + std::string(4088, 'x');
const ModeCase kBrokenCases[] = {
    {"small-mapping", kOverPage.c_str(), "mapping-filled", "gives a view that does not hold them", {}},
    {"split-reply", kText, "one-reply", "in pieces", {}},
    {"single-instance", "", "second-instance", "", {}},
    {"close-after-reply", kText, "further-request", "", {}},
    {"mapping-not-made", "--exchange 0207 --text abc", "mapping-made", "", {}},
    {"mapping-held", kText, "mapping-released", "still opens", {}},
    {"mapping-held", kBuffer, "mapping-released", "still opens", {}},
    {"misread", "", "framing", "", {}},
    {"serial", "", "second-instance", "while one connection was held idle", {}},
    {"serial", kText, "second-instance", "no reply to Request0106 on it within 5000 ms",
     {"mapping-made", "mapping-access", "mapping-kept", "mapping-filled", "mapping-released"}},
    {"hang-second", "", "further-request", "no reply to Request0100 after Request0106 on the same connection",
     {"mapping-kept", "mapping-released"}},
    {"hang-second", kText, "further-request", "within 5000 ms",
     {"mapping-kept", "mapping-filled", "mapping-released"}},
    {"output-offset", kBuffer, "mapping-filled", "bytes 2 to 3 of the output kept", {}},
    {"result-16bit", kText, "mapping-filled", "bytes 2 to 3 of the result word kept", {}},
    {"result-16bit", kBuffer, "mapping-filled", "bytes 2 to 3 of the output kept", {}},
    {"extra-bytes", "", "one-reply", "followed by", {}},
    {"small-mapping", "", "mapping-made", "smaller than asked", {}},
    {"small-mapping", kText, "mapping-made", "smaller than asked", {}},
    {"mapping-dropped", "", "mapping-kept", "before Request0100 went out", {}},
    {"kept-after-release", "", "mapping-released", "still opens", {}},
    {"kept-after-release", kText, "mapping-released", "still opens", {}},
    {"existing-name", "", "mapping-made", "a name in use already", {}},
    {"existing-name", kBuffer, "mapping-made", "a name in use already", {}},
    {"open-instances", "", "pipe-access", "FILE_CREATE_PIPE_INSTANCE", {}},
    {"pipe-dac", "", "pipe-access", "WRITE_DAC, WRITE_OWNER", {}},
    {"pipe-read-only", "", "pipe-access", "not the client's", {}},
    {"crash-unknown", "", "unknown-code", "the unknown code 0x7777", {}},
    {"status-8002", "", "refusals", "0x8002 (kept for the client", {}},
    {"any-name", "", "foreign-names", "Global\\OtherVendorSection", {}},
    {"mapping-everyone", "", "mapping-access", "S-1-1-0", {}},
    {"no-cap", "", "oversized-header", "still open", {}},
    {"first-connections", "", "fresh-connections", "connection", {}},
    {"ends-after-requests", "", "fresh-connections", "connection", {}},
    {"handle-leak", "", "fresh-connections", "more, beyond", {}},
    {"stale-result", "--all", "mapping-filled", "sent twice, got two results", {}},
    {"small-payload", "--all", "largest-payload", "65536 payload bytes", {}},
    {"connection-cap", "--all", "concurrent-calls", "at once", {}},
};

class BrokenDuty : public testing::TestWithParam<ModeCase> {};

TEST_P(BrokenDuty, FailsItsCheck) { ExpectFailsItsCheck(GetParam()); }

INSTANTIATE_TEST_SUITE_P(TarnwickCheck, BrokenDuty, testing::ValuesIn(kBrokenCases),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             std::string name = std::to_string(info.index) + "_" + info.param.duty;
                             for (char& ch : name) {
                                 if (ch == '-')
                                     ch = '_';
                             }
                             return name;
                         });

// A fault that slows no check down, for the tests that need a server of another process.
const char kQuickFault[] = "kept-after-release";

// What the launcher would misread in the registration, with a service on the pipe.
TEST(TarnwickCheck, RegistrationFailsWhatTheLauncherMisreads)
{
    struct Case {
        const char* name;
        DWORD type;               // of Version; 0: no Parameters key at all
        std::vector<BYTE> version;
        const char* seen;
    };
    const DWORD old = 130;
    const BYTE* oldBytes = reinterpret_cast<const BYTE*>(&old);
    const Case kCases[] = {
        {"no Parameters key", 0, {}, "no key"},
        {"Version 130", REG_DWORD, {oldBytes, oldBytes + 4}, "below 0x00011E00"},
        {"Version as text", REG_SZ, {'1', '.', '3', '0', 0}, "not a REG_DWORD"},
        {"right, but no service registered", REG_DWORD, {0x00, 0x1E, 0x01, 0x00}, "knows no"},
    };
    BrokenServer server(kQuickFault);
    ASSERT_TRUE(server.ready);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.type) {
            UniqueKey key;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, tarnwick::protocol::kServiceParametersKey, 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                      ERROR_SUCCESS);
            RegSetValueExA(key.get(), tarnwick::protocol::kVersionValue, 0, c.type, c.version.data(),
                           static_cast<DWORD>(c.version.size()));
            RegSetValueExA(key.get(), tarnwick::protocol::kInstallPathValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>("C:\\Tarnwick"), 12);
        }
        const Captured run = RunCaptured(Helper("tarnwick-check.exe"), "");
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, tarnwick::protocol::kServiceParametersKey);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, tarnwick::protocol::kServiceKey);
        EXPECT_EQ(run.verdicts.at("registration"), "FAIL") << run.output;
        EXPECT_NE(run.saw.at("registration").find(c.seen), std::string::npos) << run.output;
    }
}

TEST(TarnwickCheck, CallerRightsFailsAServiceThatUsesItsOwnRights)
{
    BrokenServer server("own-rights");
    ASSERT_TRUE(server.ready);
    const Captured run = RunCaptured(Helper("tarnwick-check.exe"), "--exchange 0207 --text abc");
    ExpectEveryLine(run);
    const std::string& verdict = run.verdicts.at("caller-rights");
    if (verdict == "SKIP") {
        // Wine 8: a pipe server gets its own token whatever its caller's, so no service can act
        // with a caller's rights, and the check says so instead of judging.
        EXPECT_EQ(run.saw.at("caller-rights").rfind("cannot be shown on this system", 0), 0u) << run.output;
        return;
    }
    EXPECT_EQ(verdict, "FAIL") << run.output;
    EXPECT_EQ(run.exitCode, 1u) << run.output;
}

// --------------------------------------------------------------------------------------------

// "TarnwickService" registered with the sample service's program, for as long as the object
// lives; removed however the test ends.
class Registration {
public:
    Registration()
    {
        manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        const std::string image = "\"" + Helper("TarnwickService.exe") + "\"";
        service_.reset(CreateServiceA(manager_.get(), tarnwick::protocol::kServiceName, "Tarnwick Service",
                                      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_IGNORE, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                                      nullptr));
    }
    ~Registration()
    {
        if (service_)
            tarnwick::test::StopAndDeleteService(service_.get());
    }
    bool Start()
    {
        return StartServiceA(service_.get(), 0, nullptr) &&
               tarnwick::test::WaitForState(service_.get(), SERVICE_RUNNING);
    }
    explicit operator bool() const { return static_cast<bool>(service_); }

private:
    UniqueService manager_, service_;
};

TEST(TarnwickCheck, ServerIdentityFailsAPipeServedByAnotherProcess)
{
    const std::string check = Helper("tarnwick-check.exe");
    {
        // No service registered: nothing to compare.
        BrokenServer squatter(kQuickFault);
        ASSERT_TRUE(squatter.ready);
        const Captured run = RunCaptured(check, "");
        EXPECT_EQ(run.verdicts.at("server-identity"), "SKIP") << run.output;
        EXPECT_NE(run.saw.at("server-identity").find(std::to_string(squatter.id())), std::string::npos)
            << run.output;
    }
    Registration registration;
    ASSERT_TRUE(registration) << GetLastError();
    {
        // Registered but stopped: whoever serves the pipe is not the service.
        BrokenServer squatter(kQuickFault);
        ASSERT_TRUE(squatter.ready);
        const Captured run = RunCaptured(check, "");
        EXPECT_EQ(run.verdicts.at("server-identity"), "FAIL") << run.output;
        EXPECT_NE(run.saw.at("server-identity").find("not running"), std::string::npos) << run.output;
    }
    ASSERT_TRUE(registration.Start());
    {
        const Captured run = RunCaptured(check, "");
        EXPECT_EQ(run.verdicts.at("server-identity"), "PASS") << run.output;
    }
    {
        // Running, with instances of another process beside its own (Wine enforces neither the
        // pipe's access list nor the first instance's flag, so the squatter gets them): among
        // the connections held at once, some are the squatter's.
        BrokenServer squatter(kQuickFault);
        ASSERT_TRUE(squatter.ready);
        const Captured run = RunCaptured(check, "");
        EXPECT_EQ(run.verdicts.at("server-identity"), "FAIL") << run.output;
        EXPECT_NE(run.saw.at("server-identity").find(std::to_string(squatter.id())), std::string::npos)
            << run.output;
    }
}

}  // namespace
