#include "checks.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "service_client.h"
#include "unique.h"

namespace tarnwick::check {
namespace {

constexpr char kDefaultPipe[] = "\\\\.\\pipe\\TarnwickPipe";
constexpr char kSharedMemoryBase[] = "LIBTARNWICK_SHARE";
constexpr DWORD kNameCapacity = 64;
constexpr DWORD kReplySize = 14;
constexpr DWORD kInstanceWaitMs = 10000;   // what the client waits for a free instance
// How long the rest of a reply in pieces may take, and how long to watch for bytes after it.
constexpr DWORD kPieceWaitMs = 2000;
constexpr DWORD kSettleMs = 250;
constexpr DWORD kByteGapMs = 20;
// A check whose service neither answers nor closes would hold the program: past this, the
// check fails and the program ends.
constexpr DWORD kStepLimitMs = 3 * kInstanceWaitMs;
// Without a call, a mapping just over one page, so that one made too small shows in the
// page-rounded size of a view.
constexpr DWORD kSetUpOnlySize = 4097;
constexpr DWORD kResultSentinel = 0xA5A5A5A5;
constexpr BYTE kOutputSentinel = 0xA5;

// ---------------------------------------------------------------------------------------
// Output and the watchdog
// ---------------------------------------------------------------------------------------

bool g_failed = false;
const char* volatile g_current = "serve";
HANDLE g_progress = nullptr;   // auto-reset: set at the start of each check
HANDLE g_finished = nullptr;   // manual-reset: the checks are over, the watchdog ends

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

void Line(const char* verdict, const char* id, const std::string& saw)
{
    printf("%-4s %-16s %s\n", verdict, id, saw.c_str());
    fflush(stdout);
}

void Pass(const char* id, const std::string& saw) { Line("PASS", id, saw); }
void Skip(const char* id, const std::string& saw) { Line("SKIP", id, saw); }
void Fail(const char* id, const std::string& saw)
{
    g_failed = true;
    Line("FAIL", id, saw);
}

void Begin(const char* id)
{
    g_current = id;
    SetEvent(g_progress);
}

DWORD WINAPI Watch(void*)
{
    const HANDLE waits[] = {g_progress, g_finished};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, kStepLimitMs);
        if (woken == WAIT_TIMEOUT)
            break;
        if (woken != WAIT_OBJECT_0)
            return 0;   // the checks are over
    }
    Fail(g_current, Format("no answer within %lu ms: the service holds the connection without "
                           "answering or closing it", kStepLimitMs));
    ExitProcess(kExitFailed);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Connections and requests
// ---------------------------------------------------------------------------------------

struct Connection {
    UniqueFile pipe;
    DWORD ms = 0;
    DWORD error = 0;
};

Connection Connect(const char* name)
{
    Connection c;
    const DWORD start = GetTickCount();
    c.pipe.reset(ConnectServicePipe(name));
    c.error = c.pipe ? 0 : GetLastError();
    c.ms = GetTickCount() - start;
    return c;
}

std::string NameFor(const char* base)
{
    char name[kNameCapacity];
    MakeSharedMemoryName(name, base, sizeof(name));
    return name;
}

void Append32(std::vector<BYTE>& bytes, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// A whole Request0106, header included, exactly as the client puts it on the pipe.
std::vector<BYTE> Request0106Bytes(const std::string& name, DWORD size)
{
    const DWORD nameLength = static_cast<DWORD>(name.size() + 1);
    std::vector<BYTE> bytes = {0x06, 0x01};
    Append32(bytes, 12 + nameLength);
    Append32(bytes, 0);
    Append32(bytes, size);
    Append32(bytes, nameLength);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    return bytes;
}

// As the client writes a request: the header, the fixed part and the name, each in one write.
bool WriteAsClient(HANDLE pipe, const std::vector<BYTE>& bytes, size_t fixedEnd)
{
    return WritePipeExact(pipe, bytes.data(), 6) &&
           (fixedEnd == 6 || WritePipeExact(pipe, bytes.data() + 6, static_cast<DWORD>(fixedEnd - 6))) &&
           (bytes.size() == fixedEnd ||
            WritePipeExact(pipe, bytes.data() + fixedEnd, static_cast<DWORD>(bytes.size() - fixedEnd)));
}

// A pause after each byte, so that each arrives at a server that keeps up as a read of its own
// (a byte pipe joins writes that are waiting when the server reads).
bool WriteBytewise(HANDLE pipe, const std::vector<BYTE>& bytes)
{
    for (BYTE b : bytes) {
        if (!WritePipeExact(pipe, &b, 1))
            return false;
        Sleep(kByteGapMs);
    }
    return true;
}

const std::vector<BYTE> kRequest0100 = {0x00, 0x01, 0, 0, 0, 0};

// How a reply arrived: the client's one read of fourteen bytes, then whatever followed.
struct ReplyShape {
    BYTE bytes[kReplySize] = {};
    DWORD firstRead = 0;
    DWORD total = 0;     // of the reply's fourteen bytes
    DWORD reads = 0;
    DWORD extra = 0;     // bytes after the fourteen, before the next request
    DWORD error = 0;     // of the first read, when it failed
    bool Whole() const { return total == kReplySize; }
    WORD Status() const { return static_cast<WORD>(bytes[0] | bytes[1] << 8); }
};

ReplyShape ReadReply(HANDLE pipe)
{
    ReplyShape r;
    DWORD got = 0;
    if (!ReadFile(pipe, r.bytes, kReplySize, &got, nullptr))
        r.error = GetLastError();
    r.firstRead = got;
    r.total = got;
    r.reads = got ? 1 : 0;
    if (got == 0)
        return r;
    // The rest of a reply in pieces, and anything sent after it, without blocking on a read.
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            break;   // closed
        if (available != 0) {
            BYTE scratch[256];
            const DWORD missing = kReplySize - r.total;
            BYTE* into = missing ? r.bytes + r.total : scratch;
            DWORD want = missing ? missing : sizeof(scratch);
            if (available < want)
                want = available;
            DWORD n = 0;
            if (!ReadFile(pipe, into, want, &n, nullptr) || n == 0)
                break;
            ++r.reads;
            if (missing)
                r.total += n;
            else
                r.extra += n;
            continue;
        }
        const DWORD waited = GetTickCount() - start;
        if (waited >= (r.Whole() ? kSettleMs : kPieceWaitMs))
            break;
        Sleep(10);
    }
    return r;
}

std::string Describe(const ReplyShape& r, const char* what)
{
    if (r.total == 0)
        return Format("no reply to %s (the read gave 0 bytes, error %lu)", what, r.error);
    if (!r.Whole())
        return Format("reply to %s incomplete: %lu of 14 bytes in %lu reads", what, r.total, r.reads);
    if (r.firstRead != kReplySize)
        return Format("reply to %s in pieces: the first read gave %lu of 14 bytes, the rest came in %lu "
                      "more read%s", what, r.firstRead, r.reads - 1, r.reads == 2 ? "" : "s");
    if (r.extra != 0)
        return Format("reply to %s was followed by %lu more bytes before the next request", what, r.extra);
    return Format("reply to %s: 14 bytes in one read, nothing after it", what);
}

bool OneRead(const ReplyShape& r) { return r.firstRead == kReplySize && r.extra == 0; }

// ---------------------------------------------------------------------------------------
// The checks
// ---------------------------------------------------------------------------------------

// framing: the same Request0106 in one write and in single-byte writes, on fresh connections.
void CheckFraming(const char* pipe)
{
    Begin("framing");
    const std::string name = NameFor("TARNWICK_CHECK_FRAMING");
    const std::vector<BYTE> request = Request0106Bytes(name, kSetUpOnlySize);
    ReplyShape answers[2];
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
        Connection c = Connect(pipe);
        if (!c.pipe) {
            Fail("framing", Format("no connection to %s (error %lu)", pipe, c.error));
            return;
        }
        const bool sent = bytewise ? WriteBytewise(c.pipe.get(), request)
                                   : WritePipeExact(c.pipe.get(), request.data(), static_cast<DWORD>(request.size()));
        if (!sent) {
            Fail("framing", Format("the request could not be written %s (error %lu)",
                                   bytewise ? "in single bytes" : "in one write", GetLastError()));
            return;
        }
        answers[bytewise] = ReadReply(c.pipe.get());
        if (answers[bytewise].Whole() && WritePipeExact(c.pipe.get(), kRequest0100.data(), 6))
            ReadReply(c.pipe.get());   // hands the mapping back
    }
    const ReplyShape& whole = answers[0];
    const ReplyShape& pieces = answers[1];
    const DWORD count = static_cast<DWORD>(request.size());
    if (!whole.Whole() || !pieces.Whole()) {
        Fail("framing", Format("Request0106 in one write: %s; in %lu single-byte writes: %s",
                               whole.Whole() ? "answered" : "no whole reply", count,
                               pieces.Whole() ? "answered" : "no whole reply"));
        return;
    }
    const bool sameData = memcmp(whole.bytes + 2, pieces.bytes + 2, kReplySize - 2) == 0;
    const std::string saw = Format("Request0106 in one write: status 0x%04X; in %lu single-byte writes: "
                                   "status 0x%04X; data %s",
                                   whole.Status(), count, pieces.Status(), sameData ? "equal" : "differ");
    if (whole.Status() == pieces.Status())
        Pass("framing", saw);
    else
        Fail("framing", saw);
}

