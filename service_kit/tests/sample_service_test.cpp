// The sample Tarnwick Service under the prefix's service control manager, from outside: what it
// does with requests that a careless or hostile caller sends, seen as a client sees it.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <sddl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <iterator>

#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "service_client.h"
#include "support.h"
#include "unique.h"
#include "well_known_sid.h"
#include "child_process.h"
#include "handle_probe.h"
#include "machine.h"
#include "sup_test_support.h"

namespace {

namespace protocol = tarnwick::protocol;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueLocal;
using tarnwick::UniqueService;
using tarnwick::UniqueSid;
using tarnwick::UniqueView;

using tarnwick::WellKnownSid;
using tarnwick::test::ChildProcess;
using tarnwick::test::Helper;
using tarnwick::test::ServiceState;
using tarnwick::test::WaitForState;

// The sample service, registered and running for the tests of this file; stopped and deleted
// afterwards however they end.
class SampleServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager_)
            return;
        const std::string image = "\"" + Helper("TarnwickService.exe") + "\"";
        service_ = CreateServiceA(manager_, protocol::kServiceName, "Tarnwick Service", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                  image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (service_ && StartServiceA(service_, 0, nullptr))
            running_ = WaitForState(service_, SERVICE_RUNNING);
    }

    // Runs after a partly failed setup too, hence the null checks. The service is stopped and
    // deleted while its handle is still open; the service control manager removes a deleted
    // service once it has stopped and its handles are closed. SampleServiceStart registers the
    // same name later, so nothing may be left behind.
    static void TearDownTestSuite()
    {
        if (service_) {
            tarnwick::test::StopAndDeleteService(service_);
            CloseServiceHandle(service_);
        }
        if (manager_)
            CloseServiceHandle(manager_);
        service_ = manager_ = nullptr;
    }

    void SetUp() override
    {
        if (const std::string why = tarnwick::test::WithoutAdministrator(); !running_ && !why.empty())
            GTEST_SKIP() << why << " to register the sample service";
        ASSERT_TRUE(running_) << "the sample service did not start";
    }

    // Gives 0 when the query fails, which the caller has to check before using it as a process id.
    static DWORD ServiceProcessId()
    {
        SERVICE_STATUS_PROCESS status = {};
        DWORD needed = 0;
        return QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                    sizeof(status), &needed)
                   ? status.dwProcessId
                   : 0;
    }

    // Static because gtest makes a new fixture object for each test while the service is shared
    // among them. State that one test leaves in the service is therefore seen by the next.
    static SC_HANDLE manager_;
    static SC_HANDLE service_;
    static bool running_;
};

SC_HANDLE SampleServiceTest::manager_ = nullptr;
SC_HANDLE SampleServiceTest::service_ = nullptr;
bool SampleServiceTest::running_ = false;

// A name of the client's own form, with the calling thread in it as the client puts it there,
// that no call of this program makes at the same time.
std::string FreshName()
{
    static LONG counter = 0;
    char name[64];
    snprintf(name, sizeof(name), "Global\\%.8lX%.8lX-SAMPLETEST", GetCurrentThreadId(),
             static_cast<unsigned long>(GetTickCount() + InterlockedIncrement(&counter)));
    return name;
}

