// The checks tarnwick-check runs, in the order it prints them, each with the duty of the
// service it looks at, and the program's exit codes: one list for the runner, --help and the
// tests.
#pragma once

#include <stddef.h>
#include <string.h>

namespace tarnwick::check {

enum ExitCode {
    kExitPassed = 0,      // nothing failed
    kExitFailed = 1,      // a check failed
    kExitUsage = 2,       // a usage error: nothing was sent
    kExitNoService = 3,   // no pipe of that name: no service answers
};

struct CheckInfo {
    const char* id;
    const char* duty;
};

inline constexpr CheckInfo kChecks[] = {
    {"serve", "an instance of the pipe is free within 10 s"},
    {"server-identity", "the pipe is served by the process of the registered service \"TarnwickService\""},
    {"pipe-access", "a standard user's token may use the pipe but not create instances of it"},
    {"second-instance", "while one connection is held idle, a request on a second one is answered"},
    {"framing", "a request written in single bytes gets the answer it gets in one write"},
    {"one-reply", "each reply is 14 bytes in one read, with nothing after it"},
    {"further-request", "a second request on the same connection is answered"},
    {"mapping-made", "Request0106 makes a new mapping of the asked size that opens for reading and writing"},
    {"mapping-kept", "the mapping still exists when Request0100 goes out"},
    {"mapping-filled", "the call's result is written whole over what was in the mapping (--exchange)"},
    {"mapping-released", "once Request0100 and the call are answered, the service holds no handle of the mapping"},
    {"caller-rights", "a call naming a mapping the caller may not open is refused (--exchange)"},
};
inline constexpr size_t kCheckCount = sizeof(kChecks) / sizeof(kChecks[0]);

// The position of id in kChecks, or kCheckCount.
inline size_t CheckIndex(const char* id)
{
    for (size_t i = 0; i < kCheckCount; ++i) {
        if (strcmp(kChecks[i].id, id) == 0)
            return i;
    }
    return kCheckCount;
}

}  // namespace tarnwick::check
