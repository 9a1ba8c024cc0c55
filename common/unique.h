// Owners for platform handles, and the guard of a thread's impersonation, shared by the support
// library, the service client and the programs built on them.
// Each guard releases what it holds exactly once, on every path out of a scope.
#pragma once

#include <windows.h>

namespace tarnwick {

// Owns one platform handle; Traits names its invalid value and how it is released.
template <typename Traits>
class Unique {
public:
    using T = typename Traits::Type;

    Unique() = default;
    explicit Unique(T h) : h_(h) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& o) noexcept : h_(o.release()) {}
    Unique& operator=(Unique&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~Unique() { reset(); }

    T get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::invalid(); }
    T release()
    {
        T h = h_;
        h_ = Traits::invalid();
        return h;
    }
    void reset(T h = Traits::invalid())
    {
        if (h_ != Traits::invalid())
            Traits::close(h_);
        h_ = h;
    }
    T* put()   // for out-parameters of the platform
    {
        reset();
        return &h_;
    }

private:
    T h_ = Traits::invalid();
};

struct HandleTraits {
    using Type = HANDLE;
    static Type invalid() { return nullptr; }
    static void close(Type h) { CloseHandle(h); }
};

// CreateFile and pipes report failure as INVALID_HANDLE_VALUE, not null.
struct FileTraits {
    using Type = HANDLE;
    static Type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Type h) { CloseHandle(h); }
};

struct KeyTraits {
    using Type = HKEY;
    static Type invalid() { return nullptr; }
    static void close(Type h) { RegCloseKey(h); }
};

struct ServiceTraits {
    using Type = SC_HANDLE;
    static Type invalid() { return nullptr; }
    static void close(Type h) { CloseServiceHandle(h); }
};

// SIDs made by AllocateAndInitializeSid.
struct SidTraits {
    using Type = PSID;
    static Type invalid() { return nullptr; }
    static void close(Type h) { FreeSid(h); }
};

struct LocalTraits {
    using Type = HLOCAL;
    static Type invalid() { return nullptr; }
    static void close(Type h) { LocalFree(h); }
};

struct ViewTraits {
    using Type = void*;
    static Type invalid() { return nullptr; }
    static void close(Type h) { UnmapViewOfFile(h); }
};

using UniqueHandle  = Unique<HandleTraits>;
using UniqueFile    = Unique<FileTraits>;
using UniqueKey     = Unique<KeyTraits>;
using UniqueService = Unique<ServiceTraits>;
using UniqueSid     = Unique<SidTraits>;
using UniqueLocal   = Unique<LocalTraits>;
using UniqueView    = Unique<ViewTraits>;

// The calling thread impersonates a token for as long as the guard lives; false when
// SetThreadToken refused it (GetLastError tells why).
class Impersonation {
public:
    explicit Impersonation(HANDLE token) : active_(SetThreadToken(nullptr, token) != FALSE) {}
    ~Impersonation()
    {
        if (active_)
            RevertToSelf();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    explicit operator bool() const { return active_; }

private:
    bool active_;
};

}  // namespace tarnwick
