// What the client asks of the platform: the arguments of its opens, one write per part straight
// from the caller's memory, one read of the reply. Recorded by replacing this program's imports
// of the calls, for the test's own thread only (the in-process service makes the same calls).
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace tarnwick::testing;
using tarnwick::testdoubles::StandInOptions;
using tarnwick::testdoubles::StandInService;

// Points this program's import of function at replacement; returns what it pointed at.
void* ReplaceImport(const char* function, void* replacement)
{
    BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name; ++d) {
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0)
                continue;
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

struct OpenCall {
    std::string name;
    DWORD access, share, disposition, flags;
    bool securityAttributes, templateFile;
};
struct TransferCall {
    const void* bytes;
    DWORD count;
    bool overlapped;
};

DWORD g_thread;
std::vector<OpenCall> g_opens;
std::vector<TransferCall> g_writes, g_reads;
std::vector<std::string> g_waits;
std::vector<DWORD> g_waitTimeouts;
std::vector<DWORD> g_openErrors;   // errors the next opens of the test's thread report instead

decltype(&CreateFileA) g_createFile;
decltype(&WriteFile) g_writeFile;
decltype(&ReadFile) g_readFile;
decltype(&WaitNamedPipeA) g_waitNamedPipe;

HANDLE WINAPI RecordCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                               DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (GetCurrentThreadId() == g_thread) {
        g_opens.push_back({name, access, share, disposition, flags, sa != nullptr, templateFile != nullptr});
        if (!g_openErrors.empty()) {
            SetLastError(g_openErrors.front());
            g_openErrors.erase(g_openErrors.begin());
            return INVALID_HANDLE_VALUE;
        }
    }
    return g_createFile(name, access, share, sa, disposition, flags, templateFile);
}

BOOL WINAPI RecordWriteFile(HANDLE h, LPCVOID bytes, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
    if (GetCurrentThreadId() == g_thread)
        g_writes.push_back({bytes, count, ov != nullptr});
    return g_writeFile(h, bytes, count, done, ov);
}

BOOL WINAPI RecordReadFile(HANDLE h, LPVOID bytes, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
    if (GetCurrentThreadId() == g_thread)
        g_reads.push_back({bytes, count, ov != nullptr});
    return g_readFile(h, bytes, count, done, ov);
}

BOOL WINAPI RecordWaitNamedPipe(LPCSTR name, DWORD timeout)
{
    if (GetCurrentThreadId() == g_thread) {
        g_waits.push_back(name);
        g_waitTimeouts.push_back(timeout);
    }
    return g_waitNamedPipe(name, timeout);
}

class PlatformCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_thread = GetCurrentThreadId();
        g_opens.clear();
        g_writes.clear();
        g_reads.clear();
        g_waits.clear();
        g_waitTimeouts.clear();
        g_openErrors.clear();
        g_createFile = reinterpret_cast<decltype(g_createFile)>(
            ReplaceImport("CreateFileA", reinterpret_cast<void*>(&RecordCreateFile)));
        g_writeFile = reinterpret_cast<decltype(g_writeFile)>(
            ReplaceImport("WriteFile", reinterpret_cast<void*>(&RecordWriteFile)));
        g_readFile = reinterpret_cast<decltype(g_readFile)>(
            ReplaceImport("ReadFile", reinterpret_cast<void*>(&RecordReadFile)));
        g_waitNamedPipe = reinterpret_cast<decltype(g_waitNamedPipe)>(
            ReplaceImport("WaitNamedPipeA", reinterpret_cast<void*>(&RecordWaitNamedPipe)));
        ASSERT_TRUE(g_createFile && g_writeFile && g_readFile && g_waitNamedPipe);
    }
    void TearDown() override
    {
        if (g_createFile)
            ReplaceImport("CreateFileA", reinterpret_cast<void*>(g_createFile));
        if (g_writeFile)
            ReplaceImport("WriteFile", reinterpret_cast<void*>(g_writeFile));
        if (g_readFile)
            ReplaceImport("ReadFile", reinterpret_cast<void*>(g_readFile));
        if (g_waitNamedPipe)
            ReplaceImport("WaitNamedPipeA", reinterpret_cast<void*>(g_waitNamedPipe));
    }
};

