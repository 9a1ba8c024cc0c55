// What the client asks of the platform: the arguments of its opens, one write per part straight
// from the caller's memory, one read of the reply. Recorded by replacing this program's imports
// of the calls, for the test's own thread only (the in-process service makes the same calls).
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace {

using namespace tarnwick::test;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInService;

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
size_t g_shortWrite = SIZE_MAX;     // this write of the test's thread puts one byte less through

decltype(&CreateFileA) g_createFile;
decltype(&WriteFile) g_writeFile;
decltype(&ReadFile) g_readFile;
decltype(&WaitNamedPipeA) g_waitNamedPipe;
decltype(&strlen) g_strlen;
const char* g_hugeText;    // a text whose length the C runtime reports as g_hugeLength
size_t g_hugeLength;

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
    if (GetCurrentThreadId() == g_thread) {
        g_writes.push_back({bytes, count, ov != nullptr});
        if (g_writes.size() - 1 == g_shortWrite && count > 0)
            return g_writeFile(h, bytes, count - 1, done, ov);   // succeeds, one byte short
    }
    return g_writeFile(h, bytes, count, done, ov);
}

BOOL WINAPI RecordReadFile(HANDLE h, LPVOID bytes, DWORD count, LPDWORD done, LPOVERLAPPED ov)
{
    if (GetCurrentThreadId() == g_thread) {
        g_reads.push_back({bytes, count, ov != nullptr});
        if (g_shortWrite != SIZE_MAX) {
            // After a short write the service waits for the byte that never came: waiting for
            // its reply would never end.
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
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

size_t __cdecl ReportedStrlen(const char* text)
{
    return text == g_hugeText ? g_hugeLength : g_strlen(text);
}

class PlatformCalls : public ::testing::Test {
protected:
    const ReadBound bound_;

    void SetUp() override
    {
        g_thread = GetCurrentThreadId();
        g_opens.clear();
        g_writes.clear();
        g_reads.clear();
        g_waits.clear();
        g_waitTimeouts.clear();
        g_openErrors.clear();
        g_shortWrite = SIZE_MAX;
        g_createFile = reinterpret_cast<decltype(g_createFile)>(
            ReplaceImport("CreateFileA", reinterpret_cast<void*>(&RecordCreateFile)));
        g_writeFile = reinterpret_cast<decltype(g_writeFile)>(
            ReplaceImport("WriteFile", reinterpret_cast<void*>(&RecordWriteFile)));
        g_readFile = reinterpret_cast<decltype(g_readFile)>(
            ReplaceImport("ReadFile", reinterpret_cast<void*>(&RecordReadFile)));
        g_waitNamedPipe = reinterpret_cast<decltype(g_waitNamedPipe)>(
            ReplaceImport("WaitNamedPipeA", reinterpret_cast<void*>(&RecordWaitNamedPipe)));
        g_hugeText = nullptr;
        g_strlen = reinterpret_cast<decltype(g_strlen)>(
            ReplaceImport("strlen", reinterpret_cast<void*>(&ReportedStrlen)));
        ASSERT_TRUE(g_createFile && g_writeFile && g_readFile && g_waitNamedPipe && g_strlen);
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
        if (g_strlen)
            ReplaceImport("strlen", reinterpret_cast<void*>(g_strlen));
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
    // Read, write data, set the read mode; not GENERIC_WRITE, whose FILE_APPEND_DATA is on a pipe
    // FILE_CREATE_PIPE_INSTANCE, refused to users by a safe access list.
    EXPECT_EQ(open.access, static_cast<DWORD>(FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES));
    EXPECT_EQ(open.access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_CREATE_PIPE_INSTANCE), 0u);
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

// A write that succeeds with fewer bytes than asked is a failed write: the framing would
// otherwise go on and the service read the next part's bytes as the rest of this one.
struct ShortWriteCase {
    const char* name;
    size_t shortWrite;      // which write of the exchange comes out one byte short
    bool sendFailedStatus;  // the reply says PIPE_STATUS_SEND_FAILED (else it stays untouched)
};

const ShortWriteCase kShortWrites[] = {
    {"header", 0, true},
    {"fixed_part", 1, false},
    {"text", 2, false},
    {"second_text", 3, false},
};

TEST_F(PlatformCalls, AWriteThatComesOutShortFailsTheExchangeThere)
{
    const std::string pipe = UniquePipeName("shortwrite");
    StandInOptions o;
    o.pipeName = pipe;
    StandInService service(std::move(o));
    ASSERT_TRUE(service.Start());

    {
        tarnwick::UniqueFile connection(ConnectServicePipe(pipe.c_str()));
        ASSERT_TRUE(connection);
        g_shortWrite = 0;
        EXPECT_EQ(WritePipeExact(connection.get(), "12345678", 8), 0) << "7 of 8 bytes written";
        g_writes.clear();
    }
    for (const ShortWriteCase& c : kShortWrites) {
        g_writes.clear();
        g_reads.clear();
        g_shortWrite = c.shortWrite;
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(CallService0205(pipe.c_str(), "abc", &reply), 0) << c.name;
        EXPECT_EQ(g_writes.size(), c.shortWrite + 1) << c.name << ": writes went on after the short one";
        EXPECT_TRUE(g_reads.empty()) << c.name << ": a reply was read";
        if (c.sendFailedStatus) {
            ServiceReply expected = SentinelReply();
            expected.status = PIPE_STATUS_SEND_FAILED;
            EXPECT_EQ(memcmp(&reply, &expected, sizeof(reply)), 0) << c.name;
        } else {
            EXPECT_TRUE(IsSentinel(reply)) << c.name;
        }
    }
}

// Texts of up to 4 GiB, as the C runtime reports them: their payloads do not fit the protocol's
// 32-bit length, and the call refuses them before it even waits for the pipe. The huge-text
// test shows the same with real texts, which only x86_64 can hold. On i686 no object, so no
// text, is longer than 2^31 - 2 (the compiler relies on that), which leaves 0x0305's two texts.
constexpr char kNoPipe[] = "\\\\.\\pipe\\tarnwick-test-nobody";
constexpr size_t kLongestText = static_cast<size_t>(PTRDIFF_MAX) - 1;

struct LongTextCase {
    const char* name;
    size_t length;
    std::function<int(const char* text, ServiceReply* reply)> call;
};

const LongTextCase kLongTexts[] = {
    {"0103 4 + (2^32 - 4)", 0xFFFFFFFBu, [](const char* t, ServiceReply* r) { return CallService0103(kNoPipe, t, r); }},
    {"0203 4 + (2^32 - 4)", 0xFFFFFFFBu, [](const char* t, ServiceReply* r) { return CallService0203(kNoPipe, t, r); }},
    {"0104 8 + (2^32 - 8)", 0xFFFFFFF7u, [](const char* t, ServiceReply* r) { return CallService0104(kNoPipe, t, r); }},
    {"0204 8 + (2^32 - 8)", 0xFFFFFFF7u, [](const char* t, ServiceReply* r) { return CallService0204(kNoPipe, t, r); }},
    {"0105 16 + (2^32 - 16)", 0xFFFFFFEFu,
     [](const char* t, ServiceReply* r) { return CallService0105(kNoPipe, t, 1, 2, r); }},
    {"0205 8 + (2^32 - 22) + 14", 0xFFFFFFE9u, [](const char* t, ServiceReply* r) { return CallService0205(kNoPipe, t, r); }},
    {"0305 8 + (2^32 - 9) + 1", 0xFFFFFFF6u, [](const char* t, ServiceReply* r) { return CallService0305(kNoPipe, t, "", r); }},
    {"0305 8 + 1 + (2^32 - 9)", 0xFFFFFFF6u, [](const char* t, ServiceReply* r) { return CallService0305(kNoPipe, "", t, r); }},
    {"0305 8 + (2^31 - 1) + (2^31 - 1)", 0x7FFFFFFEu,
     [](const char* t, ServiceReply* r) { return CallService0305(kNoPipe, t, t, r); }},
    {"0103 2^32 with the NUL", 0xFFFFFFFFu, [](const char* t, ServiceReply* r) { return CallService0103(kNoPipe, t, r); }},
};

TEST_F(PlatformCalls, TextsWhosePayloadWrapsPast32BitsAreRefusedBeforeConnecting)
{
    static const char kText[] = "long";
    for (const LongTextCase& c : kLongTexts) {
        if (c.length > kLongestText)
            continue;
        g_waits.clear();
        g_opens.clear();
        g_hugeText = kText;
        g_hugeLength = c.length;
        ServiceReply reply = SentinelReply();
        EXPECT_EQ(c.call(kText, &reply), 0) << c.name;
        g_hugeText = nullptr;
        EXPECT_TRUE(IsSentinel(reply)) << c.name;
        EXPECT_TRUE(g_waits.empty() && g_opens.empty()) << c.name << ": connected first (" << g_waits.size() << " waits, " << g_opens.size() << " opens)";
    }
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
