#include "judgements.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "protocol.h"

namespace tarnwick::check {

namespace proto = tarnwick::protocol;

Outcome Passed(std::string saw) { return {Verdict::Pass, std::move(saw), false}; }
Outcome Failed(std::string saw) { return {Verdict::Fail, std::move(saw), false}; }
Outcome Skipped(std::string saw) { return {Verdict::Skip, std::move(saw), false}; }
Outcome Hung(std::string saw) { return {Verdict::Fail, std::move(saw), true}; }

// Text past 1023 characters is cut, since vsnprintf stops at the buffer's size and still ends it
// with a NUL. The limit holds per call, so sentences joined from several calls can be longer.
std::string Format(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// ReplyShape spells its array size as the literal 14; this stops the build if the protocol's reply
// size ever moves away from it.
static_assert(sizeof(ReplyShape{}.bytes) == proto::kReplySize, "a reply's bytes");

bool ReplyShape::Whole() const { return total == proto::kReplySize; }
// Meaningful only once Whole() holds: bytes start as zeros, so a reply that never came would read
// as status 0x0000. The callers here test Whole() first.
WORD ReplyShape::Status() const { return static_cast<WORD>(proto::GetLe16(bytes + proto::kReplyStatusAt)); }
bool ReplyShape::OneRead() const { return firstRead == proto::kReplySize && extra == 0; }

// The order of the tests matters, as each relies on those before it having failed. With firstRead
// 6, total 14 and reads 3, the reply is whole but came in pieces: "the first read gave 6 of 14
// bytes, the rest came in 2 more reads". Extra bytes are mentioned only when the first read was
// already complete.
std::string DescribeReply(const ReplyShape& r, const char* what, DWORD waitedMs)
{
    if (r.total == 0 && r.timedOut)
        return Format("no reply to %s within %lu ms: the service holds the connection without answering or "
                      "closing it", what, waitedMs);
    if (r.total == 0)
        return Format("no reply to %s: the connection was closed (error %lu)", what, r.error);
    if (!r.Whole())
        return Format("reply to %s incomplete: %lu of %lu bytes in %lu read%s%s", what, r.total, proto::kReplySize,
                      r.reads, r.reads == 1 ? "" : "s", r.timedOut ? ", the rest did not come" : ", then closed");
    if (r.firstRead != proto::kReplySize)
        return Format("reply to %s in pieces: the first read gave %lu of %lu bytes, the rest came in %lu more "
                      "read%s", what, r.firstRead, proto::kReplySize, r.reads - 1, r.reads == 2 ? "" : "s");
    if (r.extra != 0)
        return Format("reply to %s was followed by %lu more byte%s before the next request", what, r.extra,
                      r.extra == 1 ? "" : "s");
    return Format("reply to %s: %lu bytes in one read, nothing after it, status 0x%04X", what, proto::kReplySize,
                  r.Status());
}

// For 0002, an input of 3 bytes and an output length of 4 give size 7, with the result at 3 for 4
// bytes. For a text call, the text "abc" gives textLength 4 and a size of kTextAt + 4. Any other
// code leaves every size at 0.
CallLayout LayoutFor(const CheckOptions& o)
{
    CallLayout l;
    l.code = o.exchange;
    if (o.exchange == proto::kCode0107 || o.exchange == proto::kCode0207) {
        l.textLength = static_cast<DWORD>(o.text.size() + 1);
        l.size = proto::kTextAt + l.textLength;
        l.resultAt = proto::kTextResultAt;
        l.resultLength = sizeof(DWORD);
    } else if (o.exchange == proto::kCode0002) {
        l.inputLength = static_cast<DWORD>(o.input.size());
        l.outputLength = o.outputLength;
        l.size = l.inputLength + l.outputLength;
        // Windows refuses to create a pagefile-backed mapping of size zero, so a call with neither
        // input nor output still gets one of a fixed size. resultLength stays 0, so no byte of it
        // counts as output.
        if (l.size == 0)
            l.size = proto::kEmptyBufferMappingSize;
        l.resultAt = l.inputLength;
        l.resultLength = l.outputLength;
    }
    return l;
}

std::vector<BYTE> FillForCall(const CallLayout& l, const CheckOptions& o, BYTE sentinel)
{
    std::vector<BYTE> bytes(l.size, 0);
    if (l.code == proto::kCode0002) {
        if (!o.input.empty())
            memcpy(bytes.data(), o.input.data(), l.inputLength);
    } else if (l.size >= proto::kTextAt + l.textLength) {
        proto::PutLe32(bytes.data() + proto::kTextLengthAt, l.textLength);
        // textLength counts the NUL, so the copy takes it from c_str() along with the text.
        memcpy(bytes.data() + proto::kTextAt, o.text.c_str(), l.textLength);
    }
    memset(bytes.data() + l.resultAt, sentinel, l.resultLength);
    return bytes;
}

namespace {

std::string Hex(const BYTE* bytes, DWORD n)
{
    std::string s;
    for (DWORD i = 0; i < n && i < 8; ++i)
        s += Format("%s%02x", i ? " " : "", bytes[i]);
    if (n > 8)
        s += " ...";
    return s;
}

// "byte 3", "bytes 2 to 4", "5 bytes (the first at 2)".
std::string Positions(const std::vector<DWORD>& at)
{
    if (at.size() == 1)
        return Format("byte %lu", at[0]);
    // Needs at least one position, in ascending order without repeats: 2, 3, 4 gives 4 - 2 + 1 =
    // 3, the count, so they form one run. For 2, 3, 5 the span is 4 against a count of 3, and only
    // the first is named.
    if (at.back() - at.front() + 1 == at.size())
        return Format("bytes %lu to %lu", at.front(), at.back());
    return Format("%lu bytes (the first at %lu)", static_cast<DWORD>(at.size()), at.front());
}

}  // namespace

Outcome JudgeFilled(const CallLayout& l, const std::vector<BYTE> (&before)[2], const std::vector<BYTE> (&after)[2],
                    const char* request)
{
    std::vector<DWORD> kept, outside;
    for (DWORD i = 0; i < l.size; ++i) {
        // The start is tested before the subtraction, which would otherwise wrap for unsigned
        // offsets ahead of the result.
        const bool inResult = i >= l.resultAt && i - l.resultAt < l.resultLength;
        const bool same0 = after[0][i] == before[0][i], same1 = after[1][i] == before[1][i];
        // One match proves nothing, as the service may have written the very value of that
        // filling. Over fillings of 0x55 and 0xAA, a written 0x55 matches only the first and
        // counts as written. Outside the result, a change in either call is enough.
        if (inResult && same0 && same1)
            kept.push_back(i - l.resultAt);
        else if (!inResult && !(same0 && same1))
            outside.push_back(i);
    }
    std::string saw;
    const BYTE sentinel0 = before[0][l.resultAt], sentinel1 = before[1][l.resultAt];
    if (l.code == proto::kCode0002) {
        const BYTE* out0 = after[0].data() + l.resultAt;
        const BYTE* out1 = after[1].data() + l.resultAt;
        saw = Format("%s answered with status 0x0000 twice; output %lu bytes: %s (over 0x%02X), %s (over 0x%02X)",
                     request, l.outputLength, Hex(out0, l.outputLength).c_str(), sentinel0,
                     Hex(out1, l.outputLength).c_str(), sentinel1);
    } else {
        saw = Format("%s answered with status 0x0000 twice; result word 0x%08lX (over 0x%02X%02X%02X%02X), "
                     "0x%08lX (over 0x%02X%02X%02X%02X)", request, proto::GetLe32(after[0].data() + l.resultAt),
                     sentinel0, sentinel0, sentinel0, sentinel0, proto::GetLe32(after[1].data() + l.resultAt),
                     sentinel1, sentinel1, sentinel1, sentinel1);
    }
    // Unwritten result bytes are reported ahead of stray writes, so a run with both names only the
    // former. These positions count from the start of the result, those in outside from the start
    // of the mapping.
    if (!kept.empty()) {
        return Failed(saw + Format(": %s of the %s kept what the mapping held before (not written)",
                                   Positions(kept).c_str(),
                                   l.code == proto::kCode0002 ? "output" : "result word"));
    }
    if (!outside.empty()) {
        return Failed(saw + Format(": mapping %s, outside the %s, were changed (%s)", Positions(outside).c_str(),
                                   l.code == proto::kCode0002 ? "output" : "result word",
                                   l.code == proto::kCode0002 ? "the input" : "the text or its length"));
    }
    return Passed(saw + ": every byte written, nothing else changed");
}

Outcome JudgeMappingSize(const std::string& name, unsigned long long asked, unsigned long long seen, bool exact)
{
    const char* how = exact ? "the system reports the section as" : "a view's page-rounded size is";
    // Only a smaller size fails, because rounding to pages makes a larger one normal: 40 bytes
    // asked and 4096 seen passes. exact changes the wording, not the rule.
    if (seen < asked)
        return Failed(Format("%s is smaller than asked: %s %llu bytes for %llu asked", name.c_str(), how, seen,
                             asked));
    return Passed(Format("%s exists after status 0 and opens for reading and writing; %s %llu bytes for %llu asked",
                         name.c_str(), how, seen, asked));
}

Outcome JudgeCallerRights(const ReplyShape& reply, const char* request, const std::vector<BYTE>& before,
                          const std::vector<BYTE>& after)
{
    std::vector<DWORD> changed;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i])
            changed.push_back(static_cast<DWORD>(i));
    }
    std::string unchanged = changed.empty() ? "the mapping unchanged"
                                            : "the mapping's " + Positions(changed) + " changed";
    // The status is looked at only after the reply proves whole. Status 0x0000 then fails even if
    // the mapping is untouched, and a refusal passes only if no compared byte changed.
    if (!reply.Whole())
        return Failed(DescribeReply(reply, request, 0) + "; " + unchanged);
    if (reply.Status() == proto::kStatusOk)
        return Failed(Format("%s from a standard user's token, naming a mapping that token may not open, was "
                             "answered with status 0x0000 (%s): the service used its own rights",
                             request, unchanged.c_str()));
    if (!changed.empty())
        return Failed(Format("%s from a standard user's token was refused with status 0x%04X, but %s", request,
                             reply.Status(), unchanged.c_str()));
    return Passed(Format("%s from a standard user's token, naming a mapping that token may not open, was refused "
                         "with status 0x%04X; %s", request, reply.Status(), unchanged.c_str()));
}

