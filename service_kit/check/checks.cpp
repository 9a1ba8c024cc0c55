#include "checks.h"

#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "check_context.h"
#include "check_list.h"
#include "check_pipe.h"
#include "check_security.h"
#include "judgements.h"
#include "protocol.h"
#include "service_client.h"
#include "shared_memory_detail.h"
#include "unique.h"

namespace tarnwick::check {

namespace proto = tarnwick::protocol;

namespace {

// How long to watch for bytes after a reply, in one-reply.
constexpr DWORD kSettleMs = 250;
constexpr DWORD kByteGapMs = 20;
// server-identity holds several connections at once, so that an instance served by another
// process among the free ones is met; a further one that takes longer is not waited for.
constexpr int kIdentityConnections = 4;
constexpr DWORD kFurtherConnectionWaitMs = 1000;
// mapping-kept looks a little after the set-up's reply: a client may be that slow, and a
// mapping let go right after the reply is gone by then.
constexpr DWORD kKeptPauseMs = 200;
// The whole run: past this the check at hand fails, the rest are reported not run.
constexpr DWORD kRunBoundMs = 180000;
// Without a call, a mapping just over one page, so that one made too small shows even in a
// view's page-rounded size.
constexpr DWORD kSetUpOnlySize = 4097;
constexpr DWORD kTakenNameSize = 64;
// mapping-filled's two fillings of what the service is to write.
constexpr BYTE kSentinels[2] = {0xA5, 0x5A};
// A mapping only SYSTEM and Administrators may open.
constexpr char kAdministratorsOnly[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// --all's calls: each kind with an input of its own, and a second input that differs from it
// in length and content.
constexpr char kAllText[] = "tarnwick-check";
constexpr char kSecondTextTail[] = " again";
constexpr BYTE kAllInput[] = {0x00, 0xFF, 0x10, 0x7E};
constexpr DWORD kAllOutputLength = 16;

bool NoInstanceInTime(DWORD error) { return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY; }

struct ExchangeLog {
    std::vector<SeenReply> replies;
    std::vector<BYTE> lastRequest;
    ReplyShape lastReply;
    bool last = false;
    bool answered = false;
};
ExchangeLog g_log;

// Whether every byte of [view, view + bytes) lies in committed pages of that view that may be
// written: the service made the mapping, and may have made it smaller than asked.
bool ViewHolds(const void* view, SIZE_T bytes)
{
    return tarnwick::detail::RangeWritable(view, bytes, [](const void* at, MEMORY_BASIC_INFORMATION* info) {
        return VirtualQuery(at, info, sizeof(*info)) == sizeof(*info);
    });
}

// The calls a run sends: the one of --exchange, or with --all one of each kind.
std::vector<CheckOptions> CallsOf(const CheckOptions& o)
{
    std::vector<CheckOptions> calls;
    if (o.exchange) {
        calls.push_back(o);
    } else if (o.all) {
        for (WORD code : {proto::kCode0107, proto::kCode0207, proto::kCode0002}) {
            CheckOptions c;
            c.exchange = code;
            c.text = kAllText;
            if (code == proto::kCode0002) {
                c.input.assign(kAllInput, kAllInput + sizeof(kAllInput));
                c.outputLength = kAllOutputLength;
            }
            calls.push_back(c);
        }
    }
    return calls;
}

// The second input of --all's call: another text, and for 0x0002 other input bytes.
CheckOptions SecondInput(const CheckOptions& first)
{
    CheckOptions second = first;
    second.text += kSecondTextTail;
    for (BYTE& b : second.input)
        b = static_cast<BYTE>(~b);
    if (first.exchange == proto::kCode0002)
        second.input.push_back(0x42);
    return second;
}

std::string InputText(const CheckOptions& o)
{
    std::string text = "the text \"" + o.text + "\"";
    if (o.exchange == proto::kCode0002)
        text += Format(", input %s and output length %lu", HexBytes(o.input.data(), o.input.size(), 8).c_str(),
                       o.outputLength);
    return text;
}

}  // namespace

Context::Context(const CheckOptions& o)
    : options(o), pipe(o.pipe.empty() ? proto::kDefaultPipeName : o.pipe.c_str()), calls(CallsOf(o)),
      layout(calls.empty() ? CallLayout() : LayoutFor(calls[0]))
{
}

std::string RequestName(WORD code)
{
    return proto::FindShape(code) ? Format("Request%04X", code) : Format("a request of code 0x%04X", code);
}

std::string NameFor(const char* suffix)
{
    const std::string base = std::string(proto::kSharedMemoryBaseName) + suffix;
    char name[proto::kSharedMemoryNameCapacity];
    MakeSharedMemoryName(name, base.c_str(), sizeof(name));
    return name;
}

Outcome NotConnected(const CheckPipe& p, const char* pipe, const char* what)
{
    if (NoInstanceInTime(p.error()))
        return Hung(Format("%s: no instance of %s free within %lu ms (waited %lu ms, error %lu)", what, pipe,
                           proto::kInstanceWaitMs, p.ms(), p.error()));
    return Failed(Format("%s: no connection to %s (error %lu)", what, pipe, p.error()));
}

ReplyShape Exchange(CheckPipe& p, WORD code, const std::vector<std::vector<BYTE>>& parts, DWORD boundMs,
                    DWORD settleMs)
{
    SetWaitingFor("the reply to " + RequestName(code));
    const std::vector<BYTE> request = RequestBytes(code, parts);
    const Io io = p.WriteRequest(code, parts, boundMs);
    if (io != Io::Done) {
        ReplyShape none;
        none.error = GetLastError();
        none.timedOut = io == Io::TimedOut;
        NoteExchange(request, nullptr);
        return none;
    }
    const ReplyShape reply = p.ReadReply(boundMs, settleMs);
    NoteExchange(request, &reply);
    return reply;
}

bool NoReplyInTime(const ReplyShape& r) { return r.total == 0 && r.timedOut; }

void NoteExchange(const std::vector<BYTE>& request, const ReplyShape* reply)
{
    g_log.lastRequest = request;
    g_log.last = true;
    g_log.answered = reply != nullptr;
    g_log.lastReply = reply ? *reply : ReplyShape();
    if (reply && reply->Whole()) {
        SeenReply seen;
        seen.code = static_cast<WORD>(proto::GetLe16(request.data()));
        seen.status = reply->Status();
        seen.sent = HexBytes(request.data(), request.size());
        g_log.replies.push_back(seen);
    }
}

const std::vector<SeenReply>& RunReplies() { return g_log.replies; }

void ForgetLastExchange() { g_log.last = false; }

bool LastExchange(std::vector<BYTE>* request, ReplyShape* reply, bool* answered)
{
    if (!g_log.last)
        return false;
    *request = g_log.lastRequest;
    *reply = g_log.lastReply;
    *answered = g_log.answered;
    return true;
}

namespace {

// The section's own size, or a view's page-rounded one when the system does not tell it.
unsigned long long MappingSize(const std::string& name, const void* view, bool* exact)
{
    struct SectionBasicInformation {
        void* base;
        ULONG attributes;
        LARGE_INTEGER size;
    };
    using QuerySection = LONG(WINAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
    auto query = reinterpret_cast<QuerySection>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySection")));
    *exact = false;
    if (query) {
        UniqueHandle section(OpenFileMappingA(SECTION_QUERY | FILE_MAP_READ, FALSE, name.c_str()));
        SectionBasicInformation info = {};
        SIZE_T got = 0;
        if (section && query(section.get(), 0 /* SectionBasicInformation */, &info, sizeof(info), &got) >= 0) {
            *exact = true;
            return static_cast<unsigned long long>(info.size.QuadPart);
        }
    }
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(view, &info, sizeof(info)) != sizeof(info))
        return 0;
    return info.RegionSize;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The checks, one function each, in the order of kChecks
// ---------------------------------------------------------------------------------------

Outcome CheckServe(Context& c)
{
    CheckPipe first = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (first)
        c.server = ServerProcessOf(first.get());
    if (first)
        return Passed(Format("an instance of %s was free after %lu ms", c.pipe, first.ms()));
    const DWORD e = first.error();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_BAD_PATHNAME || e == ERROR_INVALID_NAME || e == ERROR_BAD_NETPATH) {
        c.noPipe = true;
        return Failed(Format("no pipe %s (error %lu): no service answers", c.pipe, e));
    }
    return NotConnected(first, c.pipe, "the first connection");
}

Outcome CheckServerIdentity(Context& c)
{
    using ServerProcessId = BOOL(WINAPI*)(HANDLE, ULONG*);
    auto serverOf = reinterpret_cast<ServerProcessId>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetNamedPipeServerProcessId")));
    if (!serverOf)
        return Skipped("GetNamedPipeServerProcessId is missing (Windows before Vista): who serves a pipe cannot be "
                       "asked here");
    std::vector<CheckPipe> held;
    std::vector<DWORD> servers;
    for (int i = 0; i < kIdentityConnections; ++i) {
        CheckPipe p = CheckPipe::Connect(c.pipe, i == 0 ? proto::kInstanceWaitMs : kFurtherConnectionWaitMs);
        if (!p) {
            if (i == 0)
                return NotConnected(p, c.pipe, "no connection to ask about");
            break;
        }
        ULONG pid = 0;
        if (!serverOf(p.get(), &pid))
            return Failed(Format("GetNamedPipeServerProcessId failed on a connection to %s (error %lu)", c.pipe,
                                 GetLastError()));
        servers.push_back(pid);
        held.push_back(std::move(p));
    }
    // The client compares only on the default pipe: a pipe a caller names is its own to vouch for.
    if (lstrcmpiA(c.pipe, proto::kDefaultPipeName) != 0)
        return Skipped(Format("%s is not the default pipe, whose server alone the client compares (process %lu "
                              "serves it)", c.pipe, servers[0]));
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueService service(manager ? OpenServiceA(manager.get(), proto::kServiceName, SERVICE_QUERY_STATUS) : nullptr);
    if (!service)
        return Skipped(Format("no service \"%s\" is registered, so there is no process to compare (process %lu "
                              "serves %s)", proto::kServiceName, servers[0], c.pipe));
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &needed))
        return Failed(Format("QueryServiceStatusEx failed for \"%s\" (error %lu)", proto::kServiceName,
                             GetLastError()));
    return JudgeServerIdentity(servers, status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0,
                               status.dwCurrentState);
}

Outcome CheckPipeAccess(Context& c)
{
    CheckPipe p = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!p)
        return NotConnected(p, c.pipe, "no connection to read the pipe's access from");
    UniqueLocal descriptor;
    UniqueHandle token;
    std::string problem;
    DWORD granted = 0, client = 0;
    if (!DescriptorOf(p.get(), &descriptor, &problem) || !MakeStandardUserToken(&token, &problem) ||
        !FileRightsGranted(descriptor.get(), token.get(), kClientPipeAccess, &client, &problem) ||
        !FileRightsGranted(descriptor.get(), token.get(), MAXIMUM_ALLOWED, &granted, &problem))
        return Failed("the pipe's access could not be read: " + problem);
    return JudgePipeAccess(client == kClientPipeAccess, kClientPipeAccess, granted,
                           CreateInstanceGrantees(descriptor.get()));
}

