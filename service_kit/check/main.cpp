// tarnwick-check [--pipe \\.\pipe\NAME] [--exchange 0107|0207|0002 --text TEXT [--input HEX]
//                [--output-length N]]
// tarnwick-check --help
// Tells whether a running Tarnwick Service does what the Tarnwick client relies on: one line
// per check, PASS, FAIL or SKIP, its id and what it saw. Without --exchange it sends only the
// mapping set-up (0x0106 and 0x0100), which changes nothing in the service; --exchange sends
// that call, whose effect is the service's own.
// Exit code 0 when nothing failed, 1 when a check failed, 3 when no service answers, 2 on a
// usage error.
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "check_list.h"
#include "checks.h"

namespace {

using namespace tarnwick::check;

// The arguments as the user typed them, in the ANSI code page that every call of the client
// takes. The C runtime's argv would already hold best-fit substitutes ("???" for a Japanese
// text on a Western system), so they are taken from the wide command line and refused when
// the code page cannot hold them exactly.
bool AnsiArguments(std::vector<std::string>* arguments, std::string* problem)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) {
        *problem = "the command line could not be read";
        return false;
    }
    const UINT codePage = GetACP();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        std::string converted;
        if (!ToCodePage(wide[i], codePage, &converted)) {
            // Named by the option it belongs to, as far as that one converts.
            std::string option = i > 1 ? arguments->back() : std::string();
            if (option.compare(0, 2, "--") != 0)
                option = "argument " + std::to_string(i);
            else
                option = "the value of " + option;
            char text[200];
            snprintf(text, sizeof(text),
                     "%s holds characters that the ANSI code page (%u) cannot hold: it would be sent changed",
                     option.c_str(), codePage);
            *problem = text;
            ok = false;
        }
        arguments->push_back(converted);
    }
    LocalFree(wide);
    return ok;
}

}  // namespace

int main()
{
    std::vector<std::string> arguments;
    std::string problem;
    CheckOptions options;
    bool parsed = AnsiArguments(&arguments, &problem);
    if (parsed) {
        std::vector<const char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        parsed = ParseCheckOptions(static_cast<int>(argv.size()), argv.data(), &options, &problem);
    }
    if (!parsed) {
        fprintf(stderr, "tarnwick-check: %s\n%s(tarnwick-check --help lists the checks and the exit codes)\n",
                problem.c_str(), kUsage);
        return kExitUsage;
    }
    if (options.help) {
        fputs(HelpText().c_str(), stdout);
        return kExitPassed;
    }
    return RunChecks(options);
}