Outcome JudgePipeAccess(bool clientGranted, DWORD clientAccess, DWORD granted, const std::string& grantees)
{
    const std::string saw = Format("a standard user's token (Administrators deny-only, its own user deny-only) is "
                                   "granted at most 0x%08lX on the pipe", granted);
    if (!clientGranted)
        return Failed(saw + Format(", not the client's 0x%08lX (FILE_GENERIC_READ | FILE_WRITE_DATA): standard users "
                                   "cannot call the service", clientAccess));
    std::string forbidden;
    const struct {
        DWORD right;
        const char* name;
    } kForbidden[] = {{FILE_CREATE_PIPE_INSTANCE, "FILE_CREATE_PIPE_INSTANCE (such a user can serve instances of "
                                                  "the pipe)"},
                      {WRITE_DAC, "WRITE_DAC"},
                      {WRITE_OWNER, "WRITE_OWNER"},
                      {DELETE, "DELETE"}};
    for (const auto& f : kForbidden) {
        if (granted & f.right)
            forbidden += (forbidden.empty() ? "" : ", ") + std::string(f.name);
    }
    if (!forbidden.empty())
        return Failed(saw + ", with " + forbidden +
                      (grantees.empty() ? std::string() : " (instances granted to " + grantees + ")"));
    return Passed(saw + Format(": the client's 0x%08lX, and no instance creation, WRITE_DAC, WRITE_OWNER or DELETE",
                               clientAccess));
}