Outcome CheckSecondInstance(Context& c)
{
    CheckPipe idle = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!idle)
        return NotConnected(idle, c.pipe, "the connection to hold");
    // As the client: the call's connection waits while the set-up goes to the default pipe.
    CheckPipe second = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
    if (!second)
        return NotConnected(second, proto::kDefaultPipeName, "while one connection was held idle");
    const ReplyShape r = Exchange(second, proto::kCode0106, Parts0106(NameFor("_SECOND"), kSetUpOnlySize),
                                  kReplyWaitMs);
    const std::string saw = Format("while one connection was held idle, a second one was made after %lu ms", second.ms());
    if (NoReplyInTime(r))
        return Hung(saw + ", but " + DescribeReply(r, "Request0106 on it", kReplyWaitMs) +
                    ": a client's mapped call waits like this for ever");
    if (!r.Whole())
        return Failed(saw + ", but " + DescribeReply(r, "Request0106 on it", kReplyWaitMs));
    return Passed(saw + Format(" and its Request0106 was answered (status 0x%04X)", r.Status()));
}

Outcome CheckFraming(Context& c)
{
    ReplyShape answers[2];
    DWORD count = 0;
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
        CheckPipe p = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
        if (!p)
            return NotConnected(p, c.pipe, "framing");
        // Names of their own: the first mapping may not be let go yet when the second is asked for.
        const std::vector<BYTE> request =
            RequestBytes(proto::kCode0106, Parts0106(NameFor(bytewise ? "_BYTES" : "_WHOLE"), kSetUpOnlySize));
        count = static_cast<DWORD>(request.size());
        SetWaitingFor(bytewise ? "the reply to Request0106 written in single bytes"
                               : "the reply to Request0106 written in one write");
        const Io io = bytewise ? p.WriteBytewise(request, kByteGapMs, kReplyWaitMs)
                               : p.Write(request.data(), count, kReplyWaitMs);
        if (io != Io::Done)
            return Failed(Format("Request0106 could not be written %s (error %lu)",
                                 bytewise ? "in single bytes" : "in one write", GetLastError()));
        answers[bytewise] = p.ReadReply(kReplyWaitMs, 0);
        const char* how = bytewise ? "Request0106 in single-byte writes" : "Request0106 in one write";
        if (NoReplyInTime(answers[bytewise]))
            return Hung(DescribeReply(answers[bytewise], how, kReplyWaitMs));
    }
    const ReplyShape& whole = answers[0];
    const ReplyShape& pieces = answers[1];
    if (!whole.Whole() || !pieces.Whole())
        return Failed(Format("Request0106 in one write: %s; in %lu single-byte writes: %s",
                             whole.Whole() ? "answered" : "no whole reply", count,
                             pieces.Whole() ? "answered" : "no whole reply"));
    const std::string saw = Format("Request0106 in one write: status 0x%04X; in %lu single-byte writes: status 0x%04X",
                                   whole.Status(), count, pieces.Status());
    return whole.Status() == pieces.Status() ? Passed(saw) : Failed(saw);
}