// one-reply and further-request: two requests on one connection, written as the client does.
void CheckReplies(const char* pipe)
{
    Begin("one-reply");
    Connection c = Connect(pipe);
    if (!c.pipe) {
        Fail("one-reply", Format("no connection to %s (error %lu)", pipe, c.error));
        Skip("further-request", "no connection");
        return;
    }
    const std::string name = NameFor("TARNWICK_CHECK_REPLIES");
    const std::vector<BYTE> request = Request0106Bytes(name, kSetUpOnlySize);
    ReplyShape first, second;
    if (WriteAsClient(c.pipe.get(), request, 18))
        first = ReadReply(c.pipe.get());
    bool secondSent = false;
    if (first.Whole()) {
        Begin("further-request");
        secondSent = WriteAsClient(c.pipe.get(), kRequest0100, 6);
        if (secondSent)
            second = ReadReply(c.pipe.get());
    }
    const DWORD secondError = GetLastError();

    // A second reply that never came is further-request's failure, not this one's.
    if (!OneRead(first))
        Fail("one-reply", Describe(first, "Request0106"));
    else if (second.total != 0 && !OneRead(second))
        Fail("one-reply", Describe(second, "Request0100"));
    else
        Pass("one-reply", second.total ? "replies to Request0106 and Request0100: 14 bytes each in one read, "
                                         "nothing after them"
                                       : Describe(first, "Request0106"));

    if (!first.Whole())
        Skip("further-request", "the first request was not answered");
    else if (!secondSent)
        Fail("further-request", Format("the connection was closed after the first reply: Request0100 could "
                                       "not be written (error %lu)", secondError));
    else if (!second.Whole())
        Fail("further-request", "Request0100 after Request0106 on the same connection: " +
                                    Describe(second, "Request0100"));
    else
        Pass("further-request", Format("Request0100 after Request0106 on the same connection answered, "
                                       "status 0x%04X", second.Status()));
}

