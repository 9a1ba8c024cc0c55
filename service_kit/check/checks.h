// tarnwick-check's checks of a running service: each duty the Tarnwick client relies on, one
// line per check on standard output (check_list.h lists them).
#pragma once

#include "check_options.h"

namespace tarnwick::check {

// Runs every check in order, prints every check's line, and returns the exit code
// (check_list.h). The run ends within three minutes whatever the service does.
int RunChecks(const CheckOptions& options);

}  // namespace tarnwick::check
