// The pipe server's bounds where they are held, with options small enough to reach each in a
// second, read back through the server's own counts: the caps on instances, connections, one
// process's connections and requests, one user's requests, the write wait for a client that never reads, the
// payload bound at its value and one past it, and the idle close. Then the sample's duties on
// a server of this program: the mapping size at 0, at its cap and one past it, one process's
// share of mappings, and the statuses, distinct and as the maker's guide lists them.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol.h"
#include "serving.h"
#include "service_client.h"
#include "sup_test_support.h"
#include "unique.h"

namespace {

namespace protocol = tarnwick::protocol;
namespace serving = tarnwick::serving;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;

std::string UniquePipeName(const char* what)
{
    static LONG counter = 0;
    return "\\\\.\\pipe\\tarnwick-bounds-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(InterlockedIncrement(&counter));
}

// Answers every request with fourteen bytes; holds each request until released when asked to.
class Answering : public serving::Handler {
public:
    bool Serve(serving::Connection& connection, serving::Request&) override
    {
        ++served;
        if (hold)
            connection.WaitFor(release_.get());
        BYTE reply[protocol::kReplySize] = {};
        return connection.Write(reply, sizeof(reply));
    }
    void Release() { SetEvent(release_.get()); }
    bool hold = false;
    std::atomic<int> served{0};

private:
    UniqueHandle release_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

// The small server every row starts from: 2 instances, 2 connections, 1 s idle time.
serving::ServerOptions SmallOptions(const char* what)
{
    serving::ServerOptions o;
    o.pipeName = UniquePipeName(what);
    o.maxInstances = 2;
    o.spareInstances = 2;
    o.maxConnections = 2;
    o.workers = 2;
    o.idleTimeoutMs = 1000;
    o.writeWaitMs = 1000;
    o.maxPayload = 64;
    o.pipeBufferSize = 64;
    return o;
}

UniqueFile Connect(const std::string& pipe, DWORD waitMs = 2000, DWORD flags = 0)
{
    if (!WaitNamedPipeA(pipe.c_str(), waitMs))
        return UniqueFile();
    return UniqueFile(CreateFileA(pipe.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, flags,
                                  nullptr));
}

bool Send(HANDLE pipe, WORD code, DWORD length)
{
    std::vector<BYTE> request(protocol::kHeaderSize + length, 0);
    protocol::WriteHeader(request.data(), code, length);
    DWORD n = 0;
    return WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &n, nullptr) && n == request.size();
}

bool Answered(HANDLE pipe)
{
    BYTE reply[protocol::kReplySize];
    DWORD n = 0;
    return ReadFile(pipe, reply, sizeof(reply), &n, nullptr) && n == sizeof(reply);
}

// Whether the server has closed its end within 2 s: the counts tell of a close as it is decided,
// and the reading thread carries it out a moment later (later still on a loaded machine).
bool ClosedByTheServer(HANDLE pipe)
{
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr))
            return true;
        if (GetTickCount() - start >= 2000)
            return false;
        Sleep(20);
    }
}

// Waits up to ms for the server's counts to satisfy done.
bool WaitFor(const serving::Server& server, DWORD ms, const std::function<bool(const serving::ServerCounts&)>& done)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (done(server.Counts()))
            return true;
        if (GetTickCount() - start >= ms)
            return false;
        Sleep(20);
    }
}

std::string Show(const serving::ServerCounts& c)
{
    std::ostringstream s;
    s << "open " << c.open << ", waiting " << c.waiting << ", listening " << c.listening << ", serving " << c.serving
      << ", queued " << c.queued << ", writing " << c.writing << ", refused " << c.refusedConnections
      << ", idle closed " << c.idleClosed << ", writes abandoned " << c.writesAbandoned << ", too long "
      << c.tooLong;
    return s.str();
}

struct Row {
    const char* what;
    std::function<void(serving::ServerOptions&)> options;
    std::function<void(serving::Server&, Answering&, const std::string& pipe)> run;
};