Outcome CheckOneReply(Context& c)
{
    c.replies = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!c.replies)
        return NotConnected(c.replies, c.pipe, "one-reply");
    const ReplyShape r = Exchange(c.replies, proto::kCode0106, Parts0106(NameFor("_REPLIES"), kSetUpOnlySize),
                                  kReplyWaitMs, kSettleMs);
    c.firstAnswered = r.Whole();
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, "Request0106", kReplyWaitMs));
    const std::string saw = DescribeReply(r, "Request0106", kReplyWaitMs);
    return r.OneRead() ? Passed(saw) : Failed(saw);
}

Outcome CheckFurtherRequest(Context& c)
{
    if (!c.firstAnswered)
        return Skipped("the first request was not answered");
    const ReplyShape r = Exchange(c.replies, proto::kCode0100, {}, kReplyWaitMs);
    c.replies.Close();
    const char* what = "Request0100 after Request0106 on the same connection";
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, what, kReplyWaitMs));
    if (!r.Whole())
        return Failed(DescribeReply(r, what, kReplyWaitMs));
    return Passed(Format("%s answered, status 0x%04X", what, r.Status()));
}

// mapping-made's second question: a name that names a mapping already must not be taken.
static Outcome TakenNameRefused()
{
    const std::string taken = NameFor("_TAKEN");
    UniqueHandle own(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kTakenNameSize, taken.c_str()));
    if (!own)
        return Passed(Format("a name in use already was not tried (no mapping of this program's own: error %lu)",
                             GetLastError()));
    CheckPipe p = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
    if (!p)
        return NotConnected(p, proto::kDefaultPipeName, "a name in use already");
    const ReplyShape r = Exchange(p, proto::kCode0106, Parts0106(taken, kTakenNameSize), kReplyWaitMs);
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, "Request0106 for a name in use already", kReplyWaitMs));
    if (r.Whole() && r.Status() == proto::kStatusOk)
        return Failed(Format("Request0106 for %s, a name in use already (a mapping this program made), was "
                             "answered with status 0x0000: the service took a mapping it did not make, whose size "
                             "and access list are someone else's", taken.c_str()));
    return Passed(r.Whole() ? Format("a name in use already was refused with status 0x%04X", r.Status())
                            : std::string("a name in use already got no answer"));
}