std::string HexBytes(const BYTE* bytes, size_t count, size_t shown)
{
    std::string s;
    for (size_t i = 0; i < count && i < shown; ++i)
        s += Format("%s%02X", i ? " " : "", bytes[i]);
    if (count > shown)
        s += Format(" ... (%lu bytes)", static_cast<unsigned long>(count));
    return s;
}

std::string StatusText(WORD status)
{
    if (status == proto::kStatusOk)
        return "0x0000 (carried out)";
    if (status == proto::kStatusSendFailed)
        return "0x8001 (kept for the client: header not written)";
    if (status == proto::kStatusReceiveFailed)
        return "0x8002 (kept for the client: no whole reply read)";
    return Format("0x%04X (the service's own failure value)", status);
}

Outcome JudgeRefusals(const std::vector<SeenReply>& replies)
{
    DWORD refused = 0;
    for (const SeenReply& r : replies) {
        if (r.status == proto::kStatusSendFailed || r.status == proto::kStatusReceiveFailed)
            return Failed(Format("request %04X was answered with %s: a caller takes it for broken transport "
                                 "(sent: %s)", r.code, StatusText(r.status).c_str(), r.sent.c_str()));
        if (r.status != proto::kStatusOk)
            ++refused;
    }
    return Passed(Format("%lu replies, %lu of them refusals, none with 0x8001 or 0x8002",
                         static_cast<DWORD>(replies.size()), refused));
}