const Row kRows[] = {
    {"two instances: a third client finds none",
     [](serving::ServerOptions&) {},
     [](serving::Server& server, Answering&, const std::string& pipe) {
         UniqueFile a = Connect(pipe), b = Connect(pipe);
         ASSERT_TRUE(a && b);
         ASSERT_TRUE(WaitFor(server, 2000, [](const serving::ServerCounts& c) { return c.open == 2; }))
             << Show(server.Counts());
         EXPECT_EQ(server.Counts().listening, 0u) << "an instance past the cap";
         EXPECT_FALSE(Connect(pipe, 500)) << "a third instance";
         a.reset();   // its instance goes back to waiting
         EXPECT_TRUE(Connect(pipe, 2000));
     }},
    {"two connections read at once: a third connected client waits unread",
     [](serving::ServerOptions& o) {
         o.maxInstances = 3;
         o.spareInstances = 3;
     },
     [](serving::Server& server, Answering&, const std::string& pipe) {
         UniqueFile a = Connect(pipe), b = Connect(pipe), c = Connect(pipe);
         ASSERT_TRUE(a && b && c);
         ASSERT_TRUE(WaitFor(server, 2000,
                             [](const serving::ServerCounts& n) { return n.open == 2 && n.waiting == 1; }))
             << Show(server.Counts());
         a.reset();
         EXPECT_TRUE(WaitFor(server, 2000, [](const serving::ServerCounts& n) { return n.open == 2 && n.waiting == 0; }))
             << "the waiting client was not taken in: " << Show(server.Counts());
         ASSERT_TRUE(Send(c.get(), protocol::kCode0000, 0));
         EXPECT_TRUE(Answered(c.get()));
     }},
    {"one process holds two connections: its third is closed at once",
     [](serving::ServerOptions& o) {
         o.maxInstances = o.maxConnections = 8;
         o.spareInstances = 4;
         o.connectionsPerProcess = 2;
     },
     [](serving::Server& server, Answering&, const std::string& pipe) {
         UniqueFile a = Connect(pipe), b = Connect(pipe);
         ASSERT_TRUE(a && b);
         ASSERT_TRUE(WaitFor(server, 2000, [](const serving::ServerCounts& c) { return c.open == 2; }));
         UniqueFile c = Connect(pipe);
         ASSERT_TRUE(c);
         EXPECT_TRUE(WaitFor(server, 2000, [](const serving::ServerCounts& n) { return n.refusedConnections == 1; }))
             << Show(server.Counts());
         EXPECT_EQ(server.Counts().open, 2u);
         EXPECT_TRUE(ClosedByTheServer(c.get()));
         ASSERT_TRUE(Send(a.get(), protocol::kCode0000, 0));
         EXPECT_TRUE(Answered(a.get())) << "the connections it holds still served";
     }},
    {"one process has one request carried out at once: its second waits without a worker",
     [](serving::ServerOptions& o) { o.requestsPerProcess = 1; },
     [](serving::Server& server, Answering& handler, const std::string& pipe) {
         handler.hold = true;
         UniqueFile a = Connect(pipe), b = Connect(pipe);
         ASSERT_TRUE(a && b);
         ASSERT_TRUE(Send(a.get(), protocol::kCode0000, 0) && Send(b.get(), protocol::kCode0000, 0));
         EXPECT_TRUE(WaitFor(server, 2000,
                             [](const serving::ServerCounts& c) { return c.serving == 1 && c.queued == 1; }))
             << Show(server.Counts());
         handler.Release();
         EXPECT_TRUE(Answered(a.get()) && Answered(b.get()));
         EXPECT_EQ(handler.served.load(), 2);
     }},
    {"one user has one request carried out at once, whatever its processes may",
     [](serving::ServerOptions& o) {
         o.requestsPerProcess = 4;
         o.requestsPerUser = 1;
     },
     [](serving::Server& server, Answering& handler, const std::string& pipe) {
         handler.hold = true;
         UniqueFile a = Connect(pipe), b = Connect(pipe);
         ASSERT_TRUE(a && b);
         ASSERT_TRUE(Send(a.get(), protocol::kCode0000, 0) && Send(b.get(), protocol::kCode0000, 0));
         EXPECT_TRUE(WaitFor(server, 2000,
                             [](const serving::ServerCounts& c) { return c.serving == 1 && c.queued == 1; }))
             << Show(server.Counts());
         handler.Release();
         EXPECT_TRUE(Answered(a.get()) && Answered(b.get()));
     }},
    {"a client that never reads: no worker waits, and after the write wait the connection goes",
     [](serving::ServerOptions& o) { o.workers = 1; },
     [](serving::Server& server, Answering&, const std::string& pipe) {
         UniqueFile greedy = Connect(pipe, 2000, FILE_FLAG_OVERLAPPED);
         ASSERT_TRUE(greedy);
         // Requests back to back, far more replies than the pipe's buffer holds.
         std::vector<BYTE> requests(protocol::kHeaderSize * 400, 0);
         UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
         OVERLAPPED ov = {};
         ov.hEvent = event.get();
         WriteFile(greedy.get(), requests.data(), static_cast<DWORD>(requests.size()), nullptr, &ov);
         ASSERT_TRUE(WaitFor(server, 3000, [](const serving::ServerCounts& c) { return c.writing == 1; }))
             << "the reply never waited for the client: " << Show(server.Counts());
         EXPECT_EQ(server.Counts().serving, 0u) << "a worker waits on the client";
         // The one worker serves another client meanwhile.
         UniqueFile other = Connect(pipe);
         ASSERT_TRUE(other);
         ASSERT_TRUE(Send(other.get(), protocol::kCode0000, 0));
         EXPECT_TRUE(Answered(other.get()));
         EXPECT_TRUE(WaitFor(server, 4000, [](const serving::ServerCounts& c) { return c.writesAbandoned == 1; }))
             << Show(server.Counts());
         EXPECT_TRUE(ClosedByTheServer(greedy.get()));
         CancelIo(greedy.get());
         DWORD ignored = 0;
         GetOverlappedResult(greedy.get(), &ov, &ignored, TRUE);
     }},
    {"a payload of exactly the bound is served, one byte more ends the connection",
     [](serving::ServerOptions&) {},
     [](serving::Server& server, Answering& handler, const std::string& pipe) {
         UniqueFile at = Connect(pipe);
         ASSERT_TRUE(at);
         ASSERT_TRUE(Send(at.get(), protocol::kCode0103, 64));
         EXPECT_TRUE(Answered(at.get()));
         EXPECT_EQ(handler.served.load(), 1);
         UniqueFile over = Connect(pipe);
         ASSERT_TRUE(over);
         Send(over.get(), protocol::kCode0103, 65);
         EXPECT_TRUE(WaitFor(server, 2000, [](const serving::ServerCounts& c) { return c.tooLong == 1; }))
             << Show(server.Counts());
         EXPECT_FALSE(Answered(over.get()));
         EXPECT_EQ(handler.served.load(), 1);
     }},
    {"a connection without a complete request is closed after the idle time",
     [](serving::ServerOptions&) {},
     [](serving::Server& server, Answering&, const std::string& pipe) {
         UniqueFile silent = Connect(pipe);
         ASSERT_TRUE(silent);
         const DWORD start = GetTickCount();
         ASSERT_TRUE(WaitFor(server, 4000, [](const serving::ServerCounts& c) { return c.idleClosed == 1; }))
             << Show(server.Counts());
         EXPECT_GE(GetTickCount() - start, 900u) << "closed before its idle time";
         EXPECT_TRUE(ClosedByTheServer(silent.get()));
     }},
};