static Outcome SizeOverAPage()
{
    const std::string name = NameFor("_SIZE");
    CheckPipe p = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
    if (!p)
        return NotConnected(p, proto::kDefaultPipeName, "a mapping over a page");
    const ReplyShape r = Exchange(p, proto::kCode0106, Parts0106(name, kSetUpOnlySize), kReplyWaitMs);
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, "Request0106 for a mapping over a page", kReplyWaitMs));
    if (!r.Whole() || r.Status() != proto::kStatusOk)
        return Failed(Format("Request0106 for %lu bytes: ", kSetUpOnlySize) +
                      (r.Whole() ? Format("answered with status 0x%04X", r.Status())
                                 : DescribeReply(r, "Request0106", kReplyWaitMs)));
    UniqueHandle probe(OpenSharedMemory(name.c_str()));
    UniqueView view(probe ? MapSharedMemory(probe.get()) : nullptr);
    if (!view)
        return Failed(Format("Request0106 for %lu bytes answered with status 0, but %s gives no view for reading "
                             "and writing (error %lu)", kSetUpOnlySize, name.c_str(), GetLastError()));
    bool exact = false;
    const unsigned long long seen = MappingSize(name, view.get(), &exact);
    const Outcome sized = JudgeMappingSize(name, kSetUpOnlySize, seen, exact);
    if (sized.verdict != Verdict::Pass)
        return sized;
    return Passed(Format("one of %lu bytes asked is %llu", kSetUpOnlySize, seen));
}