// The handle is closed again on return, so asking does not itself keep the mapping alive. False
// covers every reason for not opening, a denied access as well as a missing name.
bool Opens(const std::string& name)
{
    UniqueHandle h(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    return static_cast<bool>(h);
}

// A named mapping lives as long as some handle or view of it does. The test holds none itself, so
// the name follows what the service holds. It has to be seen open before 0x0100, or its absence
// afterwards would prove nothing.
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

// Creating a file mapping under a name in use succeeds in Windows and hands back the existing
// object, with ERROR_ALREADY_EXISTS as the only sign. The service has to notice that rather than
// report success. The sizes differ too: 16 bytes exist and 4096 are asked for.
TEST_F(SampleServiceTest, RefusesANameWhoseMappingExistsAlready)
{
    const std::string name = FreshName();
    UniqueHandle existing(CreateSharedMemory(name.c_str(), 0, 16));
    // Both forms of failure are ruled out, null and INVALID_HANDLE_VALUE, so that the request
    // below really meets an existing name.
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
    // The cases share one connection, so each also shows that the refusal before it left the
    // stream in step: an unread byte would be taken as part of the next header. The header is the
    // code and a four-byte length, low byte first. In the 0x0103 row the payload is a single
    // length word that claims 9 bytes with none following. In the 0x0207 row 17 is the 16 fixed
    // bytes plus the one-letter name.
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

// ---------------------------------------------------------------------------------------------
// What a caller may have the service do

std::string Hex(WORD v)
{
    // Six characters and the NUL fit, as a WORD has at most four hex digits.
    char text[8];
    snprintf(text, sizeof(text), "0x%04X", v);
    return text;
}

// Not a status any service sends: the exchange broke off before a reply came.
constexpr WORD kNoReply = 0xFFFF;

// One request as raw bytes, its reply's status (kNoReply when none came).
WORD Exchange(HANDLE pipe, const std::vector<BYTE>& request)
{
    ServiceReply reply = {};
    if (!WritePipeExact(pipe, request.data(), static_cast<DWORD>(request.size())) || !ReceiveReply(pipe, &reply))
        return kNoReply;
    return reply.status;
}

// Builds the bytes by hand so that a test can name a section it made itself. The vector starts
// zeroed, which leaves the fields not written here at 0. The header's length leaves out the
// header, and the name goes in without a NUL, its length field giving its end.
std::vector<BYTE> Request0107Naming(const std::string& name, DWORD size)
{
    std::vector<BYTE> r(protocol::kHeaderSize + protocol::at0107::kName + name.size());
    protocol::WriteHeader(r.data(), protocol::kCode0107, static_cast<DWORD>(r.size() - protocol::kHeaderSize));
    BYTE* fixed = r.data() + protocol::kHeaderSize;
    protocol::PutLe32(fixed + protocol::at0107::kSizeLow, size);
    protocol::PutLe32(fixed + protocol::at0107::kNameLength, static_cast<DWORD>(name.size()));
    memcpy(fixed + protocol::at0107::kName, name.data(), name.size());
    return r;
}

// The text exchange's layout in a view: a sentinel result word, the length, the text.
void PutText(BYTE* view, const char* text)
{
    // Counts the NUL, as the exchange expects: 4 for "abc", which makes 12 bytes with the two
    // words before it. Hence the size of 12 in the requests that use this layout. The sentinel is
    // neither 0 nor the 3 that 0x0107 would answer, so a write by the service shows.
    const DWORD length = static_cast<DWORD>(strlen(text) + 1);
    protocol::PutLe32(view + protocol::kTextResultAt, 0xA5A5A5A5);
    protocol::PutLe32(view + protocol::kTextLengthAt, length);
    memcpy(view + protocol::kTextAt, text, length);
}

TEST_F(SampleServiceTest, MakesMappingsOnlyUnderNamesOfTheClientsForm)
{
    const std::string own = FreshName();
    // Each name misses the client's form in its own way: a different shape, the Local namespace,
    // sixteen characters that are not hex digits, no namespace at all, and a further part after a
    // backslash. The cut at 7 takes off "Global\".
    const std::string foreign[] = {
        "Global\\OtherVendorSection",
        "Local\\" + own.substr(7),
        "Global\\" + std::string(16, 'g') + "-LIBTARNWICK_SHARE",
        own.substr(7),
        own + "\\inner",
    };
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    for (const std::string& name : foreign) {
        ServiceReply reply = {};
        ASSERT_EQ(RequestServiceMapping(pipe.get(), name.c_str(), 0, 4096, &reply), 1) << name;
        EXPECT_EQ(reply.status, protocol::kStatusRefused) << name << ": " << Hex(reply.status);
        EXPECT_FALSE(Opens(name)) << name << " was made";
    }
    // Asked on the same connection after the refusals, this shows that the rule does not simply
    // turn everything away and that a refusal leaves the connection usable.
    ServiceReply reply = {};
    ASSERT_EQ(RequestServiceMapping(pipe.get(), own.c_str(), 0, 4096, &reply), 1);
    EXPECT_EQ(reply.status, protocol::kStatusOk) << "the client's own form is still served";
}

// The user SID of this program's token.
std::string OwnUserSid()
{
    UniqueHandle token;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()) ||
        !GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &size))
        return std::string();
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::string SidBytes(WellKnownSid which)
{
    UniqueSid sid;
    if (!tarnwick::MakeWellKnownSid(which, &sid))
        return std::string();
    return std::string(static_cast<const char*>(sid.get()), GetLengthSid(sid.get()));
}

std::string SidText(const std::string& sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(const_cast<char*>(sid.data()), &text))
        return "(not a SID)";
    UniqueLocal owned(text);
    return text;
}

// Has the service make a mapping for this caller on pipe and reads the live mapping's owner,
// group and access list into *descriptor.
void ReadCallersMapping(HANDLE pipe, UniqueLocal* descriptor)
{
    const std::string name = FreshName();
    ServiceReply reply = {};
    ASSERT_EQ(RequestServiceMapping(pipe, name.c_str(), 0, 64, &reply), 1);
    ASSERT_EQ(reply.status, protocol::kStatusOk);
    UniqueHandle live(OpenFileMappingA(READ_CONTROL | FILE_MAP_READ, FALSE, name.c_str()));
    ASSERT_TRUE(live) << GetLastError();
    PSECURITY_DESCRIPTOR read = nullptr;
    ASSERT_EQ(GetSecurityInfo(live.get(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &read),
              static_cast<DWORD>(ERROR_SUCCESS));
    descriptor->reset(read);
}

TEST_F(SampleServiceTest, ACallersMappingNamesNoOneButTheCallerLocalSystemAndAdministrators)
{
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    UniqueLocal descriptor;
    ASSERT_NO_FATAL_FAILURE(ReadCallersMapping(pipe.get(), &descriptor));
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr) << "no access list: everyone may open it";

    const std::string caller = OwnUserSid();
    const std::string allowed[] = {caller, SidBytes(WellKnownSid::LocalSystem), SidBytes(WellKnownSid::Administrators)};
    bool callerNamed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;   // a denying entry gives nobody anything
        const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        const PSID sid = const_cast<DWORD*>(&ace->SidStart);
        const std::string who(static_cast<const char*>(sid), GetLengthSid(sid));
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), who), std::end(allowed))
            << "entry " << i << " grants " << std::hex << ace->Mask << " to " << SidText(who);
        if (who == caller) {
            callerNamed = true;
            EXPECT_EQ(ace->Mask & (GENERIC_READ | GENERIC_WRITE), static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
        }
    }
    EXPECT_TRUE(callerNamed) << "the caller " << SidText(caller) << " may not open its own exchange";
}

