// shared_memory_bench [1 MiB calls per round] [rounds] [64-byte calls per round]
// CallServiceMapped0002 with 1 MiB in and 1 MiB out, and with 64 bytes each, against the
// stand-in service on the default pipe; each beside a baseline that makes the same pipe
// exchanges and the same copies with bare platform calls and memcpy, interleaved in the same
// run. Exit code 1 only when an exchange failed or gave the wrong output, or a handle was left
// open; the figures are printed, never judged.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "bench_support.h"
#include "service_client.h"
#include "stand_in_mapping.h"
#include "stand_in_service.h"

namespace {

using tarnwick::bench::Median;
using tarnwick::bench::NowUs;
using tarnwick::bench::PipeAndMappingHandles;

using tarnwick::test::StandInBufferOutput;
using tarnwick::test::StandInMapping;
using tarnwick::test::StandInMappingOptions;
using tarnwick::test::StandInOptions;
using tarnwick::test::StandInService;

constexpr char kPipe[] = "\\\\.\\pipe\\TarnwickPipe";
constexpr DWORD kConnectFlags = FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
constexpr char kText[] = "bench";
constexpr DWORD kValue = 0x5EED;
constexpr DWORD kMiB = 1u << 20;

// INVALID_HANDLE_VALUE stands for both failures, no free instance within ten seconds and a refused
// open. Otherwise the caller owns the handle and closes it.
HANDLE Connect()
{
    if (!WaitNamedPipeA(kPipe, 10000))
        return INVALID_HANDLE_VALUE;
    return CreateFileA(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kConnectFlags, nullptr);
}

// An empty part succeeds without a platform call, so Request can pass nullptr and 0 for parts it
// does not have. A short write counts as a failure.
bool Write(HANDLE pipe, const void* bytes, DWORD count)
{
    DWORD n = 0;
    return count == 0 || (WriteFile(pipe, bytes, count, &n, nullptr) && n == count);
}

// Sends one request and waits for its answer: a 6-byte header (code, then the length of all that
// follows), each non-empty part in a write of its own, then a 14-byte reply whose first two bytes
// must be zero. Code 0x0106 goes out as 06 01.
bool Request(HANDLE pipe, WORD code, const void* fixed, DWORD fixedSize, const void* part1, DWORD size1,
             const void* part2, DWORD size2)
{
    BYTE header[6] = {static_cast<BYTE>(code), static_cast<BYTE>(code >> 8)};
    const DWORD length = fixedSize + size1 + size2;
    // The length sits at offset 2, not aligned for a DWORD, hence the copy. The set-up request
    // below gives 12 + 42 = 54.
    memcpy(header + 2, &length, 4);
    BYTE reply[14];
    DWORD n = 0;
    return Write(pipe, header, 6) && Write(pipe, fixed, fixedSize) && Write(pipe, part1, size1) &&
           Write(pipe, part2, size2) && ReadFile(pipe, reply, 14, &n, nullptr) && n == 14 &&
           reply[0] == 0 && reply[1] == 0;
}

// The whole exchange with nothing but platform calls: the same writes, reads and copies.
bool BareExchange(const BYTE* input, DWORD inputLength, BYTE* output, DWORD outputLength)
{
    // This connection opens first but stays idle until the mapping is ready; the set-up runs over
    // a second one, so the server must hold two connections at once.
    HANDLE a = Connect();
    if (a == INVALID_HANDLE_VALUE)
        return false;
    char name[64];
    // Both numbers are padded to eight hex digits, so the name has 7 + 16 + 18 = 41 characters and
    // fits the buffer.
    snprintf(name, sizeof(name), "Global\\%.8lX%.8lX-LIBTARNWICK_SHARE", GetCurrentThreadId(),
             static_cast<unsigned long>(static_cast<DWORD>(time(nullptr))));
    const DWORD nameLength = static_cast<DWORD>(strlen(name));
    // Input and output share one mapping, output right behind input: 64 bytes each way need 128.
    // The 8 keeps the size above zero when both are empty.
    const DWORD size = inputLength + outputLength ? inputLength + outputLength : 8;

    HANDLE mapping = nullptr;
    HANDLE b = Connect();
    bool ok = b != INVALID_HANDLE_VALUE;
    if (ok) {
        const DWORD setUp[3] = {0, size, nameLength + 1};
        // The name's length includes the NUL here (42), while request 0x0002 sends the name
        // without it (41).
        ok = Request(b, 0x0106, setUp, sizeof(setUp), name, nameLength + 1, nullptr, 0);
        // Opening finds only an existing object, so it has to follow the reply to 0x0106. From
        // here on this handle keeps the mapping alive, whoever else closes theirs.
        if (ok)
            mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        // Request comes before the test of mapping, so 0x0100 is sent even when the open failed;
        // the exchange then still counts as failed.
        ok = ok && Request(b, 0x0100, nullptr, 0, nullptr, 0, nullptr, 0) && mapping;
        CloseHandle(b);
    }
    BYTE* view = ok ? static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (view) {
        memset(view, 0, size);
        memcpy(view, input, inputLength);
        // For the 64-byte variant: 0x5EED, 0, 128, 41, 6, 0, 64, 64, 64.
        const DWORD fixed[9] = {kValue, 0, size, nameLength, sizeof(kText), 0, inputLength, inputLength, outputLength};
        ok = Request(a, 0x0002, fixed, sizeof(fixed), name, nameLength, kText, sizeof(kText));
        // The output is read only after a good reply, and before the view goes away.
        if (ok)
            memcpy(output, view + inputLength, outputLength);
        UnmapViewOfFile(view);
    } else {
        ok = false;
    }
    CloseHandle(a);
    if (mapping)
        CloseHandle(mapping);
    return ok;
}

struct Variant {
    const char* name;
    DWORD bytes;   // in, and again out
    bool library;
    int calls;
    std::vector<double> perCallUs;
    long failures = 0;
};

constexpr char kUsage[] =
    "usage: shared_memory_bench [1 MiB calls per round (200)] [rounds (7)] [64-byte calls per round (1000)]\n"
    "CallServiceMapped0002 against the stand-in service, each size beside the same exchange made with\n"
    "bare platform calls and memcpy. Figures on stdout, a line per series done on stderr; exit code 1\n"
    "when an exchange failed or gave the wrong output, or a handle was left open.\n";

}  // namespace