// The call's mapping: its size and how the call fills it, as the client lays it out.
struct CallLayout {
    DWORD size = kSetUpOnlySize;
    DWORD textLength = 0;   // with NUL
    DWORD inputLength = 0, outputLength = 0;
};

CallLayout LayoutFor(const CheckOptions& o)
{
    CallLayout l;
    l.textLength = static_cast<DWORD>(o.text.size() + 1);
    if (o.exchange == 0x0107 || o.exchange == 0x0207) {
        l.size = l.textLength + 8;
    } else if (o.exchange == 0x0002) {
        l.inputLength = static_cast<DWORD>(o.input.size());
        l.outputLength = o.outputLength;
        l.size = l.inputLength + l.outputLength;
    }
    return l;
}

std::string Hex(const BYTE* bytes, DWORD n)
{
    std::string s;
    for (DWORD i = 0; i < n && i < 8; ++i)
        s += Format("%s%02x", i ? " " : "", bytes[i]);
    if (n > 8)
        s += " ...";
    return s;
}

// mapping-filled: the call on its own connection, the result read out of the mapping.
void CheckCall(const CheckOptions& o, HANDLE call, HANDLE mapping, const std::string& name,
               const CallLayout& l)
{
    Begin("mapping-filled");
    UniqueView view(MapSharedMemory(mapping));
    if (!view) {
        Fail("mapping-filled", Format("no view of %s (error %lu)", name.c_str(), GetLastError()));
        return;
    }
    BYTE* bytes = static_cast<BYTE*>(view.get());
    memset(bytes, 0, l.size);
    ServiceReply reply = {};
    int sent = 0;
    const DWORD nameLength = static_cast<DWORD>(name.size());
    const char* code = o.exchange == 0x0107 ? "Request0107" : o.exchange == 0x0207 ? "Request0207" : "Request0002";
    if (o.exchange == 0x0002) {
        if (!o.input.empty())
            memcpy(bytes, o.input.data(), l.inputLength);
        memset(bytes + l.inputLength, kOutputSentinel, l.outputLength);
        Request0002 r = {0, 0, l.size, nameLength, l.textLength, 0, l.inputLength, l.inputLength,
                         l.outputLength, name.c_str(), o.text.c_str()};
        sent = SendRequest0002(call, &r, &reply);
    } else {
        const DWORD sentinel = kResultSentinel;
        memcpy(bytes, &sentinel, 4);
        memcpy(bytes + 4, &l.textLength, 4);
        memcpy(bytes + 8, o.text.c_str(), l.textLength);
        if (o.exchange == 0x0107) {
            Request0107 r = {0, 0, l.size, nameLength, name.c_str()};
            sent = SendRequest0107(call, &r, &reply);
        } else {
            Request0207 r = {0, 0, l.size, nameLength, name.c_str()};
            sent = SendRequest0207(call, &r, &reply);
        }
    }
    if (!sent) {
        Fail("mapping-filled", Format("%s not answered (status 0x%04X)", code, reply.status));
        return;
    }
    if (reply.status != 0) {
        Fail("mapping-filled", Format("%s answered with status 0x%04X", code, reply.status));
        return;
    }
    if (o.exchange == 0x0002) {
        const BYTE* out = bytes + l.inputLength;
        DWORD untouched = 0;
        while (untouched < l.outputLength && out[untouched] == kOutputSentinel)
            ++untouched;
        const std::string saw = Format("%s answered with status 0x0000; output %lu bytes: %s", code,
                                       l.outputLength, Hex(out, l.outputLength).c_str());
        if (untouched == l.outputLength)
            Fail("mapping-filled", saw + Format(" (still the sentinel 0x%02X: nothing was written)", kOutputSentinel));
        else
            Pass("mapping-filled", saw);
        return;
    }
    DWORD result;
    memcpy(&result, bytes, 4);
    const std::string saw = Format("%s answered with status 0x0000; result word 0x%08lX", code, result);
    if (result == kResultSentinel)
        Fail("mapping-filled", saw + " (still the sentinel: nothing was written)");
    else
        Pass("mapping-filled", saw + Format(" (over the sentinel 0x%08lX)", kResultSentinel));
}