// A name of the client's form for another thread, at the time its next call would use.
std::string NameForThread(DWORD thread, DWORD secondsAhead = 0)
{
    char name[64];
    snprintf(name, sizeof(name), "Global\\%.8lX%.8lX-%s", static_cast<unsigned long>(thread),
             static_cast<unsigned long>(time(nullptr) + secondsAhead), protocol::kSharedMemoryBaseName);
    return name;
}

std::vector<DWORD> ThreadsOf(DWORD process)
{
    std::vector<DWORD> threads;
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    if (snapshot && Thread32First(snapshot.get(), &entry)) {
        do {
            if (entry.th32OwnerProcessID == process)
                threads.push_back(entry.th32ThreadID);
        } while (Thread32Next(snapshot.get(), &entry));
    }
    return threads;
}

TEST_F(SampleServiceTest, NamesOfAnotherProcesssThreadsAreRefusedWhileItsCallsGoOn)
{
    // The victim: tarnwick-call's mapped call, again and again, in processes of their own; the
    // names its next calls make are taken here before it makes them.
    const std::string call = Helper("tarnwick-call.exe");
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    int victimCalls = 0, victimFailures = 0, taken = 0;
    std::string saw;
    for (int round = 0; round < 4; ++round) {
        ChildProcess victim;
        ASSERT_TRUE(victim.Start(call, "\"" + call + "\" 0107 abcd", {nullptr, -1, nullptr, false, false,
                                                                           CREATE_SUSPENDED}));
        const std::vector<DWORD> threads = ThreadsOf(victim.id());
        ASSERT_FALSE(threads.empty());
        // One connection per name: the service holds one mapping per connection.
        std::vector<UniqueFile> holding;
        for (DWORD thread : threads) {
            for (DWORD ahead : {0u, 1u, 2u}) {
                const std::string name = NameForThread(thread, ahead);
                holding.emplace_back(ConnectServicePipe(nullptr));
                ASSERT_TRUE(holding.back());
                ServiceReply reply = {};
                ASSERT_EQ(RequestServiceMapping(holding.back().get(), name.c_str(), 0, 4096, &reply), 1);
                EXPECT_EQ(reply.status, protocol::kStatusRefused) << name << ": " << Hex(reply.status);
                if (reply.status == protocol::kStatusOk)
                    ++taken;
            }
        }
        ResumeThread(victim.thread());
        ++victimCalls;
        if (!victim.Wait(60000) || victim.exitCode() != 0) {
            ++victimFailures;
            saw += " exit code " + std::to_string(victim.exitCode());
        }
    }
    EXPECT_EQ(taken, 0) << "names of another process's threads made";
    EXPECT_EQ(victimFailures, 0) << victimFailures << " of " << victimCalls << " of the victim's calls failed:" << saw;

    // No thread at all, and the service's own, likewise.
    for (DWORD thread : {0ul, ServiceProcessId() ? ThreadsOf(ServiceProcessId()).front() : 0ul}) {
        ServiceReply reply = {};
        ASSERT_EQ(RequestServiceMapping(pipe.get(), NameForThread(thread).c_str(), 0, 4096, &reply), 1);
        EXPECT_EQ(reply.status, protocol::kStatusRefused) << thread;
    }
}

// A 64-byte section under NAME whose access list holds one entry: ACCESS allowed to WHO.
void CreateSectionAllowing(DWORD access, PSID who, const std::string& name, UniqueHandle* section)
{
    // Room for the list's header and one entry with a SID of any length: 8 + 8 + 68 bytes at most.
    // The buffer and the descriptor may go out of scope on return, because the system keeps its
    // own copy with the section.
    BYTE aclBytes[128];
    PACL acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBytes), ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, access, who));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
    section->reset(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 64, name.c_str()));
}

TEST_F(SampleServiceTest, ASectionTheCallerMayNotWriteIsRefusedAndLeftAsItWas)
{
    // Everyone may read it, nobody may map it for writing: not the caller, and not the service
    // acting for it (Wine hands the service its own token, so this is what shows here).
    UniqueSid everyone;
    ASSERT_TRUE(tarnwick::MakeWellKnownSid(WellKnownSid::Everyone, &everyone));
    const std::string name = FreshName();
    UniqueHandle section;
    ASSERT_NO_FATAL_FAILURE(CreateSectionAllowing(SECTION_QUERY | SECTION_MAP_READ, everyone.get(), name, &section));
    ASSERT_TRUE(section);
    UniqueView view(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    BYTE* bytes = static_cast<BYTE*>(view.get());
    PutText(bytes, "abc");
    ASSERT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()), nullptr) << "the access list is not enforced";

    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    EXPECT_EQ(Exchange(pipe.get(), Request0107Naming(name, 12)), protocol::kStatusRefused);
    EXPECT_EQ(protocol::GetLe32(bytes + protocol::kTextResultAt), 0xA5A5A5A5u) << "written all the same";
}