// The main set-up's own verdict; sets c.made on status 0, whatever the mapping then looks like.
static Outcome MainSetUp(Context& c)
{
    if (!c.calls.empty()) {
        c.call = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
        if (!c.call)
            return NotConnected(c.call, c.pipe, "the call's connection, made first as the client makes it");
    }
    c.setUp = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
    if (!c.setUp)
        return NotConnected(c.setUp, proto::kDefaultPipeName,
                            "the default pipe, where the client always sets up its mapping");
    c.name = NameFor("");
    const DWORD size = c.calls.empty() ? kSetUpOnlySize : c.layout.size;
    const ReplyShape r = Exchange(c.setUp, proto::kCode0106, Parts0106(c.name, size), kReplyWaitMs);
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, "Request0106", kReplyWaitMs));
    if (!r.Whole())
        return Failed(DescribeReply(r, "Request0106", kReplyWaitMs));
    if (r.Status() != proto::kStatusOk)
        return Failed(Format("Request0106 for %lu bytes answered with status 0x%04X", size, r.Status()));
    c.made = true;
    UniqueHandle probe(OpenSharedMemory(c.name.c_str()));
    if (!probe)
        return Failed(Format("Request0106 answered with status 0, but %s does not open for reading and writing "
                             "(error %lu)", c.name.c_str(), GetLastError()));
    c.openedAfterReply = true;
    UniqueView view(MapSharedMemory(probe.get()));
    if (!view)
        return Failed(Format("%s opens but gives no view for reading and writing (error %lu)", c.name.c_str(),
                             GetLastError()));
    bool exact = false;
    const unsigned long long seen = MappingSize(c.name, view.get(), &exact);
    return JudgeMappingSize(c.name, size, seen, exact);
    // The probe's handle goes here: from now on only the service keeps the mapping.
}

Outcome CheckMappingMade(Context& c)
{
    // First the questions of its own, each on a connection of its own while nothing else is
    // held (a service that serves one connection at a time is second-instance's to tell).
    // A call's mapping is smaller than a page, and a system may report sizes page-rounded: one
    // over a page shows a mapping made too small all the same.
    const Outcome large = SizeOverAPage();
    if (large.hung)
        return large;
    const Outcome taken = TakenNameRefused();
    if (taken.hung)
        return taken;
    // The client's own set-up even after a failure above, so that mapping-kept has its mapping.
    Outcome made = MainSetUp(c);
    for (const Outcome* o : {&large, &taken}) {
        if (made.verdict == Verdict::Pass && o->verdict != Verdict::Pass)
            return *o;
    }
    if (made.verdict != Verdict::Pass)
        return made;
    if (!c.calls.empty())
        made.saw += "; " + large.saw;
    made.saw += "; " + taken.saw;
    return made;
}

Outcome CheckMappingKept(Context& c)
{
    if (!c.made)
        return Skipped("no mapping");
    Sleep(kKeptPauseMs);
    c.mapping.reset(OpenSharedMemory(c.name.c_str()));   // as the client, just before Request0100
    const DWORD openError = c.mapping ? 0 : GetLastError();
    // Sent also when the mapping is gone, as the client does.
    const ReplyShape r = Exchange(c.setUp, proto::kCode0100, {}, kReplyWaitMs);
    if (!c.mapping && c.openedAfterReply)
        return Failed(Format("%s was gone %lu ms after Request0106's reply, before Request0100 went out (error %lu)",
                             c.name.c_str(), kKeptPauseMs, openError));
    if (!c.mapping)
        return Failed(Format("%s did not open right after Request0106's reply, nor %lu ms later, before Request0100 "
                             "went out (error %lu)", c.name.c_str(), kKeptPauseMs, openError));
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, "Request0100", kReplyWaitMs));
    if (!r.Whole())
        return Failed(DescribeReply(r, "Request0100", kReplyWaitMs));
    if (r.Status() != proto::kStatusOk)
        return Failed(Format("Request0100 answered with status 0x%04X", r.Status()));
    c.handedBack = true;
    return Passed(Format("still there %lu ms after Request0106's reply, when Request0100 went out; Request0100 "
                         "answered with status 0x0000", kKeptPauseMs));
}