TEST(ServerBounds, EachBoundHoldsAtItsValue)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        serving::ServerOptions o = SmallOptions("row");
        row.options(o);
        Answering handler;
        serving::Server server(o, &handler);
        ASSERT_TRUE(server.Start()) << GetLastError();
        row.run(server, handler, o.pipeName);
        handler.Release();
    }
}

// The guard the duties open a caller's mapping under: while it lives the worker thread carries
// a token of the client's (Wine hands the server its own, but as a thread token all the same),
// and after it the thread is itself again.
class SeesImpersonation : public serving::Handler {
public:
    bool Serve(serving::Connection& connection, serving::Request&) override
    {
        {
            serving::ImpersonatingClient caller(connection.Pipe());
            active = caller.Active();
            UniqueHandle token;
            during = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE;
        }
        UniqueHandle token;
        after = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE ||
                GetLastError() != ERROR_NO_TOKEN;
        BYTE reply[protocol::kReplySize] = {};
        return connection.Write(reply, sizeof(reply));
    }
    bool active = false, during = false, after = true;
};

TEST(ServerBounds, AHandlerImpersonatesItsClientForTheGuardsLifetime)
{
    SeesImpersonation handler;
    serving::ServerOptions o = SmallOptions("impersonation");
    serving::Server server(o, &handler);
    ASSERT_TRUE(server.Start());
    UniqueFile pipe = Connect(o.pipeName);
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(Send(pipe.get(), protocol::kCode0000, 0));
    ASSERT_TRUE(Answered(pipe.get()));
    EXPECT_TRUE(handler.active) << "ImpersonateNamedPipeClient failed";
    EXPECT_TRUE(handler.during) << "no thread token while impersonating";
    EXPECT_FALSE(handler.after) << "the worker still impersonates after the guard";
}

// ---------------------------------------------------------------------------------------------
// The sample's duties on a server of this program, this program the caller.

class DutiesOnAServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        serving::MappingLimits limits;
        limits.perProcess = 2;
        limits.bytesPerProcess = 96ull << 20;
        duties_ = std::make_unique<serving::SampleDuties>(limits);
        options_.pipeName = UniquePipeName("duties");
        server_ = std::make_unique<serving::Server>(options_, duties_.get());
        ASSERT_TRUE(server_->Start());
    }
    void TearDown() override { server_->Stop(); }

    static constexpr WORD kNoReply = 0xFFFF;   // not a status: the exchange broke off

    // 0x0106 for a fresh name of this thread on a connection of its own, kept open.
    WORD AskForMapping(unsigned long long size, std::string name = std::string())
    {
        static LONG counter = 0;
        if (name.empty()) {
            char made[64];
            snprintf(made, sizeof(made), "Global\\%.8lX%.8lX-BOUNDS%ld", GetCurrentThreadId(),
                     static_cast<unsigned long>(time(nullptr)), InterlockedIncrement(&counter));
            name = made;
        }
        held_.push_back(Connect(options_.pipeName));
        if (!held_.back())
            return kNoReply;
        ServiceReply reply = {};
        if (RequestServiceMapping(held_.back().get(), name.c_str(), static_cast<DWORD>(size >> 32),
                                  static_cast<DWORD>(size), &reply) != 1)
            return kNoReply;
        return reply.status;
    }

    serving::ServerOptions options_;
    std::unique_ptr<serving::SampleDuties> duties_;
    std::unique_ptr<serving::Server> server_;
    std::vector<UniqueFile> held_;
};