// mapping-made, mapping-kept, mapping-filled and mapping-released, in the client's order: the
// call's connection first, then the set-up on the default pipe, then the call.
void CheckMappings(const CheckOptions& o, const char* pipe)
{
    Begin("mapping-made");
    const CallLayout layout = LayoutFor(o);
    Connection call;
    if (o.exchange)
        call = Connect(pipe);
    const std::string name = NameFor(kSharedMemoryBase);
    const char* skipCall = "needs --exchange (the call's effect is the service's own)";

    Connection setUp = Connect(kDefaultPipe);
    if (!setUp.pipe) {
        Fail("mapping-made", Format("no connection to the default pipe %s, where the client always sets up "
                                    "its mapping (error %lu)", kDefaultPipe, setUp.error));
        Skip("mapping-kept", "no mapping");
        Skip("mapping-filled", o.exchange ? "no mapping" : skipCall);
        Skip("mapping-released", o.exchange ? "no mapping" : skipCall);
        return;
    }
    ServiceReply reply = {};
    const int answered = RequestServiceMapping(setUp.pipe.get(), name.c_str(), 0, layout.size, &reply);
    bool made = false;
    if (!answered) {
        Fail("mapping-made", Format("Request0106 not answered (status 0x%04X)", reply.status));
    } else if (reply.status != 0) {
        Fail("mapping-made", Format("Request0106 for %lu bytes answered with status 0x%04X", layout.size,
                                    reply.status));
    } else {
        UniqueHandle probe(OpenSharedMemory(name.c_str()));
        if (!probe) {
            Fail("mapping-made", Format("Request0106 answered with status 0, but %s does not open for reading "
                                        "and writing (error %lu)", name.c_str(), GetLastError()));
        } else {
            UniqueView view(MapSharedMemory(probe.get()));
            MEMORY_BASIC_INFORMATION info = {};
            if (!view || VirtualQuery(view.get(), &info, sizeof(info)) != sizeof(info)) {
                Fail("mapping-made", Format("%s opens but gives no view for reading and writing (error %lu)",
                                            name.c_str(), GetLastError()));
            } else if (info.RegionSize < layout.size) {
                Fail("mapping-made", Format("%s is smaller than asked: a view of %lu bytes for %lu",
                                            name.c_str(), static_cast<DWORD>(info.RegionSize), layout.size));
            } else {
                made = true;
                Pass("mapping-made", Format("%s exists after status 0 and opens for reading and writing; view "
                                            "of %lu bytes (page-rounded) for %lu asked",
                                            name.c_str(), static_cast<DWORD>(info.RegionSize), layout.size));
            }
        }
    }   // the probe's handle is gone again: from here only the service keeps the mapping

    Begin("mapping-kept");
    UniqueHandle mapping;
    if (answered && reply.status == 0) {
        mapping.reset(OpenSharedMemory(name.c_str()));   // as the client, just before Request0100
        const DWORD openError = mapping ? 0 : GetLastError();
        ServiceReply released = {};
        const int ok = SendRequest0100(setUp.pipe.get(), &released);
        if (!mapping)
            Fail("mapping-kept", Format("%s was gone before Request0100 (error %lu)", name.c_str(), openError));
        else if (!ok)
            Fail("mapping-kept", Format("Request0100 not answered (status 0x%04X)", released.status));
        else if (released.status != 0)
            Fail("mapping-kept", Format("Request0100 answered with status 0x%04X", released.status));
        else
            Pass("mapping-kept", "still there when Request0100 was sent; Request0100 answered with status 0x0000");
    } else {
        Skip("mapping-kept", "no mapping");
    }
    setUp.pipe.reset();

    if (!o.exchange) {
        Skip("mapping-filled", skipCall);
        Skip("mapping-released", skipCall);
        return;
    }
    if (!mapping || !made) {
        Skip("mapping-filled", "no mapping");
        Skip("mapping-released", "no mapping");
        return;
    }
    if (!call.pipe) {
        Fail("mapping-filled", Format("no connection to %s for the call (error %lu)", pipe, call.error));
        Skip("mapping-released", "no call");
        return;
    }
    CheckCall(o, call.pipe.get(), mapping.get(), name, layout);
    call.pipe.reset();
    mapping.reset();

    Begin("mapping-released");
    UniqueHandle after(OpenSharedMemory(name.c_str()));
    if (after)
        Fail("mapping-released", Format("%s still opens after the call's reply and once this program closed its "
                                        "handles: the service holds it", name.c_str()));
    else
        Pass("mapping-released", Format("%s no longer opens (error %lu) once this program closed its handles",
                                        name.c_str(), GetLastError()));
}