// The call on its connection over the filling, and what the mapping holds after the reply.
// False with *failure when the call was not answered with status 0.
static bool MakeCall(const CheckOptions& o, CheckPipe& call, HANDLE mapping, const std::string& name, BYTE sentinel,
                     std::vector<BYTE>* before, std::vector<BYTE>* after, Outcome* failure)
{
    const CallLayout layout = LayoutFor(o);
    const std::string request = RequestName(layout.code);
    UniqueView view(MapSharedMemory(mapping));
    if (!view) {
        *failure = Failed(Format("no view of %s (error %lu)", name.c_str(), GetLastError()));
        return false;
    }
    // The service made the mapping: the call's bytes go in only when its view holds them all.
    if (!ViewHolds(view.get(), layout.size)) {
        *failure = Failed(Format("%s, made for %lu bytes, gives a view that does not hold them: nothing was written "
                                 "and no call sent", name.c_str(), layout.size));
        return false;
    }
    BYTE* bytes = static_cast<BYTE*>(view.get());
    *before = FillForCall(layout, o, sentinel);
    memcpy(bytes, before->data(), before->size());
    const ReplyShape r = Exchange(call, layout.code, PartsOfCall(layout, o, name), kCallWaitMs);
    after->assign(bytes, bytes + before->size());
    if (NoReplyInTime(r)) {
        *failure = Hung(DescribeReply(r, request.c_str(), kCallWaitMs));
        return false;
    }
    if (!r.Whole()) {
        *failure = Failed(DescribeReply(r, request.c_str(), kCallWaitMs));
        return false;
    }
    if (r.Status() != proto::kStatusOk) {
        *failure = Failed(Format("%s with %s answered with status %s", request.c_str(), InputText(o).c_str(),
                                 StatusText(r.Status()).c_str()));
        return false;
    }
    return true;
}

// A whole exchange as the client makes it, for mapping-filled's further calls.
static bool ExchangeAgain(Context& c, const CheckOptions& o, BYTE sentinel, std::vector<BYTE>* before,
                          std::vector<BYTE>* after, Outcome* failure)
{
    CheckPipe call = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!call) {
        *failure = NotConnected(call, c.pipe, "a further call");
        return false;
    }
    const std::string name = NameFor(Format("_AGAIN%lu", static_cast<DWORD>(c.againNames.size())).c_str());
    c.againNames.push_back(name);
    const DWORD size = LayoutFor(o).size;
    UniqueHandle mapping;
    {
        CheckPipe setUp = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
        if (!setUp) {
            *failure = NotConnected(setUp, proto::kDefaultPipeName, "a further call's set-up");
            return false;
        }
        const ReplyShape made = Exchange(setUp, proto::kCode0106, Parts0106(name, size), kReplyWaitMs);
        if (!made.Whole() || made.Status() != proto::kStatusOk) {
            *failure = Failed("a further call's set-up: " + DescribeReply(made, "Request0106", kReplyWaitMs));
            failure->hung = NoReplyInTime(made);
            return false;
        }
        mapping.reset(OpenSharedMemory(name.c_str()));
        const ReplyShape back = Exchange(setUp, proto::kCode0100, {}, kReplyWaitMs);
        if (!mapping || !back.Whole() || back.Status() != proto::kStatusOk) {
            *failure = Failed(mapping ? "a further call's set-up: " + DescribeReply(back, "Request0100", kReplyWaitMs)
                                      : std::string("a further call's mapping did not open"));
            failure->hung = NoReplyInTime(back);
            return false;
        }
    }
    return MakeCall(o, call, mapping.get(), name, sentinel, before, after, failure);
}

static std::vector<BYTE> ResultOf(const CallLayout& l, const std::vector<BYTE>& after)
{
    return std::vector<BYTE>(after.begin() + l.resultAt, after.begin() + l.resultAt + l.resultLength);
}

Outcome CheckMappingFilled(Context& c)
{
    if (c.calls.empty())
        return Skipped("needs --exchange or --all (the call's effect is the service's own)");
    if (!c.mapping || !c.handedBack || !c.call)
        return Skipped("no mapping");
    // Each input twice, over two fillings; with --all a second input of each kind as well, so
    // that a service that answers with an earlier request's result fails.
    const int inputs = c.options.all ? 2 : 1;
    std::string saw;
    bool first = true;
    for (const CheckOptions& call : c.calls) {
        for (int k = 0; k < inputs; ++k) {
            const CheckOptions o = k == 0 ? call : SecondInput(call);
            std::vector<BYTE> before[2], after[2];
            for (int fill = 0; fill < 2; ++fill) {
                Outcome failure;
                bool made;
                if (first) {
                    made = MakeCall(o, c.call, c.mapping.get(), c.name, kSentinels[fill], &before[fill],
                                    &after[fill], &failure);
                    // As the client ends its call: the view is gone already, then the connection,
                    // then the handle.
                    c.call.Close();
                    c.mapping.reset();
                    first = false;
                } else {
                    made = ExchangeAgain(c, o, kSentinels[fill], &before[fill], &after[fill], &failure);
                }
                if (!made)
                    return failure;
            }
            const CallLayout l = LayoutFor(o);
            const std::string request = RequestName(l.code);
            Outcome filled = JudgeFilled(l, before, after, request.c_str());
            if (filled.verdict != Verdict::Pass)
                return filled;
            const Outcome same = JudgeSameResult(ResultOf(l, after[0]), ResultOf(l, after[1]), request.c_str(),
                                                 InputText(o));
            if (same.verdict != Verdict::Pass)
                return same;
            saw += (saw.empty() ? "" : "; ") + filled.saw;
        }
    }
    return Passed(saw);
}

