// One-time work shared by threads, without InitOnce (absent before Vista) and without a
// critical section to initialise first: a state word in static storage, zero at load.
#pragma once

#include <windows.h>

namespace tarnwick {

enum : LONG { kOnceNotBuilt = 0, kOnceBuilding = 1, kOnceBuilt = 2 };

namespace once_detail {

// Sleep(0) yields only to threads of equal priority; later rounds let a lower-priority
// builder run too.
inline void WaitTurn(DWORD spins) { Sleep(spins < 64 ? 0 : 1); }

inline bool Finish(volatile LONG* state, bool built)
{
    InterlockedExchange(state, built ? kOnceBuilt : kOnceNotBuilt);
    return built;
}

}  // namespace once_detail

// The first caller moves the state word from not built to building and runs build; the others
// wait until it is done. A failed build returns the word to not built, so the next caller (a
// waiting one included) tries again. True once built.
inline bool BuildOnce(volatile LONG* state, bool (*build)(void*), void* context)
{
    for (DWORD spins = 0;; ++spins) {
        // Also a full barrier: whoever sees "built" sees everything the builder wrote.
        const LONG seen = InterlockedCompareExchange(state, kOnceBuilding, kOnceNotBuilt);
        if (seen == kOnceBuilt)
            return true;
        if (seen == kOnceNotBuilt)
            return once_detail::Finish(state, build(context));
        once_detail::WaitTurn(spins);
    }
}

// Builds again now, built or not: waits for a build under way, then runs build with the word
// held, as BuildOnce does. True when this build succeeded.
inline bool BuildAgain(volatile LONG* state, bool (*build)(void*), void* context)
{
    for (DWORD spins = 0;; ++spins) {
        if (InterlockedCompareExchange(state, kOnceBuilding, kOnceNotBuilt) == kOnceNotBuilt ||
            InterlockedCompareExchange(state, kOnceBuilding, kOnceBuilt) == kOnceBuilt)
            return once_detail::Finish(state, build(context));
        once_detail::WaitTurn(spins);
    }
}

}  // namespace tarnwick
