// The checks of the duties a service has beyond the client's own exchange: its registration,
// its refusals, its limits, the names and access of its mappings, every request type, and
// load (check_list.h gives their order and duties).
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "check_context.h"
#include "check_list.h"
#include "check_security.h"
#include "judgements.h"
#include "protocol.h"
#include "service_client.h"
#include "unique.h"

namespace tarnwick::check {

namespace proto = tarnwick::protocol;

namespace {

// Codes of no request type, one without a payload and one with.
constexpr WORD kUnknownCodes[] = {0x7777, 0xFFFF};
constexpr DWORD kUnknownPayload = 4;
// oversized-header: what the header announces, and how much more the service may hold after it
// ended the connection.
constexpr DWORD kOversizedLength = 0xFFFFFFFF;
constexpr SIZE_T kGrowthAllowed = 16u << 20;
constexpr DWORD kForeignSize = 64;
// concurrent-calls: the bound for all of them together.
constexpr DWORD kConcurrentBoundMs = 30000;
constexpr DWORD kCallThreadStack = 64 * 1024;
constexpr char kLoadText[] = "tarnwick-check";
constexpr int kGapTries = 5;
constexpr DWORD kGapPauseMs = 10;
// fresh-connections: connections before the first count (the server's threads and spare
// instances are made by then), what the count may grow by, and how long it may take the
// server to close what the last connections held.
constexpr int kWarmUpConnections = 20;
constexpr ULONG kHandleSlack = 200;
constexpr DWORD kSettleTries = 20;
constexpr DWORD kSettlePauseMs = 100;
constexpr DWORD kSmallMapping = 64;
// The sample serves them in about a second: a service that takes longer than this for them
// keeps its callers waiting as long.
constexpr DWORD kFreshBoundMs = 30000;
constexpr char kDummy[] = "*** DUMMY ***";

struct ProcessFigures {
    ULONG handles = 0;
    SIZE_T privateBytes = 0;
};

// A process's handle count and private bytes from the system's process list: Wine's
// GetProcessHandleCount gives 0 for another process, while the list has the count.
bool FiguresOf(DWORD pid, ProcessFigures* figures, std::string* problem)
{
    using QuerySystem = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<QuerySystem>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) {
        *problem = "NtQuerySystemInformation is missing";
        return false;
    }
    std::vector<BYTE> buffer(256 * 1024);
    LONG status;
    for (;;) {
        ULONG needed = 0;
        status = query(5 /* SystemProcessInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status != static_cast<LONG>(0xC0000004) /* STATUS_INFO_LENGTH_MISMATCH */ || buffer.size() > (64u << 20))
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (status < 0) {
        *problem = Format("NtQuerySystemInformation failed (status 0x%08lX)", static_cast<unsigned long>(status));
        return false;
    }
    for (size_t at = 0;;) {
        const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
        if (reinterpret_cast<ULONG_PTR>(p->UniqueProcessId) == pid) {
            figures->handles = p->HandleCount;
            figures->privateBytes = p->PrivatePageCount;
            return true;
        }
        if (p->NextEntryOffset == 0)
            break;
        at += p->NextEntryOffset;
    }
    *problem = Format("process %lu is not in the system's process list", pid);
    return false;
}

// A whole reply to a request on a fresh connection, or why not.
bool AskFresh(const char* pipe, WORD code, const std::vector<std::vector<BYTE>>& parts, ReplyShape* reply,
              Outcome* failure, const char* what)
{
    CheckPipe p = CheckPipe::Connect(pipe, proto::kInstanceWaitMs);
    if (!p) {
        *failure = NotConnected(p, pipe, what);
        return false;
    }
    *reply = Exchange(p, code, parts, kReplyWaitMs);
    if (NoReplyInTime(*reply)) {
        *failure = Hung(std::string(what) + ": " + DescribeReply(*reply, RequestName(code).c_str(), kReplyWaitMs));
        return false;
    }
    if (!reply->Whole()) {
        *failure = Failed(std::string(what) + ": " + DescribeReply(*reply, RequestName(code).c_str(), kReplyWaitMs));
        return false;
    }
    return true;
}

// After a request that may have ended the service: a fresh connection still gets an answer.
bool ServesOn(const char* pipe, Outcome* failure, const char* after)
{
    ReplyShape r;
    return AskFresh(pipe, proto::kCode0100, {}, &r, failure,
                    (std::string("the service no longer serves after ") + after).c_str());
}

std::vector<BYTE> TextBytes(const std::string& text)
{
    std::vector<BYTE> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A request of the type as the client's calls send it, with text as its text (or first part).
std::vector<std::vector<BYTE>> PlainParts(WORD code, const std::string& text)
{
    const proto::RequestShape* shape = proto::FindShape(code);
    std::vector<std::vector<BYTE>> parts;
    parts.emplace_back(shape->fixedBytes, 0);
    std::vector<BYTE> data[2] = {TextBytes(text), code == proto::kCode0102 ? std::vector<BYTE>() : TextBytes(kDummy)};
    for (uint8_t k = 0; k < shape->dataParts; ++k) {
        proto::PutLe32(&parts[0][shape->lengthAt[k]], static_cast<DWORD>(data[k].size()));
        if (!data[k].empty())
            parts.push_back(data[k]);
    }
    return parts;
}

struct LoadCall {
    const char* pipe;
    HANDLE go;
    LONG* succeeded;
    LONG* gaps;
    LONG* lastError;   // of the last call that failed
};

// A call whose connection failed in the platform's gap between two instances is made again:
// that is no fault of the service's. Under Wine, with 200 connecting at once, the connect
// fails now and then with error 676 or 6 (about one in 3,000 connects), before any request.
DWORD WINAPI LoadCallThread(void* arg)
{
    const LoadCall* call = static_cast<const LoadCall*>(arg);
    WaitForSingleObject(call->go, INFINITE);
    for (int tries = 0; tries < kGapTries; ++tries) {
        DWORD result = 0;
        SetLastError(0);
        if (CallServiceMapped0107(call->pipe, kLoadText, &result)) {
            InterlockedIncrement(call->succeeded);
            break;
        }
        const DWORD error = GetLastError();
        InterlockedExchange(call->lastError, static_cast<LONG>(error));
        if (error != kInstanceGapError && error != ERROR_INVALID_HANDLE)
            break;
        InterlockedIncrement(call->gaps);
        Sleep(kGapPauseMs);
    }
    return 0;
}

}  // namespace

DWORD ServerProcessOf(HANDLE pipe)
{
    using ServerProcessId = BOOL(WINAPI*)(HANDLE, ULONG*);
    auto serverOf = reinterpret_cast<ServerProcessId>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetNamedPipeServerProcessId")));
    ULONG pid = 0;
    return serverOf && serverOf(pipe, &pid) ? pid : 0;
}

Outcome CheckRegistration(Context&)
{
    RegistrationSeen seen;
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueService service(manager ? OpenServiceA(manager.get(), proto::kServiceName, SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS status = {};
    seen.registered = static_cast<bool>(service);
    if (service && QueryServiceStatus(service.get(), &status))
        seen.state = status.dwCurrentState;
    UniqueKey key;
    seen.key = RegOpenKeyExA(HKEY_LOCAL_MACHINE, proto::kServiceParametersKey, 0, KEY_READ, key.put()) ==
               ERROR_SUCCESS;
    if (seen.key) {
        BYTE value[8] = {};
        DWORD size = sizeof(value);
        const LONG read = RegQueryValueExA(key.get(), proto::kVersionValue, nullptr, &seen.versionType, value, &size);
        seen.version = read == ERROR_SUCCESS || read == ERROR_MORE_DATA;
        seen.versionSize = size;
        if (read == ERROR_SUCCESS && size == sizeof(DWORD))
            memcpy(&seen.versionValue, value, sizeof(DWORD));
        char path[MAX_PATH + 1] = {};
        DWORD pathSize = MAX_PATH;
        const LONG got = RegQueryValueExA(key.get(), proto::kInstallPathValue, nullptr, &seen.installPathType,
                                          reinterpret_cast<BYTE*>(path), &pathSize);
        seen.installPath = (got == ERROR_SUCCESS && path[0] != '\0' &&
                            (seen.installPathType == REG_SZ || seen.installPathType == REG_EXPAND_SZ)) ||
                           got == ERROR_MORE_DATA;
    }
    return JudgeRegistration(seen);
}

Outcome CheckUnknownCode(Context& c)
{
    std::string saw;
    for (WORD code : kUnknownCodes) {
        std::vector<std::vector<BYTE>> parts;
        if (code != kUnknownCodes[0])
            parts.emplace_back(kUnknownPayload, 0);
        ReplyShape r;
        Outcome failure;
        const std::string what = Format("a request of the unknown code 0x%04X", code);
        if (!AskFresh(c.pipe, code, parts, &r, &failure, what.c_str()))
            return failure;
        if (r.Status() == proto::kStatusOk)
            return Failed(what + " was answered with status 0x0000: the service says it carried out a request "
                                 "that does not exist");
        if (!ServesOn(c.pipe, &failure, what.c_str()))
            return failure;
        saw += Format("%s0x%04X with %lu payload bytes refused with %s", saw.empty() ? "" : "; ", code,
                      static_cast<DWORD>(parts.empty() ? 0 : parts[0].size()), StatusText(r.Status()).c_str());
    }
    return Passed(saw + "; the service served on");
}

Outcome CheckOversizedHeader(Context& c)
{
    CheckPipe p = CheckPipe::Connect(c.pipe, proto::kInstanceWaitMs);
    if (!p)
        return NotConnected(p, c.pipe, "oversized-header");
    ProcessFigures before, after;
    std::string problem;
    const DWORD server = ServerProcessOf(p.get());
    const bool measured = server && FiguresOf(server, &before, &problem);
    BYTE header[proto::kHeaderSize];
    proto::WriteHeader(header, proto::kCode0103, kOversizedLength);
    SetWaitingFor("the end of a connection whose header announced 4294967295 bytes");
    NoteExchange(std::vector<BYTE>(header, header + sizeof(header)), nullptr);
    if (p.Write(header, sizeof(header), kReplyWaitMs) != Io::Done)
        return Failed(Format("the header could not be written (error %lu)", GetLastError()));
    // A refusal may come before the end; then nothing more.
    ReplyShape r = p.ReadReply(kReplyWaitMs, 0);
    NoteExchange(std::vector<BYTE>(header, header + sizeof(header)), &r);
    if (r.Whole())
        r = p.ReadReply(kReplyWaitMs, 0);
    if (r.timedOut)
        return Failed(Format("the connection was still open %lu ms after a header announcing %lu payload bytes: the "
                             "service waits for them (a service caps the payload it takes and ends the connection "
                             "of a header beyond it)", kReplyWaitMs, kOversizedLength));
    Outcome failure;
    if (!ServesOn(c.pipe, &failure, "a header announcing 4294967295 bytes"))
        return failure;
    const std::string saw = Format("a header announcing %lu payload bytes ended the connection; the service served on",
                                   kOversizedLength);
    if (!measured || !FiguresOf(server, &after, &problem))
        return Passed(saw + " (its memory could not be read: " + (server ? problem : "no server process") + ")");
    if (after.privateBytes > before.privateBytes + kGrowthAllowed)
        return Failed(Format("%s, but its private bytes grew from %lu to %lu KiB", saw.c_str(),
                             static_cast<DWORD>(before.privateBytes >> 10),
                             static_cast<DWORD>(after.privateBytes >> 10)));
    return Passed(saw + Format(", its private bytes %lu KiB before and %lu KiB after",
                               static_cast<DWORD>(before.privateBytes >> 10),
                               static_cast<DWORD>(after.privateBytes >> 10)));
}

Outcome CheckForeignNames(Context&)
{
    // A thread of another process, for a name of the client's form that is not this caller's.
    DWORD foreignThread = 0;
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    if (snapshot && Thread32First(snapshot.get(), &entry)) {
        do {
            if (entry.th32OwnerProcessID != GetCurrentProcessId() && entry.th32OwnerProcessID != 0)
                foreignThread = entry.th32ThreadID;
        } while (!foreignThread && Thread32Next(snapshot.get(), &entry));
    }
    const std::string own = NameFor("_FOREIGN");   // Global\ + thread + time + - + base
    const std::string digits = own.substr(strlen(proto::kGlobalNamespace), 16);
    std::vector<std::string> names = {
        Format("Global\\OtherVendorSection-%s", digits.c_str()),
        "Local\\" + own.substr(strlen(proto::kGlobalNamespace)),
    };
    if (foreignThread)
        names.push_back(Format("Global\\%08lX%s", foreignThread, own.substr(strlen(proto::kGlobalNamespace) + 8).c_str()));
    std::string saw;
    for (const std::string& name : names) {
        CheckPipe p = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
        if (!p)
            return NotConnected(p, proto::kDefaultPipeName, "foreign-names");
        const ReplyShape r = Exchange(p, proto::kCode0106, Parts0106(name, kForeignSize), kReplyWaitMs);
        if (NoReplyInTime(r))
            return Hung(DescribeReply(r, ("Request0106 for " + name).c_str(), kReplyWaitMs));
        // Looked at while the set-up connection is open, as long as the service would keep it.
        UniqueHandle made(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
        if (r.Whole() && r.Status() == proto::kStatusOk)
            return Failed(Format("Request0106 for %s, a name not of this caller's, was answered with status 0x0000%s: "
                                 "the service lends the caller its right to create names it may not create itself",
                                 name.c_str(), made ? " and the mapping exists" : ""));
        if (made)
            return Failed(Format("Request0106 for %s was refused, but a mapping of that name exists now",
                                 name.c_str()));
        saw += (saw.empty() ? "" : "; ") + name + " refused" +
               (r.Whole() ? " with " + StatusText(r.Status()) : std::string(" (the connection ended)"));
    }
    if (!foreignThread)
        return Passed(saw + "; no thread of another process was found for a name with its id");
    return Passed(saw + Format(" (thread %lu is another process's)", foreignThread));
}

Outcome CheckMappingAccess(Context& c)
{
    if (!c.made)
        return Skipped("no mapping");
    UniqueHandle mapping(OpenFileMappingA(READ_CONTROL, FALSE, c.name.c_str()));
    if (!mapping)
        return Failed(Format("%s does not open to read its access list (error %lu)", c.name.c_str(), GetLastError()));
    UniqueLocal descriptor;
    UniqueHandle token;
    std::string problem;
    if (!DescriptorOf(mapping.get(), &descriptor, &problem))
        return Failed("the mapping's access list could not be read: " + problem);
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return Failed(Format("this program's token does not open (error %lu)", GetLastError()));
    const std::string foreign = ForeignGrantees(descriptor.get(), token.get());
    if (!foreign.empty())
        return Failed(Format("%s, made for this caller, grants access to %s: another user may read and change the "
                             "caller's exchange", c.name.c_str(), foreign.c_str()));
    return Passed(Format("%s grants no one but this caller, LocalSystem and Administrators", c.name.c_str()));
}

Outcome CheckRequestTypes(Context& c)
{
    std::string saw;
    for (const proto::RequestShape& shape : proto::kRequestShapes) {
        const WORD code = shape.code;
        bool mapped = code == proto::kCode0002 || code == proto::kCode0107 || code == proto::kCode0207 ||
                      code == proto::kCode0106 || code == proto::kCode0100;
        if (mapped) {
            // Sent by the exchanges of this run: each must have had its answer.
            bool answered = false;
            for (const SeenReply& r : RunReplies())
                answered = answered || r.code == code;
            if (!answered)
                return Failed(Format("%s had no whole reply in this run's exchanges", RequestName(code).c_str()));
            continue;
        }
        ReplyShape r;
        Outcome failure;
        if (!AskFresh(c.pipe, code, PlainParts(code, "abc"), &r, &failure, RequestName(code).c_str()))
            return failure;
        if (!r.OneRead())
            return Failed(DescribeReply(r, RequestName(code).c_str(), kReplyWaitMs));
        saw += Format("%s%04X %04X", saw.empty() ? "" : ", ", code, r.Status());
    }
    return Passed("each of the fifteen types answered (code status: " + saw +
                  "; 0002, 0100, 0106, 0107 and 0207 in the exchanges)");
}

Outcome CheckLargestPayload(Context& c)
{
    const std::string longest(kMinimalPayload - sizeof(DWORD) - 1, 'x');   // with its NUL, the payload is full
    ReplyShape shortReply, longReply;
    Outcome failure;
    if (!AskFresh(c.pipe, proto::kCode0103, PlainParts(proto::kCode0103, "abc"), &shortReply, &failure,
                  "Request0103 with a short text"))
        return failure;
    if (!AskFresh(c.pipe, proto::kCode0103, PlainParts(proto::kCode0103, longest), &longReply, &failure,
                  Format("Request0103 with %lu payload bytes", kMinimalPayload).c_str()))
        return failure;
    const std::string saw = Format("Request0103 with %lu payload bytes (a text of %lu characters): %s; with the text "
                                   "abc: %s", kMinimalPayload, static_cast<DWORD>(longest.size()),
                                   StatusText(longReply.Status()).c_str(), StatusText(shortReply.Status()).c_str());
    if (longReply.Status() != shortReply.Status())
        return Failed(saw + Format(": a service takes every payload up to %lu bytes", kMinimalPayload));
    return Passed(saw);
}

Outcome CheckConcurrentCalls(Context& c)
{
    UniqueHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!go)
        return Failed(Format("no event (error %lu)", GetLastError()));
    // Left to the threads when they outlive the bound: the process ends with them.
    static LONG succeeded, gaps, lastError;
    succeeded = 0;
    gaps = 0;
    lastError = 0;
    static LoadCall call;
    call = {c.options.pipe.empty() ? nullptr : c.options.pipe.c_str(), go.get(), &succeeded, &gaps, &lastError};
    std::vector<UniqueHandle> threads;
    for (int i = 0; i < kConcurrentCallCount; ++i) {
        HANDLE t = CreateThread(nullptr, kCallThreadStack, &LoadCallThread, &call, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                nullptr);
        if (!t)
            break;
        threads.emplace_back(t);
    }
    if (threads.size() != static_cast<size_t>(kConcurrentCallCount)) {
        SetEvent(go.get());
        for (UniqueHandle& t : threads)
            WaitForSingleObject(t.get(), kConcurrentBoundMs);
        return Skipped(Format("only %lu threads could be made", static_cast<DWORD>(threads.size())));
    }
    SetWaitingFor(Format("%d mapped calls at once", kConcurrentCallCount));
    const DWORD start = GetTickCount();
    SetEvent(go.get());
    int done = 0;
    for (UniqueHandle& t : threads) {
        const DWORD spent = GetTickCount() - start;
        if (WaitForSingleObject(t.get(), spent < kConcurrentBoundMs ? kConcurrentBoundMs - spent : 0) == WAIT_OBJECT_0)
            ++done;
    }
    const DWORD ms = GetTickCount() - start;
    const LONG ok = InterlockedCompareExchange(&succeeded, 0, 0);
    if (done < kConcurrentCallCount) {
        for (UniqueHandle& t : threads)
            t.release();   // still running: they go with the process
        return Hung(Format("%d of %d mapped calls at once had not ended after %lu ms (%ld succeeded): a cap on "
                           "connections lets the calls' held connections take every place", kConcurrentCallCount - done,
                           kConcurrentCallCount, kConcurrentBoundMs, ok));
    }
    const LONG gapped = InterlockedCompareExchange(&gaps, 0, 0);
    const std::string saw = Format("%ld of %d CallServiceMapped0107 at once succeeded, all ended within %lu ms%s", ok,
                                   kConcurrentCallCount, ms,
                                   gapped ? Format(" (%ld made again after the connect failed in the gap between two "
                                                   "instances)", gapped).c_str()
                                          : "");
    if (ok != kConcurrentCallCount)
        return Failed(saw + Format("; the last call that failed left error %ld", InterlockedCompareExchange(&lastError, 0, 0)));
    return Passed(saw);
}

Outcome CheckFreshConnections(Context& c)
{
    ProcessFigures before, after;
    std::string problem;
    bool measured = false;
    const int total = kWarmUpConnections + kFreshConnectionCount;
    const DWORD start = GetTickCount();
    for (int i = 0; i < total; ++i) {
        if (GetTickCount() - start > kFreshBoundMs)
            return Failed(Format("only %d of %d connections, each Request0106 and Request0100, were served within %lu "
                                 "ms", i, total, kFreshBoundMs));
        if (i == kWarmUpConnections)
            measured = c.server && FiguresOf(c.server, &before, &problem);
        CheckPipe p = CheckPipe::Connect(proto::kDefaultPipeName, proto::kInstanceWaitMs);
        if (!p)
            return NotConnected(p, proto::kDefaultPipeName, Format("connection %d of %d", i + 1, total).c_str());
        const std::string name = NameFor(Format("_F%d", i).c_str());
        const ReplyShape made = Exchange(p, proto::kCode0106, Parts0106(name, kSmallMapping), kReplyWaitMs);
        const ReplyShape back = made.Whole() ? Exchange(p, proto::kCode0100, {}, kReplyWaitMs) : made;
        if (!made.Whole() || !back.Whole() || made.Status() != proto::kStatusOk) {
            const ReplyShape& bad = made.Whole() ? back : made;
            Outcome o = Failed(Format("connection %d of %d: ", i + 1, total) +
                               (bad.Whole() ? "Request0106 answered with " + StatusText(made.Status())
                                            : DescribeReply(bad, made.Whole() ? "Request0100" : "Request0106",
                                                            kReplyWaitMs)));
            o.hung = NoReplyInTime(bad);
            return o;
        }
    }
    const std::string saw = Format("%d connections, each Request0106 and Request0100, all answered", total);
    if (!c.server)
        return Skipped(saw + "; the server's process is not known here (GetNamedPipeServerProcessId), so its handles "
                             "cannot be counted");
    if (!measured)
        return Skipped(saw + "; the service's handle count cannot be read here: " + problem);
    // The server closes what the last connections held a moment after they end.
    Outcome judged;
    for (DWORD tries = 0; tries < kSettleTries; ++tries) {
        if (!FiguresOf(c.server, &after, &problem))
            return Skipped(saw + "; the service's handle count cannot be read here: " + problem);
        judged = JudgeHandleGrowth(before.handles, after.handles, kHandleSlack, kFreshConnectionCount);
        if (judged.verdict == Verdict::Pass)
            break;
        Sleep(kSettlePauseMs);
    }
    judged.saw = saw + "; " + judged.saw;
    return judged;
}

Outcome CheckRefusals(Context&) { return JudgeRefusals(RunReplies()); }

}  // namespace tarnwick::check