Outcome CheckMappingReleased(Context& c)
{
    if (!c.handedBack)
        return Skipped("no mapping was handed back");
    c.call.Close();
    c.mapping.reset();
    // The set-up connection is still open: a service that lets go only when it ends shows here.
    std::string held;
    UniqueHandle after(OpenSharedMemory(c.name.c_str()));
    const DWORD error = after ? 0 : GetLastError();
    if (after)
        held = c.name;
    for (const std::string& name : c.againNames) {
        UniqueHandle again(OpenSharedMemory(name.c_str()));
        if (again && held.empty())
            held = name;
    }
    c.setUp.Close();
    const char* when = c.calls.empty() ? "once Request0100 was answered and this program closed its handle"
                                       : "after the call's reply, once this program closed its handles";
    if (!held.empty())
        return Failed(Format("%s still opens %s, with the set-up connection still open: the service holds a handle "
                             "of it", held.c_str(), when));
    return Passed(Format("%s no longer opens (error %lu) %s, with the set-up connection still open", c.name.c_str(),
                         error, when));
}

Outcome CheckCallerRights(Context& c)
{
    if (c.calls.empty())
        return Skipped("needs --exchange or --all (the call's effect is the service's own)");
    UniqueHandle token;
    std::string problem;
    if (!MakeStandardUserToken(&token, &problem))
        return Skipped("no standard user's token: " + problem);
    std::string handover;
    if (!PipeHandsOverCallersToken(token.get(), &handover))
        return Skipped("cannot be shown on this system: " + handover +
                       ", so no service here can act with a caller's rights");

    const std::string name = NameFor("_RIGHTS");
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kAdministratorsOnly, SDDL_REVISION_1, &sd, nullptr))
        return Skipped(Format("no descriptor for administrators only (error %lu)", GetLastError()));
    UniqueLocal descriptor(sd);
    SECURITY_ATTRIBUTES sa = {sizeof(sa), descriptor.get(), FALSE};
    UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, c.layout.size, name.c_str()));
    if (!section || GetLastError() == ERROR_ALREADY_EXISTS)
        return Skipped(Format("no mapping of this program's own that only administrators may open (error %lu)",
                              GetLastError()));
    UniqueView view(MapViewOfFile(section.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!view)
        return Skipped(Format("no view of this program's own mapping (error %lu)", GetLastError()));
    BYTE* bytes = static_cast<BYTE*>(view.get());
    const std::vector<BYTE> before = FillForCall(c.layout, c.calls[0], kSentinels[0]);
    memcpy(bytes, before.data(), before.size());

    ReplyShape r;
    {
        Impersonation as(token.get());
        if (!as)
            return Skipped(Format("SetThreadToken failed (error %lu)", GetLastError()));
        UniqueHandle opened(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
        if (opened)
            return Skipped(Format("the standard user's token opens %s although only administrators may: nothing to "
                                  "show", name.c_str()));
        // Connected while impersonating: the service sees the standard user as its caller.
        CheckPipe p = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
        if (!p && p.error() == ERROR_ACCESS_DENIED)
            return Skipped(Format("the standard user's token may not connect to %s (error %lu): nothing to show",
                                  c.pipe, p.error()));
        if (!p)
            return NotConnected(p, c.pipe, "as a standard user");
        r = Exchange(p, c.layout.code, PartsOfCall(c.layout, c.calls[0], name), kCallWaitMs);
    }
    const std::vector<BYTE> after(bytes, bytes + before.size());
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, RequestName(c.layout.code).c_str(), kCallWaitMs));
    return JudgeCallerRights(r, RequestName(c.layout.code).c_str(), before, after);
}

// ---------------------------------------------------------------------------------------
// The run: every check's line, whatever happens
// ---------------------------------------------------------------------------------------

