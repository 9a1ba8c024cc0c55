// A critical section owned like a handle, and the one guard that holds it for a scope.
#pragma once

#include <windows.h>

namespace tarnwick {

class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&cs_); }
    ~CriticalSection() { DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    CRITICAL_SECTION* get() { return &cs_; }

private:
    CRITICAL_SECTION cs_;
};

// Holds a critical section from its construction to the end of its scope.
class LockGuard {
public:
    explicit LockGuard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    explicit LockGuard(CriticalSection& cs) : LockGuard(cs.get()) {}
    ~LockGuard() { LeaveCriticalSection(cs_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

}  // namespace tarnwick
