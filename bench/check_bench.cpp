// check_bench [rounds] [another tarnwick-check.exe]
// tarnwick-check's run time against the sample service, installed for the run under the
// service control manager as "TarnwickService" with its registration: without a call, with
// each kind of call and with --all (the goal: under 10 s), beside `tarnwick-check --help` (the
// program's start and end alone) in the same rounds. The
// checker built beside this program runs; another one named (an older build) runs beside it,
// interleaved in the same rounds, to compare. Exit code 1 when the service could not be
// installed or a run did not pass, 2 for arguments it does not take; the figures are printed,
// never judged.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "child_process.h"
#include "protocol.h"
#include "sup_test_support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueService;
using tarnwick::bench::Median;
using tarnwick::bench::NowUs;
using tarnwick::test::WaitForState;

constexpr char kUsage[] =
    "usage: check_bench [rounds (5)] [another tarnwick-check.exe]\n"
    "tarnwick-check's run time against the sample service, installed for the run, beside its start\n"
    "and end alone (--help); another checker named (an older build) runs beside the one built here,\n"
    "in the same rounds. Exit code 1 when the service could not be installed or a run did not pass.\n";

struct Variant {
    const char* name;
    const char* arguments;
    std::vector<double> ms;
    int failures = 0;
};

// One checker and its runs of each kind.
struct Checker {
    std::string path;
    std::vector<Variant> variants;
};

// One run of the checker to its end; its exit code, or 0xFFFFFFFF past four minutes.
DWORD RunCheck(const std::string& check, const char* arguments)
{
    tarnwick::test::ChildProcess child;
    tarnwick::test::ChildOptions options;
    options.captureOutput = true;
    if (!child.Start(check, "\"" + check + "\" " + arguments, options))
        return 0xFFFFFFFF;
    child.ReadAll();
    return child.EndsWithin(240000) ? child.exitCode() : 0xFFFFFFFF;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    int next = 1;
    if (tarnwick::AnswerHelp(argc, argv, kUsage))
        return 0;
    if (next < argc && tarnwick::bench::CountOf(argv[next]) > 0)
        rounds = tarnwick::bench::CountOf(argv[next++]);
    const std::string folder = tarnwick::test::ThisFolder() + "\\..\\service_kit\\";
    std::vector<std::string> checks = {folder + "tarnwick-check.exe"};
    if (next < argc) {
        const DWORD attributes = GetFileAttributesA(argv[next]);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            fprintf(stderr, "neither a count of rounds nor a program: %s\n%s", argv[next], kUsage);
            return 2;
        }
        checks.push_back(argv[next++]);
    }
    if (next < argc) {
        fprintf(stderr, "one argument too many: %s\n%s", argv[next], kUsage);
        return 2;
    }
    const std::string image = "\"" + folder + "TarnwickService.exe\"";

    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueService service(manager ? CreateServiceA(manager.get(), tarnwick::protocol::kServiceName,
                                                   "Tarnwick Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                                   SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, image.c_str(), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr)
                                  : nullptr);
    if (!service) {
        fprintf(stderr, "cannot install %s (error %lu; is one installed already?)\n",
                tarnwick::protocol::kServiceName, GetLastError());
        return 1;
    }
    int result = 0;
    if (!StartServiceA(service.get(), 0, nullptr) || !WaitForState(service.get(), SERVICE_RUNNING)) {
        fprintf(stderr, "the sample service did not start (error %lu)\n", GetLastError());
        result = 1;
    }

    std::vector<Checker> checkers;
    for (const std::string& path : checks)
        checkers.push_back({path,
                            {
                                {"--help (start and end only)", "--help", {}},
                                {"no call", "", {}},
                                {"--exchange 0107", "--exchange 0107 --text bench", {}},
                                {"--exchange 0002", "--exchange 0002 --text bench --input 00ff10 --output-length 64", {}},
                                {"--all", "--all", {}},
                            }});
    // The registration the launcher reads, which the checker judges.
    HKEY key = nullptr;
    const DWORD version = tarnwick::protocol::kRequiredVersion;
    const char installPath[] = "C:\\Program Files\\Tarnwick";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, tarnwick::protocol::kServiceParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, tarnwick::protocol::kVersionValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                       sizeof(version));
        RegSetValueExA(key, tarnwick::protocol::kInstallPathValue, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(installPath), sizeof(installPath));
        RegCloseKey(key);
    }
    const double start = NowUs();
    for (int round = 0; result == 0 && round < rounds; ++round) {
        // Interleaved, so that a slow moment weighs on every variant of every checker.
        for (Checker& checker : checkers) {
            for (Variant& v : checker.variants) {
                const double runStart = NowUs();
                const DWORD code = RunCheck(checker.path, v.arguments);
                v.ms.push_back((NowUs() - runStart) / 1000);
                if (code != 0)
                    ++v.failures;
            }
        }
        tarnwick::bench::Progress("round", round + 1, rounds, start);
    }
    if (result == 0) {
        printf("tarnwick-check against the sample service, median of %d rounds (ms per run)\n", rounds);
        for (Checker& checker : checkers) {
            printf("%s\n", checker.path.c_str());
            const double baseline = Median(checker.variants[0].ms);
            for (Variant& v : checker.variants) {
                const double m = Median(v.ms);
                printf("  %-28s %8.0f ms  (%+.0f ms beside --help; runs not passing: %d)\n", v.name, m, m - baseline,
                       v.failures);
                if (v.failures)
                    result = 1;
            }
        }
    }

    tarnwick::test::StopAndDeleteService(service.get());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, tarnwick::protocol::kServiceParametersKey);
    return result;
}