namespace {

struct Run {
    CRITICAL_SECTION lock;
    size_t current = 0;
    bool printed[kCheckCount] = {};
    bool failed = false;
    HANDLE finished = nullptr;
};
Run g_run;

// Under a FAIL line: the duty, and the request the check sent last with what came back.
void PrintFailureDetail(size_t index)
{
    printf("     duty: %s\n", kChecks[index].duty);
    std::vector<BYTE> request;
    ReplyShape reply;
    bool answered = false;
    if (!LastExchange(&request, &reply, &answered))
        return;
    printf("     sent: %s\n", HexBytes(request.data(), request.size()).c_str());
    if (!answered)
        printf("     back: nothing (the request could not be written in full, error %lu)\n", reply.error);
    else if (reply.total == 0)
        printf("     back: nothing (%s)\n", reply.timedOut ? "no reply within the bound" : "the connection ended");
    else
        printf("     back: %s%s\n", HexBytes(reply.bytes, reply.total).c_str(),
               reply.Whole() ? (", status " + StatusText(reply.Status())).c_str() : " (incomplete)");
}

void Print(size_t index, const Outcome& o)
{
    static const char* const kVerdicts[] = {"PASS", "FAIL", "SKIP"};
    EnterCriticalSection(&g_run.lock);
    if (!g_run.printed[index]) {
        g_run.printed[index] = true;
        if (o.verdict == Verdict::Fail)
            g_run.failed = true;
        printf("%-4s %-17s %s\n", kVerdicts[static_cast<int>(o.verdict)], kChecks[index].name, o.saw.c_str());
        if (o.verdict == Verdict::Fail)
            PrintFailureDetail(index);
        fflush(stdout);
    }
    LeaveCriticalSection(&g_run.lock);
}

// Past the run's bound the check at hand is stuck in a wait the bounds above did not foresee:
// it fails with what it waited for, the rest are not run, and the program ends.
DWORD WINAPI Watch(void*)
{
    if (WaitForSingleObject(g_run.finished, kRunBoundMs) != WAIT_TIMEOUT)
        return 0;
    EnterCriticalSection(&g_run.lock);
    const size_t stuck = g_run.current;
    Print(stuck, Hung(Format("no result within the run's bound of %lu s, waiting for %s", kRunBoundMs / 1000,
                             WaitingFor().c_str())));
    for (size_t i = stuck + 1; i < kCheckCount; ++i)
        Print(i, Failed(Format("not run: %s hung", kChecks[stuck].name)));
    ExitProcess(kExitFailed);
    return 0;
}

// A check not judged in this run: the option that judges it.
const char* NotJudgedFor(const CheckInfo& info, const CheckOptions& o)
{
    if (info.scope == Scope::kCall && !o.exchange && !o.all)
        return "needs --exchange or --all";
    if (info.scope == Scope::kAllOnly && !o.all)
        return "needs --all";
    return nullptr;
}

}  // namespace

int RunChecks(const CheckOptions& options)
{
    InitializeCriticalSection(&g_run.lock);
    UniqueHandle finished(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_run.finished = finished.get();
    UniqueHandle watchdog(finished ? CreateThread(nullptr, 0, &Watch, nullptr, 0, nullptr) : nullptr);

    Context context(options);
    std::string hungBy[kCheckCount];   // the check that hung, for each check that did not run
    std::string notJudged;
    for (const CheckInfo& info : kChecks) {
        const size_t i = info.id;
        EnterCriticalSection(&g_run.lock);
        g_run.current = i;
        LeaveCriticalSection(&g_run.lock);
        ForgetLastExchange();
        std::string root;
        for (size_t d = 0; d < i && root.empty(); ++d) {
            if ((info.buildsOn & On(static_cast<CheckId>(d))) && !hungBy[d].empty())
                root = hungBy[d];
        }
        Outcome outcome;
        const char* wanting = NotJudgedFor(info, options);
        if (context.noPipe) {
            outcome = Skipped("no service");
        } else if (wanting) {
            // It says SKIP for want of its option, whatever hung.
            outcome = Skipped(Format("not judged: %s (its requests' effect is the service's own)", wanting));
            notJudged += Format("%s%s", notJudged.empty() ? "" : ", ", info.name);
        } else if (!root.empty()) {
            outcome = Failed(Format("not run: %s hung", root.c_str()));
            hungBy[i] = root;
        } else {
            outcome = info.run(context);
            if (outcome.hung)
                hungBy[i] = info.name;
        }
        Print(i, outcome);
    }
    // The watchdog ends before its event is closed, so it never takes the closing for a hang.
    SetEvent(finished.get());
    if (watchdog)
        WaitForSingleObject(watchdog.get(), INFINITE);
    EnterCriticalSection(&g_run.lock);
    const bool failed = g_run.failed;
    LeaveCriticalSection(&g_run.lock);
    if (context.noPipe)
        return kExitNoService;
    if (!notJudged.empty()) {
        printf("Not judged in this run: %s.\n", notJudged.c_str());
        printf("tarnwick-check --all judges them: it sends every request type and mapped calls, whose effect is the "
               "service's own, so run it against a test installation.\n");
    }
    fflush(stdout);
    return failed ? kExitFailed : kExitPassed;
}

}  // namespace tarnwick::check
