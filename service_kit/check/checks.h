// tarnwick-check's checks of a running service: each duty the Tarnwick client relies on, one
// line per check on standard output.
#pragma once

#include "check_options.h"

namespace tarnwick::check {

enum ExitCode {
    kExitPassed = 0,      // nothing failed
    kExitFailed = 1,      // a check failed
    kExitUsage = 2,
    kExitNoService = 3,   // no pipe of that name: no service answers
};

// Runs every check in order and returns the exit code.
int RunChecks(const CheckOptions& options);

}  // namespace tarnwick::check
