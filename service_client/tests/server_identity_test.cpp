// Which server the client lets a request reach on the default pipe: the rule as a table, and
// which opened pipes count as the default pipe.
#include <gtest/gtest.h>

#include <wchar.h>

#include <string>

#include "pipe_exchange.h"

namespace {

using tarnwick::ServerFacts;

struct ServerCase {
    const char* name;
    ServerFacts facts;
    bool mayServe;
};

constexpr DWORD kService = 0x1A4;
constexpr DWORD kOther = 0x2B8;

const ServerCase kServerCases[] = {
    // {canAskServer, serverKnown, serverProcess, service, serviceProcess}
    {"the running service's own process", {true, true, kService, ServerFacts::Registered, kService}, true},
    {"another process beside the running service", {true, true, kOther, ServerFacts::Registered, kService}, false},
    {"any process while the service is stopped", {true, true, kOther, ServerFacts::Registered, 0}, false},
    {"a server of process 0 while the service is stopped", {true, true, 0, ServerFacts::Registered, 0}, false},
    {"a server the system would not name", {true, false, 0, ServerFacts::Registered, kService}, false},
    {"the service control manager could not be asked", {true, true, kService, ServerFacts::Unknown, 0}, false},
    {"no service registered: a stand-in", {true, false, 0, ServerFacts::NotRegistered, 0}, true},
    {"no service registered: any server", {true, true, kOther, ServerFacts::NotRegistered, 0}, true},
    {"before Vista nothing can be asked", {false, false, 0, ServerFacts::Registered, kService}, true},
    {"before Vista, service stopped", {false, false, 0, ServerFacts::Unknown, 0}, true},
};

TEST(ServerIdentity, OnlyTheRegisteredServicesOwnProcessServesOnceItIsRegistered)
{
    for (const ServerCase& c : kServerCases)
        EXPECT_EQ(tarnwick::ServerMayServe(c.facts), c.mayServe) << c.name;
}

// What the system names an opened pipe's object (NtQueryObject): the pipe as its first server
// spelt it, whatever spelling the client opened it by.
struct ObjectNameCase {
    const wchar_t* name;
    bool isDefault;
};

const ObjectNameCase kObjectNameCases[] = {
    {L"\\Device\\NamedPipe\\TarnwickPipe", true},
    {L"\\Device\\NamedPipe\\TARNWICKPIPE", true},   // a server may spell it in any case
    {L"\\DEVICE\\namedpipe\\tarnwickpipe", true},
    {L"\\Device\\NamedPipe\\TarnwickPipe2", false},
    {L"\\Device\\NamedPipe\\Tarnwick", false},
    {L"\\Device\\NamedPipe\\TarnwickPipe ", false},
    {L"\\Device\\NamedPipe\\x\\TarnwickPipe", false},
    {L"\\Device\\NamedPipe\\", false},
    {L"\\Device\\NamedPipeX\\TarnwickPipe", false},
    {L"\\Device\\Mup\\localhost\\pipe\\TarnwickPipe", false},   // through the redirector: the caller's own
    {L"\\TarnwickPipe", false},
    {L"", false},
};

TEST(ServerIdentity, TheDefaultPipeIsTheNamedPipeFileSystemsTarnwickPipeInAnyCase)
{
    for (const ObjectNameCase& c : kObjectNameCases)
        EXPECT_EQ(tarnwick::IsDefaultPipeObjectName(c.name, wcslen(c.name)), c.isDefault)
            << testing::PrintToString(std::wstring(c.name));
    // The length decides, not a NUL: a longer name whose first characters match is another pipe.
    const wchar_t longer[] = L"\\Device\\NamedPipe\\TarnwickPipe\0x";
    EXPECT_FALSE(tarnwick::IsDefaultPipeObjectName(longer, sizeof(longer) / sizeof(wchar_t) - 1));
    EXPECT_FALSE(tarnwick::IsDefaultPipeObjectName(nullptr, 0));
}

}  // namespace
