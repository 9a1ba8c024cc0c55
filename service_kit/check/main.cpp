// tarnwick-check [--pipe NAME] [--exchange 0107|0207|0002 --text TEXT [--input HEX]
//                [--output-length N]]
// Tells whether a running Tarnwick Service does what the Tarnwick client relies on: one line
// per check, PASS, FAIL or SKIP, its id and what it saw. Without --exchange it sends only the
// mapping set-up (0x0106 and 0x0100), which changes nothing in the service; --exchange sends
// that call, whose effect is the service's own.
// Exit code 0 when nothing failed, 1 when a check failed, 3 when no service answers, 2 on a
// usage error.
#include <stdio.h>

#include "checks.h"

int main(int argc, char** argv)
{
    using namespace tarnwick::check;
    CheckOptions options;
    std::string problem;
    if (!ParseCheckOptions(argc, argv, &options, &problem)) {
        fprintf(stderr, "tarnwick-check: %s\n%s", problem.c_str(), kUsage);
        return kExitUsage;
    }
    return RunChecks(options);
}
