// pipe_bench [calls per round] [rounds] [load calls per thread]
// Round-trip time of the service client's calls against the stand-in service, each beside a
// baseline that makes the same exchange with bare platform calls, interleaved in the same run;
// then a load run of sixteen threads. The default pipe, where the client also asks who serves
// it, is measured apart: served by a second stand-in, or by the installed service when one
// named "TarnwickService" runs (then the stand-in stays off that name). Exit code 1 only when a call went unanswered or a handle
// was left open; the figures are printed, never judged.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "service_client.h"
#include "stand_in_service.h"

namespace {

constexpr char kUsage[] =
    "usage: pipe_bench [calls per round (2000)] [rounds (7)] [load calls per thread (1000)]\n"
    "Round trips of the service client against the stand-in service, each beside the same exchange\n"
    "made with bare platform calls, then a load run of 16 threads. Figures on stdout, a line per\n"
    "series done on stderr; exit code 1 when a call went unanswered or a handle was left open.\n";

using tarnwick::bench::Median;
using tarnwick::bench::NowUs;
using tarnwick::bench::PipeAndMappingHandles;

using tarnwick::test::StandInOptions;
using tarnwick::test::StandInService;

constexpr DWORD kConnectFlags = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr int kLoadThreads = 16;

// 63 characters and the NUL: 64 bytes of text on the pipe.
constexpr char kText64[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde";
static_assert(sizeof(kText64) == 64, "64 bytes with the NUL");

char g_pipe[128];
constexpr char kDefaultPipe[] = "\\\\.\\pipe\\TarnwickPipe";

// Waits until reply bytes are there, at most boundMs in all: the bounded-wait design that was
// considered for the client, measured here beside the rest. Between looks it sleeps 0, 1, 2,
// 4 .. 64 ms; with yieldFirst it only yields (Sleep(0)) for the first kYieldMs.
constexpr double kYieldUs = 2000;

bool PollForReply(HANDLE pipe, DWORD boundMs, bool yieldFirst)
{
    const DWORD start = GetTickCount();
    const double startUs = NowUs();
    DWORD pause = 0;
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0)
            return true;   // the read reports a broken pipe, or takes what is there
        if (GetTickCount() - start >= boundMs)
            return false;
        Sleep(pause);
        if (!yieldFirst || NowUs() - startUs >= kYieldUs)
            pause = pause == 0 ? 1 : std::min<DWORD>(pause * 2, 64);
    }
}

// The exchange with nothing but platform calls: wait, open, one write per part, one read.
enum class Wait { Read, Poll, YieldThenPoll };

bool BareExchange(WORD code, const char* text, Wait wait, const char* pipeName = g_pipe)
{
    if (!WaitNamedPipeA(pipeName, 10000))
        return false;
    HANDLE pipe = CreateFileA(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              kConnectFlags, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    const DWORD textLength = text ? static_cast<DWORD>(strlen(text) + 1) : 0;
    BYTE header[6] = {static_cast<BYTE>(code), static_cast<BYTE>(code >> 8)};
    const DWORD length = text ? 4 + textLength : 0;
    memcpy(header + 2, &length, 4);
    DWORD n = 0;
    bool ok = WriteFile(pipe, header, 6, &n, nullptr) && n == 6;
    if (ok && text)
        ok = WriteFile(pipe, &textLength, 4, &n, nullptr) && n == 4 &&
             WriteFile(pipe, text, textLength, &n, nullptr) && n == textLength;
    BYTE reply[14];
    if (ok && wait != Wait::Read)
        ok = PollForReply(pipe, 30000, wait == Wait::YieldThenPoll);
    ok = ok && ReadFile(pipe, reply, 14, &n, nullptr) && n == 14 && reply[0] == 0 && reply[1] == 0;
    CloseHandle(pipe);
    return ok;
}

bool Library0000()
{
    ServiceReply reply;
    return CallService0000(g_pipe, &reply) == 1 && reply.status == 0;
}
bool LibraryDefault0000()
{
    ServiceReply reply;
    return CallService0000(nullptr, &reply) == 1 && reply.status == 0;
}
bool Library0103()
{
    ServiceReply reply;
    return CallService0103(g_pipe, kText64, &reply) == 1 && reply.status == 0;
}

bool InstalledServiceRuns()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, "TarnwickService", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status = {};
    const bool runs = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return runs;
}

struct Variant {
    const char* name;
    std::function<bool()> call;
    std::vector<double> perCallUs;   // one figure per round
    long failures = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    int calls = 2000;
    int rounds = 7;
    int loadCalls = 1000;
    const int read = tarnwick::bench::ReadCounts(argc, argv, kUsage, {&calls, &rounds, &loadCalls});
    if (read >= 0)
        return read;
    snprintf(g_pipe, sizeof(g_pipe), "\\\\.\\pipe\\tarnwick-bench-%lu", GetCurrentProcessId());

    StandInOptions options;
    options.pipeName = g_pipe;
    options.listeners = kLoadThreads;
    StandInService service(std::move(options));
    if (!service.Start()) {
        fprintf(stderr, "cannot create %s\n", g_pipe);
        return 1;
    }

    const bool installed = InstalledServiceRuns();
    StandInOptions onDefault;
    onDefault.pipeName = kDefaultPipe;
    StandInService defaultService(std::move(onDefault));
    if (!installed && !defaultService.Start()) {
        fprintf(stderr, "cannot create %s\n", kDefaultPipe);
        return 1;
    }