TEST_F(DutiesOnAServer, MappingSizesAtTheirBounds)
{
    struct Case {
        const char* what;
        unsigned long long size;
        WORD status;
    };
    const Case kCases[] = {
        {"0 bytes", 0, protocol::kStatusNoMapping},
        {"the cap", tarnwick::sample::kMaxMappingSize, protocol::kStatusOk},
        {"one byte over the cap", tarnwick::sample::kMaxMappingSize + 1, protocol::kStatusNoMapping},
        {"one byte", 1, protocol::kStatusOk},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(AskForMapping(c.size), c.status) << c.what;
        held_.clear();   // each case alone in the process's share
    }
}

TEST_F(DutiesOnAServer, OneProcessHoldsItsShareOfMappings)
{
    // Two at most, 96 MiB in all: a second 64 MiB mapping would pass the bytes.
    EXPECT_EQ(AskForMapping(64u << 20), protocol::kStatusOk);
    EXPECT_EQ(AskForMapping(64u << 20), protocol::kStatusNoMapping) << "past the bytes";
    EXPECT_EQ(AskForMapping(16u << 20), protocol::kStatusOk);
    EXPECT_EQ(AskForMapping(4096), protocol::kStatusNoMapping) << "past the count";
    EXPECT_EQ(duties_->HeldMappings(), 2u);
    held_.clear();   // the connections end and the mappings go with them
    for (int i = 0; i < 100 && duties_->HeldMappings() != 0; ++i)
        Sleep(20);
    EXPECT_EQ(duties_->HeldMappings(), 0u);
    EXPECT_EQ(AskForMapping(64u << 20), protocol::kStatusOk) << "the share came back";
}

TEST_F(DutiesOnAServer, MappingNamesAtTheLengthBound)
{
    // 259 characters is the longest name a service need accept; 260 is refused unmade.
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "Global\\%.8lX%.8lX-", GetCurrentThreadId(),
             static_cast<unsigned long>(time(nullptr)));
    const std::string longest = prefix + std::string(protocol::kMaxMappingNameLength - strlen(prefix), 'n');
    ASSERT_EQ(longest.size(), 259u);
    EXPECT_EQ(AskForMapping(4096, longest), protocol::kStatusOk);
    EXPECT_EQ(AskForMapping(4096, longest + "n"), protocol::kStatusRefused);
}

// The statuses a service sends: one meaning each, none of them the client's own or success.
constexpr WORD kServiceStatuses[] = {protocol::kStatusMalformed, protocol::kStatusUnknownCode,
                                     protocol::kStatusNoMapping, protocol::kStatusRefused};
constexpr bool AllDistinct()
{
    for (WORD a : kServiceStatuses) {
        if (a == protocol::kStatusOk || a == protocol::kStatusSendFailed || a == protocol::kStatusReceiveFailed)
            return false;
        int same = 0;
        for (WORD b : kServiceStatuses)
            same += a == b ? 1 : 0;
        if (same != 1)
            return false;
    }
    return true;
}
static_assert(AllDistinct(), "every status the service sends has one meaning");

TEST(Statuses, AsTheMakersGuideListsThem)
{
    const std::string guide = tarnwick::test::PathFromEnvironment("KIT_GUIDE");
    if (guide.empty())
        GTEST_SKIP() << "KIT_GUIDE names no guide";
    std::ifstream in(guide);
    ASSERT_TRUE(in) << guide;
    // The rows of the table "meaning in the sample service": | 0x0E01 | ... |
    std::set<WORD> listed;
    std::string line;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.find("meaning in the sample service") != std::string::npos)
            inTable = true;
        else if (inTable && line.rfind("| 0x", 0) == 0)
            listed.insert(static_cast<WORD>(strtoul(line.c_str() + 2, nullptr, 16)));
        else if (inTable && !listed.empty() && line.rfind("|", 0) != 0)
            break;
    }
    const std::set<WORD> sent(std::begin(kServiceStatuses), std::end(kServiceStatuses));
    EXPECT_EQ(listed, sent) << "the guide's table and the service's statuses differ";
}

}  // namespace
