// tarnwick-check's verdicts as pure functions of what it saw: plain data in, a verdict and the
// words for what was seen out, so that tests drive each rule by table.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "check_options.h"

namespace tarnwick::check {

enum class Verdict { Pass, Fail, Skip };

// One check's result. hung: the check waited past its bound, so the checks that build on what
// it waited for are not run.
struct Outcome {
    Verdict verdict = Verdict::Skip;
    std::string saw;
    bool hung = false;
};

Outcome Passed(std::string saw);
Outcome Failed(std::string saw);
Outcome Skipped(std::string saw);
Outcome Hung(std::string saw);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How a reply arrived: the client's one read of fourteen bytes, then whatever followed it.
struct ReplyShape {
    BYTE bytes[14] = {};
    DWORD firstRead = 0;
    DWORD total = 0;        // of the reply's fourteen bytes
    DWORD reads = 0;
    DWORD extra = 0;        // bytes after the fourteen, before the next request
    DWORD error = 0;        // of the read that ended it, when one failed
    bool timedOut = false;  // nothing (or not all) came within the bound
    bool Whole() const;
    WORD Status() const;
    bool OneRead() const;   // the whole reply in the first read, nothing after it
};

// "no reply to Request0106 ...", "reply to Request0106 in pieces ...", and so on; waitedMs is
// the bound the reading waited for.
std::string DescribeReply(const ReplyShape& reply, const char* request, DWORD waitedMs);

// The mapping a mapped call of the options uses, as the client lays it out.
struct CallLayout {
    WORD code = 0;
    DWORD size = 0;
    DWORD textLength = 0;     // with its NUL (0107, 0207; the text of 0002 travels on the pipe)
    DWORD inputLength = 0;    // 0002: the input at 0, the output right after it
    DWORD outputLength = 0;
    DWORD resultAt = 0;       // where the service writes: the result word, or the output
    DWORD resultLength = 0;
};
CallLayout LayoutFor(const CheckOptions& options);

// The mapping's bytes as the client fills them before the call, with every byte the service
// is to write set to sentinel (the client sets them to 0).
std::vector<BYTE> FillForCall(const CallLayout& layout, const CheckOptions& options, BYTE sentinel);

// mapping-filled: two calls, over two fillings that differ in every byte the service is to
// write. A byte that kept the filling in both was not written; a byte outside the result that
// changed was written where the service had no business.
Outcome JudgeFilled(const CallLayout& layout, const std::vector<BYTE> (&before)[2],
                    const std::vector<BYTE> (&after)[2], const char* request);

// mapping-made: the mapping's size as this program sees it, against the size asked for.
// exact: the size the system reports for the section (NtQuerySection; Wine rounds it to
// pages); else a view's page-rounded size.
Outcome JudgeMappingSize(const std::string& name, unsigned long long asked, unsigned long long seen, bool exact);

// caller-rights: the call made with a standard user's token, naming a mapping that token may
// not open.
Outcome JudgeCallerRights(const ReplyShape& reply, const char* request, const std::vector<BYTE>& before,
                          const std::vector<BYTE>& after);

// pipe-access: whether AccessCheck grants a standard user's token the client's access
// (clientAccess) on the pipe's descriptor, and the rights it grants that token at most.
Outcome JudgePipeAccess(bool clientGranted, DWORD clientAccess, DWORD granted, const std::string& grantees);

// Bytes as "06 01 36 00 ...", at most shown of them, with the count when some are left out.
std::string HexBytes(const BYTE* bytes, size_t count, size_t shown = 24);

// A status with what it means to the client: "0x0000 (carried out)", "0x8002 (kept for the
// client: no whole reply read)", "0x0E02 (the service's own failure value)".
std::string StatusText(WORD status);

// A reply the run saw, for refusals.
struct SeenReply {
    WORD code = 0;
    WORD status = 0;
    std::string sent;   // the request's bytes, shortened
};
Outcome JudgeRefusals(const std::vector<SeenReply>& replies);

// registration: what the service control manager and the Parameters key hold.
struct RegistrationSeen {
    bool registered = false;   // the service control manager knows "TarnwickService"
    DWORD state = 0;           // its current state
    bool key = false;          // the Parameters key opens
    bool version = false;      // "Version" is there
    DWORD versionType = 0;
    DWORD versionSize = 0;
    DWORD versionValue = 0;    // when it is a REG_DWORD
    bool installPath = false;  // "InstallPath" is there, a text that is not empty
    DWORD installPathType = 0;
};
Outcome JudgeRegistration(const RegistrationSeen& seen);

// mapping-filled: the results of two calls with the same input, which must be the same: a
// service that answers with an earlier request's result, or one it kept, shows here.
Outcome JudgeSameResult(const std::vector<BYTE>& first, const std::vector<BYTE>& second, const char* request,
                        const std::string& input);

// fresh-connections: the server's handle count before and after the connections, and how many
// it may grow by (threads and caches the server makes as it goes).
Outcome JudgeHandleGrowth(ULONG before, ULONG after, ULONG slack, int connections);

// server-identity: the processes that served this program's connections, against the
// registered service's process (0 when it is not running).
Outcome JudgeServerIdentity(const std::vector<DWORD>& servers, DWORD servicePid, DWORD serviceState);

}  // namespace tarnwick::check