TEST_F(SampleServiceTest, AReservedSectionIsRefused)
{
    // Made reserved and never committed: on Windows a read or a write through it faults. Wine
    // lets the writes through (so the layout can be put in), and reports the pages reserved.
    const std::string name = FreshName();
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    ASSERT_TRUE(MakeSharedObjectSecurityAttributes(&descriptor, &attributes));
    UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE | SEC_RESERVE, 0,
                                            65536, name.c_str()));
    ASSERT_TRUE(section);
    // Opened again by name, as the service has to do it, so that the page state queried below is
    // that of a reopened section and not of the creating handle.
    UniqueHandle again(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
    ASSERT_TRUE(again);
    UniqueView view(MapViewOfFile(again.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_EQ(VirtualQuery(view.get(), &info, sizeof(info)), sizeof(info));
    // The test depends on the pages being reserved. If they are committed the exchange could
    // rightly succeed, so the test is skipped rather than failed.
    if (info.State != MEM_RESERVE)
        GTEST_SKIP() << "the reopened view is committed (state " << info.State << "): nothing to refuse";
    BYTE* bytes = static_cast<BYTE*>(view.get());
    PutText(bytes, "abc");

    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    EXPECT_EQ(Exchange(pipe.get(), Request0107Naming(name, 12)), protocol::kStatusNoMapping);
    EXPECT_EQ(protocol::GetLe32(bytes + protocol::kTextResultAt), 0xA5A5A5A5u) << "written through a reserved view";
}

// A token like a standard user's: this administrator's, with Administrators for deny only and
// no privileges, as an impersonation token.
// With anotherUser, its own user SID is for deny only too: a token like that of another
// standard user logged on at the same machine (interactive, but not this caller).
UniqueHandle StandardUserToken(bool anotherUser = false)
{
    UniqueHandle process, restricted, impersonation;
    UniqueSid admins;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()) ||
        !tarnwick::MakeWellKnownSid(WellKnownSid::Administrators, &admins))
        return UniqueHandle();
    std::string user = OwnUserSid();
    SID_AND_ATTRIBUTES denyOnly[] = {{admins.get(), 0}, {const_cast<char*>(user.data()), 0}};
    if (!CreateRestrictedToken(process.get(), DISABLE_MAX_PRIVILEGE, anotherUser ? 2 : 1, denyOnly, 0, nullptr, 0,
                               nullptr, restricted.put()) ||
        !DuplicateToken(restricted.get(), SecurityImpersonation, impersonation.put()))
        return UniqueHandle();
    return impersonation;
}

// Whether AccessCheck grants the token everything wanted on an object of the file family (a
// pipe) with the descriptor.
bool Granted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD wanted)
{
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    BYTE privileges[256];
    DWORD privilegesLength = sizeof(privileges);
    DWORD access = 0;
    BOOL status = FALSE;
    MapGenericMask(&wanted, &mapping);
    return AccessCheck(descriptor, token, wanted, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                       &privilegesLength, &access, &status) &&
           status;
}

// The pipe's descriptor as the service gave it, read through a connection.
UniqueLocal PipeDescriptor(HANDLE pipe)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return UniqueLocal();
    return UniqueLocal(descriptor);
}

TEST_F(SampleServiceTest, ThePipesAccessListLetsAStandardUserTalkButNotServe)
{
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    UniqueLocal descriptor = PipeDescriptor(pipe.get());
    ASSERT_TRUE(descriptor);
    UniqueHandle user = StandardUserToken();
    ASSERT_TRUE(user);
    EXPECT_TRUE(Granted(descriptor.get(), user.get(), FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE))
        << "a standard user cannot call the service";
    EXPECT_FALSE(Granted(descriptor.get(), user.get(), FILE_CREATE_PIPE_INSTANCE))
        << "a standard user may serve the pipe beside the service";
    EXPECT_FALSE(Granted(descriptor.get(), user.get(), GENERIC_WRITE));
}

TEST_F(SampleServiceTest, AStandardUserIsGrantedTheAccessTheClientsConnectionHolds)
{
    UniqueHandle user = StandardUserToken();
    ASSERT_TRUE(user);
    // Both ways the client opens the default pipe: its calls with a null name, and a name given.
    for (const char* name : {static_cast<const char*>(nullptr), protocol::kDefaultPipeName}) {
        SCOPED_TRACE(name ? name : "(null)");
        UniqueFile pipe(ConnectServicePipe(name));
        ASSERT_TRUE(pipe);
        const DWORD held = tarnwick::test::GrantedAccess(pipe.get());
        ASSERT_NE(held, 0u) << "the system does not say what the connection holds";
        UniqueLocal descriptor = PipeDescriptor(pipe.get());
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(held & FILE_CREATE_PIPE_INSTANCE, 0u) << "the client asks to serve the pipe";
        EXPECT_TRUE(Granted(descriptor.get(), user.get(), held))
            << "a standard user would be refused the client's own open: it holds 0x" << std::hex << held;
    }
}

