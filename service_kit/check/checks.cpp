#include "checks.h"

#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "check_list.h"
#include "check_pipe.h"
#include "check_security.h"
#include "judgements.h"
#include "protocol.h"
#include "service_client.h"
#include "unique.h"

namespace tarnwick::check {
namespace {

namespace proto = tarnwick::protocol;

// A reply to a request of the protocol's own (the mapping set-up) that takes longer than this
// counts as none: the service holds the connection.
constexpr DWORD kReplyWaitMs = 5000;
// The call's own request does the service's work, which may take its time.
constexpr DWORD kCallWaitMs = 30000;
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

// ---------------------------------------------------------------------------------------
// What the checks share
// ---------------------------------------------------------------------------------------

struct Context {
    explicit Context(const CheckOptions& o)
        : options(o), pipe(o.pipe.empty() ? proto::kDefaultPipeName : o.pipe.c_str()), layout(LayoutFor(o))
    {
    }
    const CheckOptions& options;
    const char* pipe;
    CallLayout layout;
    bool noPipe = false;

    CheckPipe replies;            // one-reply's connection, which further-request goes on with
    bool firstAnswered = false;

    // The client's exchange, from mapping-made to mapping-released.
    CheckPipe call;               // A: the call's connection, made first
    CheckPipe setUp;              // B: the set-up, held open until mapping-released has looked
    std::string name;
    bool made = false;            // Request0106 answered with status 0
    bool openedAfterReply = false;   // and the name opened right after the reply
    UniqueHandle mapping;         // the client's handle, from just before Request0100
    bool handedBack = false;      // Request0100 answered with status 0
    std::string againName;        // mapping-filled's second exchange
};

const char* RequestName(WORD code)
{
    switch (code) {
    case proto::kCode0002: return "Request0002";
    case proto::kCode0100: return "Request0100";
    case proto::kCode0106: return "Request0106";
    case proto::kCode0107: return "Request0107";
    case proto::kCode0207: return "Request0207";
    default: return "the request";
    }
}

// A name of the client's form; each use in a run has a base name of its own, so that no check
// meets a mapping another check left to the service.
std::string NameFor(const char* suffix)
{
    const std::string base = std::string(proto::kSharedMemoryBaseName) + suffix;
    char name[proto::kSharedMemoryNameCapacity];
    MakeSharedMemoryName(name, base.c_str(), sizeof(name));
    return name;
}

bool NoInstanceInTime(DWORD error) { return error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY; }

// A connection that could not be made: a wait that ran out is a hang of its own.
Outcome NotConnected(const CheckPipe& p, const char* pipe, const char* what)
{
    if (NoInstanceInTime(p.error()))
        return Hung(Format("%s: no instance of %s free within %lu ms (waited %lu ms, error %lu)", what, pipe,
                           proto::kInstanceWaitMs, p.ms(), p.error()));
    return Failed(Format("%s: no connection to %s (error %lu)", what, pipe, p.error()));
}

// One request written as the client writes it and its reply read; sets *hung when the reply
// did not come within the bound.
ReplyShape Exchange(CheckPipe& p, WORD code, const std::vector<std::vector<BYTE>>& parts, DWORD boundMs,
                    DWORD settleMs = 0)
{
    SetWaitingFor(Format("the reply to %s", RequestName(code)));
    const Io io = p.WriteRequest(code, parts, boundMs);
    if (io != Io::Done) {
        ReplyShape none;
        none.error = GetLastError();
        none.timedOut = io == Io::TimedOut;
        return none;
    }
    return p.ReadReply(boundMs, settleMs);
}

bool NoReplyInTime(const ReplyShape& r) { return r.total == 0 && r.timedOut; }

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

// ---------------------------------------------------------------------------------------
// The checks, one function each, in the order of kChecks
// ---------------------------------------------------------------------------------------

Outcome CheckServe(Context& c)
{
    CheckPipe first = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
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
    DWORD granted = 0;
    if (!DescriptorOf(p.get(), &descriptor, &problem) || !MakeStandardUserToken(&token, &problem) ||
        !FileRightsGranted(descriptor.get(), token.get(), &granted, &problem))
        return Failed("the pipe's access could not be read: " + problem);
    return JudgePipeAccess(granted, CreateInstanceGrantees(descriptor.get()));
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
Outcome TakenNameRefused()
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

Outcome SizeOverAPage()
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
Outcome MainSetUp(Context& c)
{
    if (c.options.exchange) {
        c.call = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
        if (!c.call)
            return NotConnected(c.call, c.pipe, "the call's connection, made first as the client makes it");
    }
    c.setUp = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
    if (!c.setUp)
        return NotConnected(c.setUp, proto::kDefaultPipeName,
                            "the default pipe, where the client always sets up its mapping");
    c.name = NameFor("");
    const DWORD size = c.options.exchange ? c.layout.size : kSetUpOnlySize;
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
    if (c.options.exchange)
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
bool MakeCall(Context& c, CheckPipe& call, HANDLE mapping, const std::string& name, BYTE sentinel,
              std::vector<BYTE>* before, std::vector<BYTE>* after, Outcome* failure)
{
    const char* request = RequestName(c.layout.code);
    UniqueView view(MapSharedMemory(mapping));
    if (!view) {
        *failure = Failed(Format("no view of %s (error %lu)", name.c_str(), GetLastError()));
        return false;
    }
    BYTE* bytes = static_cast<BYTE*>(view.get());
    *before = FillForCall(c.layout, c.options, sentinel);
    memcpy(bytes, before->data(), before->size());
    const ReplyShape r = Exchange(call, c.layout.code, PartsOfCall(c.layout, c.options, name), kCallWaitMs);
    after->assign(bytes, bytes + before->size());
    if (NoReplyInTime(r)) {
        *failure = Hung(DescribeReply(r, request, kCallWaitMs));
        return false;
    }
    if (!r.Whole()) {
        *failure = Failed(DescribeReply(r, request, kCallWaitMs));
        return false;
    }
    if (r.Status() != proto::kStatusOk) {
        *failure = Failed(Format("%s answered with status 0x%04X", request, r.Status()));
        return false;
    }
    return true;
}

// A whole exchange as the client makes it, for mapping-filled's second call.
bool ExchangeAgain(Context& c, BYTE sentinel, std::vector<BYTE>* before, std::vector<BYTE>* after, Outcome* failure)
{
    CheckPipe call = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!call) {
        *failure = NotConnected(call, c.pipe, "the second call");
        return false;
    }
    c.againName = NameFor("_AGAIN");
    UniqueHandle mapping;
    {
        CheckPipe setUp = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
        if (!setUp) {
            *failure = NotConnected(setUp, proto::kDefaultPipeName, "the second call's set-up");
            return false;
        }
        const ReplyShape made = Exchange(setUp, proto::kCode0106, Parts0106(c.againName, c.layout.size), kReplyWaitMs);
        if (!made.Whole() || made.Status() != proto::kStatusOk) {
            *failure = Failed("the second call's set-up: " + DescribeReply(made, "Request0106", kReplyWaitMs));
            failure->hung = NoReplyInTime(made);
            return false;
        }
        mapping.reset(OpenSharedMemory(c.againName.c_str()));
        const ReplyShape back = Exchange(setUp, proto::kCode0100, {}, kReplyWaitMs);
        if (!mapping || !back.Whole() || back.Status() != proto::kStatusOk) {
            *failure = Failed(mapping ? "the second call's set-up: " + DescribeReply(back, "Request0100", kReplyWaitMs)
                                      : "the second call's mapping did not open");
            failure->hung = NoReplyInTime(back);
            return false;
        }
    }
    return MakeCall(c, call, mapping.get(), c.againName, sentinel, before, after, failure);
}

Outcome CheckMappingFilled(Context& c)
{
    if (!c.options.exchange)
        return Skipped("needs --exchange (the call's effect is the service's own)");
    if (!c.mapping || !c.handedBack || !c.call)
        return Skipped("no mapping");
    std::vector<BYTE> before[2], after[2];
    Outcome failure;
    const bool first = MakeCall(c, c.call, c.mapping.get(), c.name, kSentinels[0], &before[0], &after[0], &failure);
    // As the client ends its call: the view is gone already, then the connection, then the handle.
    c.call.Close();
    c.mapping.reset();
    if (!first)
        return failure;
    if (!ExchangeAgain(c, kSentinels[1], &before[1], &after[1], &failure))
        return failure;
    return JudgeFilled(c.layout, before, after, RequestName(c.layout.code));
}

Outcome CheckMappingReleased(Context& c)
{
    if (!c.handedBack)
        return Skipped("no mapping was handed back");
    c.call.Close();
    c.mapping.reset();
    // The set-up connection is still open: a service that lets go only when it ends shows here.
    UniqueHandle after(OpenSharedMemory(c.name.c_str()));
    const DWORD error = after ? 0 : GetLastError();
    UniqueHandle again(c.againName.empty() ? nullptr : OpenSharedMemory(c.againName.c_str()));
    c.setUp.Close();
    const char* when = c.options.exchange ? "after the call's reply, once this program closed its handles"
                                          : "once Request0100 was answered and this program closed its handle";
    if (after || again)
        return Failed(Format("%s still opens %s, with the set-up connection still open: the service holds a handle "
                             "of it", (after ? c.name : c.againName).c_str(), when));
    return Passed(Format("%s no longer opens (error %lu) %s, with the set-up connection still open", c.name.c_str(),
                         error, when));
}

Outcome CheckCallerRights(Context& c)
{
    if (!c.options.exchange)
        return Skipped("needs --exchange (the call's effect is the service's own)");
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
    const std::vector<BYTE> before = FillForCall(c.layout, c.options, kSentinels[0]);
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
        r = Exchange(p, c.layout.code, PartsOfCall(c.layout, c.options, name), kCallWaitMs);
    }
    const std::vector<BYTE> after(bytes, bytes + before.size());
    if (NoReplyInTime(r))
        return Hung(DescribeReply(r, RequestName(c.layout.code), kCallWaitMs));
    return JudgeCallerRights(r, RequestName(c.layout.code), before, after);
}

// ---------------------------------------------------------------------------------------
// The run: every check's line, whatever happens
// ---------------------------------------------------------------------------------------

using CheckFunction = Outcome (*)(Context&);

struct Step {
    const char* id;
    CheckFunction run;
};

const Step kSteps[] = {
    {"serve", &CheckServe},
    {"server-identity", &CheckServerIdentity},
    {"pipe-access", &CheckPipeAccess},
    {"second-instance", &CheckSecondInstance},
    {"framing", &CheckFraming},
    {"one-reply", &CheckOneReply},
    {"further-request", &CheckFurtherRequest},
    {"mapping-made", &CheckMappingMade},
    {"mapping-kept", &CheckMappingKept},
    {"mapping-filled", &CheckMappingFilled},
    {"mapping-released", &CheckMappingReleased},
    {"caller-rights", &CheckCallerRights},
};
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == kCheckCount, "a function for every check");

// The checks whose results a check builds on: when one of them hung, it is not run.
std::vector<const char*> DependsOn(const char* id, const CheckOptions& o)
{
    const std::string s = id;
    if (s == "serve")
        return {};
    if (s == "further-request")
        return {"one-reply"};
    if (s == "mapping-made")   // with a call, the client holds its connection during the set-up
        return o.exchange ? std::vector<const char*>{"serve", "second-instance"} : std::vector<const char*>{"serve"};
    if (s == "mapping-kept")
        return {"mapping-made", "further-request"};
    if (s == "mapping-filled" || s == "mapping-released")
        return {"mapping-kept"};
    return {"serve"};
}

struct Run {
    CRITICAL_SECTION lock;
    size_t current = 0;
    bool printed[kCheckCount] = {};
    bool failed = false;
    HANDLE finished = nullptr;
};
Run g_run;

void Print(size_t index, const Outcome& o)
{
    static const char* const kVerdicts[] = {"PASS", "FAIL", "SKIP"};
    EnterCriticalSection(&g_run.lock);
    if (!g_run.printed[index]) {
        g_run.printed[index] = true;
        if (o.verdict == Verdict::Fail)
            g_run.failed = true;
        printf("%-4s %-16s %s\n", kVerdicts[static_cast<int>(o.verdict)], kChecks[index].id, o.saw.c_str());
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
        Print(i, Failed(Format("not run: %s hung", kChecks[stuck].id)));
    ExitProcess(kExitFailed);
    return 0;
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
    for (size_t i = 0; i < kCheckCount; ++i) {
        EnterCriticalSection(&g_run.lock);
        g_run.current = i;
        LeaveCriticalSection(&g_run.lock);
        std::string root;
        for (const char* dep : DependsOn(kChecks[i].id, options)) {
            const size_t d = CheckIndex(dep);
            if (d < i && !hungBy[d].empty()) {
                root = hungBy[d];
                break;
            }
        }
        Outcome outcome;
        const bool callOnly = kSteps[i].run == &CheckMappingFilled || kSteps[i].run == &CheckCallerRights;
        if (callOnly && !options.exchange)
            root.clear();   // it says SKIP for want of --exchange, whatever hung
        if (context.noPipe) {
            outcome = Skipped("no service");
        } else if (!root.empty()) {
            outcome = Failed(Format("not run: %s hung", root.c_str()));
            hungBy[i] = root;
        } else {
            outcome = kSteps[i].run(context);
            if (outcome.hung)
                hungBy[i] = kChecks[i].id;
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
    return failed ? kExitFailed : kExitPassed;
}

}  // namespace tarnwick::check
