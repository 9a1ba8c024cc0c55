// The checks tarnwick-check runs, in the order it prints them: each with its id, the duty of
// the service it judges, the function that judges it, the checks it builds on, and when it
// runs; and the program's exit codes. One table for the runner, --help, the guide and the tests.
#pragma once

#include <stddef.h>
#include <string.h>

#include "judgements.h"
#include "protocol.h"

namespace tarnwick::check {

enum ExitCode {
    kExitPassed = 0,      // nothing failed
    kExitFailed = 1,      // a check failed
    kExitUsage = 2,       // a usage error: nothing was sent
    kExitNoService = 3,   // no pipe of that name: no service answers
};

// The checks' positions in kChecks.
enum CheckId : unsigned {
    kServe,
    kServerIdentity,
    kRegistration,
    kPipeAccess,
    kSecondInstance,
    kFraming,
    kOneReply,
    kFurtherRequest,
    kUnknownCode,
    kOversizedHeader,
    kForeignNames,
    kMappingMade,
    kMappingAccess,
    kMappingKept,
    kMappingFilled,
    kMappingReleased,
    kCallerRights,
    kRequestTypes,
    kLargestPayload,
    kConcurrentCalls,
    kFreshConnections,
    kRefusals,
    kCheckCount
};

constexpr unsigned On(CheckId id) { return 1u << id; }

// When a check runs. kEveryRun: it sends nothing a service acts on beyond the set-up and
// release of a mapping. kCall: it sends a mapped call, with --exchange or --all. kAllOnly: it
// sends requests whose effect is the service's own, with --all.
enum class Scope { kEveryRun, kCall, kAllOnly };

struct Context;   // what the checks of one run share (checks.cpp)
using CheckFunction = Outcome (*)(Context&);

struct CheckInfo {
    CheckId id;
    const char* name;
    const char* duty;
    CheckFunction run;
    unsigned buildsOn;   // On(...) of the checks whose results it uses: when one hung, it is not run
    Scope scope;
    bool mapping;        // it has the service make mappings
};

Outcome CheckServe(Context&);
Outcome CheckServerIdentity(Context&);
Outcome CheckRegistration(Context&);
Outcome CheckPipeAccess(Context&);
Outcome CheckSecondInstance(Context&);
Outcome CheckFraming(Context&);
Outcome CheckOneReply(Context&);
Outcome CheckFurtherRequest(Context&);
Outcome CheckUnknownCode(Context&);
Outcome CheckOversizedHeader(Context&);
Outcome CheckForeignNames(Context&);
Outcome CheckMappingMade(Context&);
Outcome CheckMappingAccess(Context&);
Outcome CheckMappingKept(Context&);
Outcome CheckMappingFilled(Context&);
Outcome CheckMappingReleased(Context&);
Outcome CheckCallerRights(Context&);
Outcome CheckRequestTypes(Context&);
Outcome CheckLargestPayload(Context&);
Outcome CheckConcurrentCalls(Context&);
Outcome CheckFreshConnections(Context&);
Outcome CheckRefusals(Context&);

// What a caller opens the pipe with, and the rights no standard user may hold on it.
inline constexpr unsigned long kClientPipeAccess = tarnwick::protocol::kClientPipeAccess;
inline constexpr unsigned long kForbiddenPipeRights = FILE_CREATE_PIPE_INSTANCE | WRITE_DAC | WRITE_OWNER | DELETE;
// The smallest payload every service takes: the client's longest texts and buffers up to it.
inline constexpr unsigned long kMinimalPayload = 65536;
inline constexpr int kConcurrentCallCount = 200;
inline constexpr int kFreshConnectionCount = 1000;

inline constexpr unsigned kAfterServe = On(kServe);
inline constexpr CheckInfo kChecks[] = {
    {kServe, "serve", "an instance of the pipe is free within 10 s", &CheckServe, 0, Scope::kEveryRun, false},
    {kServerIdentity, "server-identity",
     "the pipe is served by the process of the registered service \"TarnwickService\"", &CheckServerIdentity,
     kAfterServe, Scope::kEveryRun, false},
    {kRegistration, "registration",
     "\"TarnwickService\" is registered and running, its Parameters key holds Version (REG_DWORD, at least "
     "0x00011E00) and InstallPath", &CheckRegistration, 0, Scope::kEveryRun, false},
    {kPipeAccess, "pipe-access",
     "a standard user's token is granted the client's access to the pipe, and no instance creation, WRITE_DAC, "
     "WRITE_OWNER or DELETE", &CheckPipeAccess, kAfterServe, Scope::kEveryRun, false},
    {kSecondInstance, "second-instance", "while one connection is held idle, a request on a second one is answered",
     &CheckSecondInstance, kAfterServe, Scope::kEveryRun, true},
    {kFraming, "framing", "a request written in single bytes gets the answer it gets in one write", &CheckFraming,
     kAfterServe, Scope::kEveryRun, true},
    {kOneReply, "one-reply", "each reply is 14 bytes in one read, with nothing after it", &CheckOneReply,
     kAfterServe, Scope::kEveryRun, true},
    {kFurtherRequest, "further-request", "a second request on the same connection is answered",
     &CheckFurtherRequest, On(kOneReply), Scope::kEveryRun, false},
    {kUnknownCode, "unknown-code",
     "a request of an unknown code gets the service's own refusal, and the service serves on", &CheckUnknownCode,
     kAfterServe, Scope::kEveryRun, false},
    {kOversizedHeader, "oversized-header",
     "a header announcing more than any request carries ends the connection, without the service growing",
     &CheckOversizedHeader, kAfterServe, Scope::kEveryRun, false},
    {kForeignNames, "foreign-names",
     "Request0106 for a name not the caller's (another vendor's Global\\ name, Local\\, another process's thread "
     "id) is refused and nothing is made", &CheckForeignNames, kAfterServe, Scope::kEveryRun, false},
    {kMappingMade, "mapping-made", "Request0106 makes a new mapping of the asked size that opens for reading and writing",
     &CheckMappingMade, kAfterServe | On(kSecondInstance), Scope::kEveryRun, true},
    {kMappingAccess, "mapping-access",
     "the mapping made for this caller grants no one but the caller, LocalSystem and Administrators",
     &CheckMappingAccess, On(kMappingMade), Scope::kEveryRun, true},
    {kMappingKept, "mapping-kept", "the mapping still exists when Request0100 goes out", &CheckMappingKept,
     On(kMappingMade) | On(kFurtherRequest), Scope::kEveryRun, true},
    {kMappingFilled, "mapping-filled",
     "each call's result is written whole over what was in the mapping and is that call's own: the same input "
     "twice gets the same result (--exchange, --all)", &CheckMappingFilled, On(kMappingKept), Scope::kCall, true},
    {kMappingReleased, "mapping-released",
     "once Request0100 and the call are answered, the service holds no handle of the mapping", &CheckMappingReleased,
     On(kMappingKept), Scope::kEveryRun, true},
    {kCallerRights, "caller-rights", "a call naming a mapping the caller may not open is refused (--exchange, --all)",
     &CheckCallerRights, kAfterServe, Scope::kCall, false},
    {kRequestTypes, "request-types", "each of the fifteen request types as the client sends it is answered (--all)",
     &CheckRequestTypes, kAfterServe, Scope::kAllOnly, true},
    {kLargestPayload, "largest-payload",
     "a request of 65536 payload bytes gets the answer a short one of its type gets (--all)", &CheckLargestPayload,
     kAfterServe, Scope::kAllOnly, false},
    {kConcurrentCalls, "concurrent-calls", "200 mapped calls at once all succeed within 30 s (--all)",
     &CheckConcurrentCalls, kAfterServe | On(kSecondInstance), Scope::kAllOnly, true},
    {kFreshConnections, "fresh-connections",
     "1000 mapping set-ups on fresh connections leave the service serving, with no growth in its handles",
     &CheckFreshConnections, kAfterServe, Scope::kEveryRun, true},
    {kRefusals, "refusals",
     "no reply of the run carries 0x8001 or 0x8002, the values the client keeps for itself", &CheckRefusals,
     kAfterServe, Scope::kEveryRun, false},
};
static_assert(sizeof(kChecks) / sizeof(kChecks[0]) == kCheckCount, "a row for every check");

constexpr bool InOrder()
{
    for (unsigned i = 0; i < kCheckCount; ++i) {
        if (kChecks[i].id != i || (kChecks[i].buildsOn >> i) != 0)
            return false;   // out of place, or building on itself or a later check
    }
    return true;
}
static_assert(InOrder(), "each row at its id, building on earlier checks only");

// The position of the check named name in kChecks, or kCheckCount.
inline size_t CheckIndex(const char* name)
{
    for (size_t i = 0; i < kCheckCount; ++i) {
        if (strcmp(kChecks[i].name, name) == 0)
            return i;
    }
    return kCheckCount;
}

}  // namespace tarnwick::check