// Whether token is granted access to the object of descriptor, as AccessCheck decides it.
bool Granted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD access, GENERIC_MAPPING mapping)
{
    BYTE privileges[256];
    DWORD privilegesLength = sizeof(privileges);
    DWORD grantedAccess = 0;
    BOOL status = FALSE;
    MapGenericMask(&access, &mapping);
    return AccessCheck(descriptor, token, access, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                       &privilegesLength, &grantedAccess, &status) &&
           status;
}

TEST_F(SampleServiceTest, ACallersMappingOpensForTheCallerAsAStandardUserAndForNoOtherUser)
{
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    UniqueLocal owned;
    ASSERT_NO_FATAL_FAILURE(ReadCallersMapping(pipe.get(), &owned));
    const PSECURITY_DESCRIPTOR descriptor = owned.get();
    const GENERIC_MAPPING sections = {STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                      STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                      STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS};
    const DWORD exchange = SECTION_MAP_READ | SECTION_MAP_WRITE;   // what OpenSharedMemory asks for

    UniqueHandle caller = StandardUserToken();
    UniqueHandle another = StandardUserToken(true);
    ASSERT_TRUE(caller && another);
    UniqueSid interactive;
    ASSERT_TRUE(tarnwick::MakeWellKnownSid(WellKnownSid::InteractiveUsers, &interactive));
    BOOL isInteractive = FALSE;
    if (!CheckTokenMembership(another.get(), interactive.get(), &isInteractive) || !isInteractive)
        GTEST_SKIP() << "this platform's tokens carry no Interactive group: another interactive user cannot be modelled";
    EXPECT_TRUE(Granted(descriptor, caller.get(), exchange, sections)) << "the caller, as a standard user";
    // Another user is modelled by this user's token with its user SID for deny only; a platform
    // whose AccessCheck lets such a token through an entry for that very user cannot show it.
    {
        const std::string user = OwnUserSid();
        BYTE aclBytes[128];
        PACL acl = reinterpret_cast<PACL>(aclBytes);
        SECURITY_DESCRIPTOR probe;
        UniqueSid system;
        ASSERT_TRUE(tarnwick::MakeWellKnownSid(WellKnownSid::LocalSystem, &system));
        ASSERT_TRUE(InitializeAcl(acl, sizeof(aclBytes), ACL_REVISION) &&
                    AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, const_cast<char*>(user.data())) &&
                    InitializeSecurityDescriptor(&probe, SECURITY_DESCRIPTOR_REVISION) &&
                    SetSecurityDescriptorDacl(&probe, TRUE, acl, FALSE) &&
                    SetSecurityDescriptorOwner(&probe, system.get(), FALSE) &&
                    SetSecurityDescriptorGroup(&probe, system.get(), FALSE));
        if (Granted(&probe, another.get(), exchange, sections))
            GTEST_SKIP() << "this platform's AccessCheck grants a token whose user SID is for deny only what an "
                            "entry for that user allows (Wine 8): another user cannot be modelled";
    }
    EXPECT_FALSE(Granted(descriptor, another.get(), exchange, sections))
        << "another interactive user may open the caller's exchange";
}