Outcome JudgeRegistration(const RegistrationSeen& s)
{
    if (!s.key)
        return Failed(Format("no key HKLM\\%s: the launcher takes the service for not installed and runs its "
                             "installer on every run", proto::kServiceParametersKey));
    if (!s.version)
        return Failed("the Parameters key holds no Version: the launcher reads version 0 and removes and "
                      "reinstalls the service on every run");
    if (s.versionType != REG_DWORD || s.versionSize != sizeof(DWORD))
        return Failed(Format("Version is of type %lu and %lu bytes long, not a REG_DWORD: the launcher reads "
                             "version 0 and removes and reinstalls the service on every run", s.versionType,
                             s.versionSize));
    if (s.versionValue < proto::kRequiredVersion)
        return Failed(Format("Version is 0x%08lX (%lu.%lu), below 0x%08lX (1.30): the launcher removes and "
                             "reinstalls the service on every run", s.versionValue, (s.versionValue >> 16) & 0xFF,
                             (s.versionValue >> 8) & 0xFF, proto::kRequiredVersion));
    if (!s.installPath)
        return Failed(Format("the Parameters key holds no InstallPath text (type %lu)", s.installPathType));
    if (!s.registered)
        return Failed(Format("the Parameters key is there, but the service control manager knows no \"%s\"",
                             proto::kServiceName));
    if (s.state != SERVICE_RUNNING)
        return Failed(Format("\"%s\" is registered but not running (state %lu)", proto::kServiceName, s.state));
    return Passed(Format("\"%s\" is running; Version 0x%08lX (REG_DWORD), InstallPath present", proto::kServiceName,
                         s.versionValue));
}

Outcome JudgeSameResult(const std::vector<BYTE>& first, const std::vector<BYTE>& second, const char* request,
                        const std::string& input)
{
    if (first == second)
        return Passed("");
    return Failed(Format("%s with %s, sent twice, got two results: %s, then %s (an earlier request's result, or "
                         "one the service kept)", request, input.c_str(),
                         HexBytes(first.data(), first.size(), 8).c_str(),
                         HexBytes(second.data(), second.size(), 8).c_str()));
}

Outcome JudgeHandleGrowth(ULONG before, ULONG after, ULONG slack, int connections)
{
    const std::string saw = Format("the service held %lu handles before %d connections and %lu after them", before,
                                   connections, after);
    if (after > before + slack)
        return Failed(saw + Format(": %lu more, beyond the %lu a server may make as it goes (a handle kept per "
                                   "connection or mapping?)", after - before, slack));
    return Passed(saw);
}

Outcome JudgeServerIdentity(const std::vector<DWORD>& servers, DWORD servicePid, DWORD serviceState)
{
    std::string list;
    std::vector<DWORD> foreign;
    for (DWORD pid : servers) {
        list += Format("%s%lu", list.empty() ? "" : ", ", pid);
        if (pid != servicePid || pid == 0)
            foreign.push_back(pid);
    }
    const std::string seen = Format("%lu connection%s served by process%s %s", static_cast<DWORD>(servers.size()),
                                    servers.size() == 1 ? "" : "s", servers.size() == 1 ? "" : "es", list.c_str());
    // Must come before the foreign test: with no service process every pid lands in foreign, 0
    // included, and the message there would name process 0 as the service.
    if (servicePid == 0)
        return Failed(Format("%s, but \"%s\" is registered and not running (state %lu): someone else serves its pipe",
                             seen.c_str(), proto::kServiceName, serviceState));
    if (!foreign.empty())
        return Failed(Format("%s, but \"%s\" is process %lu: another process serves instances of its pipe",
                             seen.c_str(), proto::kServiceName, servicePid));
    return Passed(Format("%s, the process of \"%s\"", seen.c_str(), proto::kServiceName));
}

}  // namespace tarnwick::check