int CheckAll(const CheckOptions& options)
{
    const char* pipe = options.pipe.empty() ? kDefaultPipe : options.pipe.c_str();
    Begin("serve");
    Connection first = Connect(pipe);
    if (!first.pipe) {
        if (first.error == ERROR_FILE_NOT_FOUND || first.error == ERROR_BAD_PATHNAME ||
            first.error == ERROR_INVALID_NAME) {
            Fail("serve", Format("no pipe %s (error %lu): no service answers", pipe, first.error));
            for (const char* id : {"second-instance", "framing", "one-reply", "further-request", "mapping-made",
                                   "mapping-kept", "mapping-filled", "mapping-released"})
                Skip(id, "no service");
            return kExitNoService;
        }
        Fail("serve", Format("no instance of %s free within %lu ms (waited %lu ms, error %lu)", pipe,
                             kInstanceWaitMs, first.ms, first.error));
        Skip("second-instance", "no first connection");
    } else {
        Pass("serve", Format("an instance of %s was free after %lu ms", pipe, first.ms));
        Begin("second-instance");
        Connection second = Connect(pipe);
        if (second.pipe)
            Pass("second-instance", Format("while one connection was held, a second one was made after %lu ms",
                                           second.ms));
        else
            Fail("second-instance", Format("while one connection was held, no second one within %lu ms (waited "
                                           "%lu ms, error %lu)", kInstanceWaitMs, second.ms, second.error));
    }
    first.pipe.reset();

    CheckFraming(pipe);
    CheckReplies(pipe);
    CheckMappings(options, pipe);
    return g_failed ? kExitFailed : kExitPassed;
}

}  // namespace

int RunChecks(const CheckOptions& options)
{
    UniqueHandle progress(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle finished(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_progress = progress.get();
    g_finished = finished.get();
    UniqueHandle watchdog(progress && finished ? CreateThread(nullptr, 0, &Watch, nullptr, 0, nullptr) : nullptr);
    const int result = CheckAll(options);
    // The watchdog ends before its events are closed, so it never takes their closing for a
    // check that hangs.
    SetEvent(finished.get());
    if (watchdog)
        WaitForSingleObject(watchdog.get(), INFINITE);
    return result;
}

}  // namespace tarnwick::check
