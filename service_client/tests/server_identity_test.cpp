// Which server the client lets a request reach on the default pipe: the rule as a table, and
// which names count as the default pipe.
#include <gtest/gtest.h>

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

struct NameCase {
    const char* name;
    bool isDefault;
};

const NameCase kNameCases[] = {
    {nullptr, true},
    {"\\\\.\\pipe\\TarnwickPipe", true},
    {"\\\\.\\PIPE\\tarnwickpipe", true},   // the system compares pipe names without case
    {"\\\\.\\pipe\\TarnwickPipe2", false},
    {"\\\\.\\pipe\\Tarnwick", false},
    {"\\\\.\\pipe\\TarnwickPipe ", false},
    {"", false},
    {"\\\\.\\pipe\\tarnwick-test-1", false},
    {"\\\\localhost\\pipe\\TarnwickPipe", false},   // the caller's own spelling: its to vouch for
};

TEST(ServerIdentity, DefaultPipeIsANullNameOrTheDefaultNameInAnyCase)
{
    for (const NameCase& c : kNameCases)
        EXPECT_EQ(tarnwick::IsDefaultPipeName(c.name), c.isDefault) << (c.name ? c.name : "(null)");
}

}  // namespace