// The same, as Windows enforces it on a real second account: signed on interactively or over the
// network, another standard user cannot open the caller's exchange at all.
TEST_F(SampleServiceTest, ASecondUserCannotOpenACallersMapping)
{
    if (tarnwick::test::RunningUnderWine())
        GTEST_SKIP() << "Wine runs every process as one user: only Windows shows a second user's access";
    tarnwick::test::SecondUser user;
    if (!user.why().empty())
        GTEST_SKIP() << user.why();
    UniqueFile pipe(ConnectServicePipe(nullptr));
    ASSERT_TRUE(pipe);
    const std::string name = FreshName();
    ServiceReply reply = {};
    ASSERT_EQ(RequestServiceMapping(pipe.get(), name.c_str(), 0, 64, &reply), 1);
    ASSERT_EQ(reply.status, protocol::kStatusOk);
    for (const DWORD logon : {static_cast<DWORD>(LOGON32_LOGON_INTERACTIVE), static_cast<DWORD>(LOGON32_LOGON_NETWORK)}) {
        SCOPED_TRACE(logon == LOGON32_LOGON_INTERACTIVE ? "interactive" : "network");
        DWORD error = 0;
        UniqueHandle token(user.Logon(logon, &error));
        ASSERT_TRUE(token) << "the second account's logon was refused, error " << error;
        bool impersonated = false, opened = false;
        DWORD openError = 0;
        std::thread([&] {
            if (!(impersonated = ImpersonateLoggedOnUser(token.get()) != FALSE))
                return;
            UniqueHandle h(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
            opened = static_cast<bool>(h);
            openError = GetLastError();
            RevertToSelf();
        }).join();
        ASSERT_TRUE(impersonated);
        EXPECT_FALSE(opened) << "another user opened the caller's exchange";
        EXPECT_EQ(openError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

// What that access list promises, as Windows enforces it: the library's client, on a thread that
// impersonates a standard user, connects to the real service and is answered.
TEST_F(SampleServiceTest, AStandardUsersClientConnectsAndIsAnswered)
{
    if (tarnwick::test::RunningUnderWine())
        GTEST_SKIP() << "Wine does not enforce a pipe's access list: only Windows shows a standard user's access";
    UniqueHandle user = StandardUserToken();
    ASSERT_TRUE(user);
    DWORD error = 0;
    int sent = 0;
    ServiceReply reply = {};
    std::thread([&] {
        if (!SetThreadToken(nullptr, user.get())) {
            error = GetLastError();
            return;
        }
        UniqueFile pipe(ConnectServicePipe(nullptr));
        error = pipe ? 0 : GetLastError();
        if (pipe)
            sent = SendRequest0000(pipe.get(), &reply);
        RevertToSelf();
    }).join();
    ASSERT_EQ(error, 0u) << "the service's pipe refused a standard user's client";
    ASSERT_EQ(sent, 1);
    EXPECT_EQ(reply.status, protocol::kStatusOk);
}

TEST_F(SampleServiceTest, AStandardUserMakesNoInstanceBesideTheService)
{
    UniqueHandle user = StandardUserToken();
    ASSERT_TRUE(user);
    DWORD error = 0;
    UniqueFile extra;
    // A token is worn by a thread, so a thread of its own keeps the rest of the test under the
    // process's token. If the token cannot be set, error stays 0 and extra stays empty, and the
    // last expectation fails.
    std::thread([&] {
        if (!SetThreadToken(nullptr, user.get()))
            return;
        extra.reset(CreateNamedPipeA(protocol::kDefaultPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
        // Read before RevertToSelf, which may change the thread's last error.
        error = GetLastError();
        RevertToSelf();
    }).join();
    if (extra) {
        // The access list says no (see ThePipesAccessList...); this platform does not enforce it.
        GTEST_SKIP() << "this platform lets a standard user's token make an instance of the service's pipe "
                        "(Wine 8 does not enforce a pipe's access list)";
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Whether a pipe server impersonating its client gets that client's token: a client thread
// that impersonates a standard user's token connects to a pipe of this program.
bool ImpersonationHandsOverTheCallersToken(HANDLE userToken)
{
    const std::string name = "\\\\.\\pipe\\sample-test-probe-" + std::to_string(GetCurrentProcessId());
    UniqueFile server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64, 0,
                                       nullptr));
    if (!server)
        return false;
    std::thread client([&] {
        if (!SetThreadToken(nullptr, userToken))
            return;
        UniqueFile end(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        RevertToSelf();
        BYTE b = 1;
        DWORD n = 0;
        if (end)
            WriteFile(end.get(), &b, 1, &n, nullptr), ReadFile(end.get(), &b, 1, &n, nullptr);
    });
    bool handed = false;
    if (ConnectNamedPipe(server.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        BYTE b = 0;
        DWORD n = 0;
        ReadFile(server.get(), &b, 1, &n, nullptr);
        if (ImpersonateNamedPipeClient(server.get())) {
            UniqueSid admins;
            BOOL member = TRUE;
            if (tarnwick::MakeWellKnownSid(WellKnownSid::Administrators, &admins) &&
                CheckTokenMembership(nullptr, admins.get(), &member))
                handed = !member;
            RevertToSelf();
        }
        WriteFile(server.get(), &b, 1, &n, nullptr);
    }
    client.join();
    return handed;
}

TEST_F(SampleServiceTest, ARestrictedCallerCannotHaveTheServiceWriteASectionItMayNotOpen)
{
    UniqueHandle user = StandardUserToken();
    ASSERT_TRUE(user);
    // Administrators only.
    UniqueSid admins;
    ASSERT_TRUE(tarnwick::MakeWellKnownSid(WellKnownSid::Administrators, &admins));
    const std::string name = FreshName();
    UniqueHandle section;
    ASSERT_NO_FATAL_FAILURE(CreateSectionAllowing(SECTION_ALL_ACCESS, admins.get(), name, &section));
    ASSERT_TRUE(section);
    UniqueView view(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(view);
    BYTE* bytes = static_cast<BYTE*>(view.get());
    PutText(bytes, "abc");

    // The section's access list holds against the caller itself.
    bool refusedToCaller = false;
    std::thread([&] {
        if (SetThreadToken(nullptr, user.get())) {
            UniqueHandle h(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
            refusedToCaller = !h && GetLastError() == ERROR_ACCESS_DENIED;
            RevertToSelf();
        }
    }).join();
    ASSERT_TRUE(refusedToCaller) << "a thread impersonating a standard user opened an administrators' section";

    if (!ImpersonationHandsOverTheCallersToken(user.get()))
        GTEST_SKIP() << "this platform gives a pipe server its own token when it impersonates a client "
                        "(Wine 8 does): the service cannot be seen acting with the caller's rights";
    WORD status = 0;
    std::thread([&] {
        if (!SetThreadToken(nullptr, user.get()))
            return;
        UniqueFile pipe(ConnectServicePipe(nullptr));
        RevertToSelf();
        status = pipe ? Exchange(pipe.get(), Request0107Naming(name, 12)) : kNoReply;
    }).join();
    EXPECT_EQ(status, protocol::kStatusRefused);
    EXPECT_EQ(protocol::GetLe32(bytes + protocol::kTextResultAt), 0xA5A5A5A5u) << "the service wrote it for the caller";
}

// ---------------------------------------------------------------------------------------------
// Floods

// How many connections a flood makes: `quick` in the default suite, `full` with
// TARNWICK_FULL_LOAD set, as `make load` does.
int LoadCount(int quick, int full)
{
    // With no buffer the call returns the size the value needs, and 0 when the variable does not
    // exist. Any value therefore selects the full load, "0" included.
    return GetEnvironmentVariableA("TARNWICK_FULL_LOAD", nullptr, 0) > 0 ? full : quick;
}

struct ProcessUsage {
    size_t threads = 0;
    SIZE_T privateBytes = 0;
};

ProcessUsage UsageOf(DWORD pid)
{
    ProcessUsage f;
    f.threads = ThreadsOf(pid).size();
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    PROCESS_MEMORY_COUNTERS counters = {};
    if (process && GetProcessMemoryInfo(process.get(), &counters, sizeof(counters)))
        f.privateBytes = counters.PagefileUsage;
    return f;
}

std::string Show(const ProcessUsage& f)
{
    return std::to_string(f.threads) + " threads, " + std::to_string(f.privateBytes / 1024) + " KiB private";
}

// A connection of its own to the service's pipe, or none after the client's wait.
UniqueFile Connect()
{
    // Another client can take the free instance between the wait and the open. That shows as
    // ERROR_PIPE_BUSY and is tried again, while a different error is returned at once as an empty
    // handle. Three tries bound the time to three waits.
    for (int tries = 0; tries < 3; ++tries) {
        if (!WaitNamedPipeA(protocol::kDefaultPipeName, protocol::kInstanceWaitMs))
            continue;   // 676 while an instance is remade, 121 when none came free
        UniqueFile pipe(CreateFileA(protocol::kDefaultPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
        if (pipe || GetLastError() != ERROR_PIPE_BUSY)
            return pipe;
    }
    return UniqueFile();
}

// A plain and a mapped call, each made by tarnwick-call in a process of its own: the service
// shares its bounds out by client process, so the caller beside a flood is another process.
bool NormalCallAnswered(std::string* saw)
{
    const std::string call = Helper("tarnwick-call.exe");
    *saw = "";
    bool answered = true;
    for (const char* arguments : {" 0000", " 0107 abcd"}) {
        ChildProcess child;
        const DWORD start = GetTickCount();
        const bool ended = child.Start(call, "\"" + call + "\"" + arguments) && child.Wait(60000);
        *saw += std::string(saw->empty() ? "" : "; ") + "tarnwick-call" + arguments + " gave " +
                std::to_string(child.exitCode()) + " in " + std::to_string(GetTickCount() - start) + " ms";
        answered = answered && ended && child.exitCode() == 0;
    }
    return answered;
}

TEST_F(SampleServiceTest, ANormalCallIsAnsweredWhileFloodsHoldConnections)
{
    const DWORD pid = ServiceProcessId();
    ASSERT_NE(pid, 0u);
    std::string saw;
    ASSERT_TRUE(NormalCallAnswered(&saw)) << saw;   // the workers a call needs exist
    const ProcessUsage before = UsageOf(pid);

    const int idleCount = LoadCount(200, 1000);
    std::vector<UniqueFile> idle;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(Connect());
        ASSERT_TRUE(idle.back()) << "idle connection " << i << ": error " << GetLastError();
    }
    EXPECT_TRUE(NormalCallAnswered(&saw)) << idleCount << " idle connections: " << saw;
    const ProcessUsage whileIdle = UsageOf(pid);
    printf("%d idle connections: %s (before: %s); %s\n", idleCount, Show(whileIdle).c_str(), Show(before).c_str(),
           saw.c_str());

    // The two floods one after the other: together the full sizes pass the service's own cap
    // on connections (1,024), and a connection past it waits for a free instance.
    idle.clear();

    // Headers that announce 1 MiB each, and nothing after them.
    const int announcingCount = LoadCount(100, 300);
    std::vector<UniqueFile> announcing;
    BYTE header[protocol::kHeaderSize];
    protocol::WriteHeader(header, protocol::kCode0103, 1u << 20);
    for (int i = 0; i < announcingCount; ++i) {
        announcing.push_back(Connect());
        ASSERT_TRUE(announcing.back()) << "announcing connection " << i;
        ASSERT_EQ(WritePipeExact(announcing.back().get(), header, sizeof(header)), 1);
    }
    EXPECT_TRUE(NormalCallAnswered(&saw)) << announcingCount << " connections announcing 1 MiB: " << saw;
    Sleep(500);   // every header read
    const ProcessUsage whileAnnouncing = UsageOf(pid);
    printf("and %d announcing 1 MiB: %s; %s\n", announcingCount, Show(whileAnnouncing).c_str(), saw.c_str());

    // No thread per connection, and no buffer of the announced size.
    EXPECT_LE(whileIdle.threads, before.threads + 4);
    EXPECT_LE(whileAnnouncing.threads, before.threads + 4);
    if (before.privateBytes != 0) {
        EXPECT_LT(whileAnnouncing.privateBytes, before.privateBytes + (SIZE_T(announcingCount) << 20) / 4)
            << "the announced sizes were allocated";
    }

    idle.clear();
    announcing.clear();
    ProcessUsage after;
    for (int i = 0; i < 100; ++i) {
        Sleep(100);
        after = UsageOf(pid);
        if (after.threads <= before.threads && after.privateBytes <= before.privateBytes + (1u << 20))
            break;
    }
    printf("after they closed: %s\n", Show(after).c_str());
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.privateBytes, before.privateBytes + (1u << 20)) << "not released";
    EXPECT_TRUE(NormalCallAnswered(&saw)) << saw;
}

// Whether the service has closed this connection.
bool ClosedByTheService(HANDLE pipe)
{
    // Peeking neither blocks nor takes bytes out of the pipe, so it can be repeated on a
    // connection that is still in use. It fails once the other end is closed; any failure counts
    // as closed.
    DWORD waiting = 0;
    return !PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr);
}

TEST_F(SampleServiceTest, ClosesConnectionsWithoutACompleteRequestWithinItsIdleTime)
{
    // Three kinds of caller: one that sends nothing, one that sends a header whose 4 payload bytes
    // never come, and one that keeps asking. A header alone must not count as a request, or the
    // second could hold its connection for good.
    UniqueFile silent = Connect();
    UniqueFile partial = Connect();
    UniqueFile answered = Connect();
    ASSERT_TRUE(silent && partial && answered);
    BYTE header[protocol::kHeaderSize];
    protocol::WriteHeader(header, protocol::kCode0103, 4);
    ASSERT_EQ(WritePipeExact(partial.get(), header, sizeof(header)), 1);   // and never its payload
    const DWORD start = GetTickCount();
    bool bothClosed = false;
    while (GetTickCount() - start < 45000) {
        // A request every ten seconds keeps a connection open.
        if ((GetTickCount() - start) / 10000 != (GetTickCount() - start + 500) / 10000) {
            // Sent in the half second before each ten-second mark. At 9,600 ms the two quotients
            // are 0 and 1, so a request goes out; at 9,400 ms both are 0. With the half-second
            // sleep below, this comes to about one request per mark.
            EXPECT_EQ(Exchange(answered.get(), {0, 0, 0, 0, 0, 0}), protocol::kStatusOk);
        }
        if (ClosedByTheService(silent.get()) && ClosedByTheService(partial.get())) {
            bothClosed = true;
            break;
        }
        Sleep(500);
    }
    const DWORD took = GetTickCount() - start;
    EXPECT_TRUE(bothClosed) << "idle connections still open after 45 s";
    // The lower bound catches a service that drops connections too eagerly, as the loop's 45
    // seconds catch one that keeps them too long. The time is exact to about one pass of the loop.
    EXPECT_GE(took, 25000u) << "closed before its idle time";
    EXPECT_FALSE(ClosedByTheService(answered.get())) << "a connection that kept asking was closed";
    EXPECT_EQ(Exchange(answered.get(), {0, 0, 0, 0, 0, 0}), protocol::kStatusOk);
}

// ---------------------------------------------------------------------------------------------
// A name held by someone else

TEST(SampleServiceStart, WaitsWithinItsStartUpForAnotherServerOfItsPipeToLetGo)
{
    // An earlier server of the name that admits no further instance: the service's first
    // instance cannot be made (Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE but keeps the limit).
    UniqueFile squatter(CreateNamedPipeA(protocol::kDefaultPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                         64, 64, 0, nullptr));
    ASSERT_TRUE(squatter) << GetLastError();
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager);
    const std::string image = "\"" + Helper("TarnwickService.exe") + "\"";
    UniqueService service(CreateServiceA(manager.get(), protocol::kServiceName, "Tarnwick Service", SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                         image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(service) << GetLastError();
    const bool started = StartServiceA(service.get(), 0, nullptr) != FALSE;
    // While the name is held: still starting, its checkpoint moving on, never running.
    SERVICE_STATUS status = {};
    DWORD firstCheckPoint = 0;
    bool pendingThroughout = started;
    for (int i = 0; i < 30 && pendingThroughout; ++i) {
        pendingThroughout = QueryServiceStatus(service.get(), &status) &&
                            (status.dwCurrentState == SERVICE_START_PENDING ||
                             (i < 10 && status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == NO_ERROR));
        if (i == 10)
            firstCheckPoint = status.dwCheckPoint;
        Sleep(100);
    }
    const DWORD lastCheckPoint = status.dwCheckPoint;
    const DWORD waitHint = status.dwWaitHint;
    squatter.reset();   // it lets go
    const bool running = WaitForState(service.get(), SERVICE_RUNNING);
    ServiceReply reply = {};
    const int answered = running ? CallService0000(nullptr, &reply) : 0;
    tarnwick::test::StopAndDeleteService(service.get());
    EXPECT_TRUE(started) << GetLastError();
    EXPECT_TRUE(pendingThroughout) << "state " << status.dwCurrentState << " while another server held the name";
    EXPECT_GT(lastCheckPoint, firstCheckPoint) << "no progress reported while it waits";
    EXPECT_GT(waitHint, 0u);
    EXPECT_TRUE(running) << "did not start once the name was free";
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(reply.status, protocol::kStatusOk);
}

}  // namespace