int main(int argc, char** argv)
{
    int bigCalls = 200;
    int rounds = 7;
    int smallCalls = 1000;
    const int read = tarnwick::bench::ReadCounts(argc, argv, kUsage, {&bigCalls, &rounds, &smallCalls});
    if (read >= 0)
        return read;

    StandInMappingOptions mappingOptions;
    mappingOptions.recordBytes = false;
    StandInMapping duties(mappingOptions);
    StandInOptions options;
    options.pipeName = kPipe;
    duties.Attach(options);
    StandInService service(std::move(options));
    if (!service.Start()) {
        fprintf(stderr, "cannot serve %s\n", kPipe);
        return 1;
    }

    std::vector<BYTE> input(kMiB), output(kMiB), expected(kMiB);
    for (DWORD i = 0; i < kMiB; ++i)
        input[i] = static_cast<BYTE>(i * 7 + (i >> 11));

    Variant variants[] = {
        {"1 MiB bare", kMiB, false, bigCalls, {}},
        {"1 MiB library", kMiB, true, bigCalls, {}},
        {"64 B bare", 64, false, smallCalls, {}},
        {"64 B library", 64, true, smallCalls, {}},
    };
    const auto call = [&](const Variant& v) {
        memset(output.data(), 0, v.bytes);
        const bool answered =
            v.library ? CallServiceMapped0002(nullptr, kText, kValue, input.data(), v.bytes, output.data(), v.bytes) == 1
                      : BareExchange(input.data(), v.bytes, output.data(), v.bytes);
        return answered;
    };
    // Every variant's output checked once, outside the timed rounds.
    int status = 0;
    for (const Variant& v : variants) {
        StandInBufferOutput(kValue, reinterpret_cast<const BYTE*>(kText), sizeof(kText), input.data(), v.bytes,
                            expected.data(), v.bytes);
        if (!call(v) || memcmp(output.data(), expected.data(), v.bytes) != 0) {
            printf("%s: wrong output\n", v.name);
            status = 1;
        }
    }
    for (Variant& v : variants)   // warm-up
        for (int i = 0; i < 10; ++i)
            call(v);
    service.WaitForEnded(service.ConnectionCount(), 30000);
    const size_t handlesBefore = PipeAndMappingHandles();

    // Interleaved rounds, so that drift of the machine hits every variant alike.
    constexpr int kVariants = sizeof(variants) / sizeof(variants[0]);
    const double roundsStart = NowUs();
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < kVariants; ++k) {
            Variant& v = variants[(k + r) % kVariants];
            const double start = NowUs();
            for (int i = 0; i < v.calls; ++i)
                if (!call(v))
                    ++v.failures;
            v.perCallUs.push_back((NowUs() - start) / v.calls);
        }
        tarnwick::bench::Progress("series", r + 1, rounds, roundsStart);
    }
    service.WaitForEnded(service.ConnectionCount(), 30000);
    const size_t handlesAfter = PipeAndMappingHandles();
    // A leak rises with every exchange: one more pass of each variant must leave the count
    // where it is.
    for (Variant& v : variants)
        for (int i = 0; i < v.calls; ++i)
            call(v);
    service.WaitForEnded(service.ConnectionCount(), 30000);
    const size_t handlesAtEnd = PipeAndMappingHandles();

    printf("buffer exchange 0x0002 (in and out of the same size), median of %d rounds (us per exchange);\n"
           "goal: the library within x1.10 of bare\n",
           rounds);
    for (int base = 0; base < kVariants; base += 2) {
        const double bare = Median(variants[base].perCallUs);
        for (int k = 0; k < 2; ++k) {
            Variant& v = variants[base + k];
            const double us = Median(v.perCallUs);
            const double bytesPerS = us > 0 ? 2.0 * v.bytes / (us * 1e-6) : 0;
            const bool big = bytesPerS >= kMiB;
            printf("  %-14s %10.1f us  x%.3f of bare  %9.1f %s in+out  (%d calls/round, failures %ld)\n", v.name,
                   us, us / bare, big ? bytesPerS / kMiB : bytesPerS / 1024, big ? "MiB/s" : "KiB/s", v.calls,
                   v.failures);
            if (v.failures)
                status = 1;
        }
    }
    printf("pipe and mapping handles: %lu before, %lu after the rounds, %lu after one more pass\n",
           static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter),
           static_cast<unsigned long>(handlesAtEnd));
    if (handlesAfter != handlesBefore || handlesAtEnd != handlesAfter || duties.HeldMappings() != 0)
        status = 1;
    service.Stop();
    return status;
}
