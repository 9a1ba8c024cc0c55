// Figures and clocks shared by the benchmarks.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "handle_probe.h"
#include "help.h"

namespace tarnwick::bench {

using test::PipeAndMappingHandles;

// The middle round: one slow round (a page fault storm, another process) does not move it.
// Sorts the rounds in place rather than a copy: the copy made GCC 14 (x86_64, -O3) warn
// -Wfree-nonheap-object about its own inlined vector code, a false positive.
inline double Median(std::vector<double>& v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds from the performance counter.
inline double NowUs()
{
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// A count of the command line: a whole number of at least 1; 0 when the text is none.
inline int CountOf(const char* text)
{
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    return end != text && *end == '\0' && n >= 1 && n <= 100000000 ? static_cast<int>(n) : 0;
}

// The benchmarks' command line of counts, each optional in turn: values hold the defaults and
// take what is given. Returns -1 to go on, else the exit code: 0 after --help (usage on stdout),
// 2 for anything else than such counts (usage on stderr).
inline int ReadCounts(int argc, char** argv, const char* usage, std::initializer_list<int*> values)
{
    if (AnswerHelp(argc, argv, usage))
        return 0;
    int i = 1;
    for (int* value : values) {
        if (i >= argc)
            break;
        *value = CountOf(argv[i]);
        if (*value == 0) {
            fprintf(stderr, "not a count of at least 1: %s\n%s", argv[i], usage);
            return 2;
        }
        ++i;
    }
    if (i < argc) {
        fprintf(stderr, "one argument too many: %s\n%s", argv[i], usage);
        return 2;
    }
    return -1;
}

// A line on stderr, at once, while a long run goes on: what is done of how many, and the time.
inline void Progress(const char* what, int done, int of, double startUs)
{
    fprintf(stderr, "  %s %d of %d done, %.1f s\n", what, done, of, (NowUs() - startUs) / 1e6);
    fflush(stderr);
}

}  // namespace tarnwick::bench