    Variant variants[] = {
        {"0000 bare", [] { return BareExchange(0x0000, nullptr, Wait::Read); }, {}},
        {"0000 library", Library0000, {}},
        {"0000 bare + poll", [] { return BareExchange(0x0000, nullptr, Wait::Poll); }, {}},
        {"0000 bare + yield", [] { return BareExchange(0x0000, nullptr, Wait::YieldThenPoll); }, {}},
        {"0103 bare", [] { return BareExchange(0x0103, kText64, Wait::Read); }, {}},
        {"0103 library", Library0103, {}},
        {"0103 bare + poll", [] { return BareExchange(0x0103, kText64, Wait::Poll); }, {}},
        {"0103 bare + yield", [] { return BareExchange(0x0103, kText64, Wait::YieldThenPoll); }, {}},
        {"0000 default bare", [] { return BareExchange(0x0000, nullptr, Wait::Read, kDefaultPipe); }, {}},
        {"0000 default lib", LibraryDefault0000, {}},
    };
    // Each group starts with its bare baseline.
    const int kGroupStarts[] = {0, 4, 8, 10};
    for (Variant& v : variants)   // warm-up
        for (int i = 0; i < 50; ++i)
            v.call();
    // Interleaved in blocks of a few calls, so that drift of the machine (other programs run
    // beside the bench) hits every variant alike; one figure per variant and round.
    constexpr int kVariants = sizeof(variants) / sizeof(variants[0]);
    constexpr int kBlock = 25;
    // A round takes long (minutes in all under Wine): each says when it is done.
    fprintf(stderr, "pipe_bench: %d series of %d calls of each of %d variants, then the load run\n", rounds, calls,
            kVariants);
    const double roundsStart = NowUs();
    for (int r = 0; r < rounds; ++r) {
        double spentUs[kVariants] = {};
        for (int done = 0; done < calls; done += kBlock) {
            const int n = std::min(kBlock, calls - done);
            for (int k = 0; k < kVariants; ++k) {
                const int which = (k + done / kBlock) % kVariants;   // the order rotates too
                Variant& v = variants[which];
                const double start = NowUs();
                for (int i = 0; i < n; ++i)
                    if (!v.call())
                        ++v.failures;
                spentUs[which] += NowUs() - start;
            }
        }
        for (int k = 0; k < kVariants; ++k)
            variants[k].perCallUs.push_back(spentUs[k] / calls);
        tarnwick::bench::Progress("series", r + 1, rounds, roundsStart);
    }

    int status = 0;
    printf("round trip, median of %d rounds of %d calls (us per call); default pipe served by %s\n", rounds,
           calls, installed ? "the installed service" : "a stand-in");
    static_assert(sizeof(kGroupStarts) / sizeof(kGroupStarts[0]) == 4 && kVariants == 10, "three groups");
    for (int g = 0; g + 1 < 4; ++g) {
        const int base = kGroupStarts[g];
        const double bare = Median(variants[base].perCallUs);
        const double bareBest = *std::min_element(variants[base].perCallUs.begin(), variants[base].perCallUs.end());
        for (int k = base; k < kGroupStarts[g + 1]; ++k) {
            Variant& v = variants[k];
            const double us = Median(v.perCallUs);
            const double best = *std::min_element(v.perCallUs.begin(), v.perCallUs.end());
            printf("  %-18s median %7.1f us  x%.3f of bare   best round %7.1f us  x%.3f   failures %ld\n",
                   v.name, us, us / bare, best, best / bareBest, v.failures);
            if (v.failures)
                status = 1;
        }
    }

    // Load: sixteen callers at once, alternating the two calls. A short run first: the
    // platform makes some objects once, on the first contention (critical sections' semaphores).
    const auto load = [](int perThread) {
        std::vector<long> answered(kLoadThreads, 0);
        std::vector<std::thread> callers;
        for (int t = 0; t < kLoadThreads; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < perThread && (i % 2 ? Library0103() : Library0000()); ++i)
                    ++answered[t];   // up to the first failure: later calls would wait it out
            });
        for (auto& c : callers)
            c.join();
        long total = 0;
        for (long a : answered)
            total += a;
        return total;
    };
    fprintf(stderr, "pipe_bench: the load run, %d threads x %d calls\n", kLoadThreads, loadCalls);
    fflush(stdout);
    const long warmUp = load(20);
    service.WaitForEnded(service.ConnectionCount(), 30000);
    const size_t before = PipeAndMappingHandles();
    const double start = NowUs();
    const long total = load(loadCalls);
    const double seconds = (NowUs() - start) / 1e6;
    const long expected = static_cast<long>(kLoadThreads) * loadCalls;
    service.WaitForEnded(service.ConnectionCount(), 30000);
    const size_t after = PipeAndMappingHandles();
    printf("load: %d threads x %d calls: %ld of %ld answered in %.2f s (%.0f calls/s); "
           "pipe and mapping handles %lu before, %lu after\n",
           kLoadThreads, loadCalls, total, expected, seconds, total / seconds,
           static_cast<unsigned long>(before), static_cast<unsigned long>(after));
    if (warmUp != kLoadThreads * 20 || total != expected || after != before)
        status = 1;
    service.Stop();
    defaultService.Stop();
    return status;
}
