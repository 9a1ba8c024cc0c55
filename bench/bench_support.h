// Figures and clocks shared by the benchmarks.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

#include "handle_probe.h"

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

}  // namespace tarnwick::bench