// Under Wine the service's side cannot tell the levels apart (see the security test), so the
// caller's side is checked here: plain attributes, no quality-of-service flags, so that the
// service may act as its caller.
TEST_F(PlatformCalls, ConnectOpensForReadAndWriteUnsharedWithPlainAttributes)
{
    const std::string pipe = UniquePipeName("open");
    StandInOptions o;
    o.pipeName = pipe;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
    ASSERT_TRUE(connection);
    EXPECT_EQ(g_waits, std::vector<std::string>{pipe});
    EXPECT_EQ(g_waitTimeouts, std::vector<DWORD>{10000});
    ASSERT_EQ(g_opens.size(), 1u);
    const OpenCall& open = g_opens[0];
    EXPECT_EQ(open.name, pipe);
    EXPECT_EQ(open.access, 0xC0000000u);
    EXPECT_EQ(open.share, 0u);
    EXPECT_FALSE(open.securityAttributes);
    EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(open.flags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(open.flags & SECURITY_SQOS_PRESENT, 0u) << "asks the server to identify, not act as, the caller";
    EXPECT_FALSE(open.templateFile);
}

TEST_F(PlatformCalls, EachPartIsOneWriteFromTheCallersMemoryAndTheReplyOneRead)
{
    const std::string pipe = UniquePipeName("writes");
    StandInOptions o;
    o.pipeName = pipe;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    const char text[] = "abc";
    ServiceReply reply = SentinelReply();
    ASSERT_EQ(CallService0205(pipe.c_str(), text, &reply), 1);
    ASSERT_EQ(g_writes.size(), 4u);   // header, fixed part, text, the fixed second text
    const DWORD counts[] = {6, 8, 4, 14};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_writes[i].count, counts[i]) << i;
        EXPECT_FALSE(g_writes[i].overlapped) << i;
    }
    EXPECT_EQ(g_writes[2].bytes, static_cast<const void*>(text));   // not copied first
    ASSERT_EQ(g_reads.size(), 1u);
    EXPECT_EQ(g_reads[0].bytes, static_cast<const void*>(&reply));   // straight into the record
    EXPECT_EQ(g_reads[0].count, 14u);
    EXPECT_FALSE(g_reads[0].overlapped);
}

TEST_F(PlatformCalls, EmptyTextPutsNoWriteOnThePipe)
{
    const std::string pipe = UniquePipeName("emptywrites");
    StandInOptions o;
    o.pipeName = pipe;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    ASSERT_EQ(CallService0103(pipe.c_str(), nullptr, nullptr), 1);
    ASSERT_EQ(g_writes.size(), 2u);   // header and fixed part only
    EXPECT_EQ(g_writes[0].count, 6u);
    EXPECT_EQ(g_writes[1].count, 4u);
    ASSERT_EQ(CallService0000(pipe.c_str(), nullptr), 1);
    ASSERT_EQ(g_writes.size(), 3u);   // the header alone
    EXPECT_EQ(g_writes[2].count, 6u);
}

// Another client may take the free instance between the wait and the open: only that error
// sends the connect back to waiting.
struct OpenRaceCase {
    const char* name;
    std::vector<DWORD> openErrors;
    bool connects;
    size_t passes;   // waits, and opens, made
};

const OpenRaceCase kOpenRaces[] = {
    {"busy_once", {ERROR_PIPE_BUSY}, true, 2},
    {"busy_three_times", {ERROR_PIPE_BUSY, ERROR_PIPE_BUSY, ERROR_PIPE_BUSY}, true, 4},
    {"access_denied", {ERROR_ACCESS_DENIED}, false, 1},
    {"busy_then_denied", {ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED}, false, 2},
};

TEST_F(PlatformCalls, OnlyABusyPipeAfterTheWaitIsWaitedForAgain)
{
    const std::string pipe = UniquePipeName("openrace");
    StandInOptions o;
    o.pipeName = pipe;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    for (const OpenRaceCase& c : kOpenRaces) {
        g_waits.clear();
        g_opens.clear();
        g_openErrors = c.openErrors;
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        EXPECT_EQ(static_cast<bool>(connection), c.connects) << c.name;
        EXPECT_EQ(g_waits.size(), c.passes) << c.name;
        EXPECT_EQ(g_opens.size(), c.passes) << c.name;
    }
}

}  // namespace
