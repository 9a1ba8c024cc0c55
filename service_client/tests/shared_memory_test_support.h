// Helpers shared by the tests of the shared-memory exchanges.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "pipe_exchange.h"
#include "stand_in_mapping.h"
#include "test_support.h"

namespace tarnwick::test {

using Bytes = std::vector<BYTE>;

constexpr char kBaseName[] = "LIBTARNWICK_SHARE";
constexpr size_t kCallNameLength = 41;   // the 24-character prefix and the base name
constexpr DWORD kServiceWaitMs = 10000;

inline Bytes Le32(DWORD v)
{
    return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
            static_cast<BYTE>(v >> 24)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes Chars(const std::string& s) { return Bytes(s.begin(), s.end()); }   // no NUL
inline Bytes WithNul(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// "Global\" + eight upper-case hex digits + eight more + "-".
inline std::string Prefix(DWORD threadId, DWORD seconds)
{
    char p[32];
    snprintf(p, sizeof(p), "Global\\%.8lX%.8lX-", static_cast<unsigned long>(threadId),
             static_cast<unsigned long>(seconds));
    return p;
}

inline DWORD NowSeconds() { return static_cast<DWORD>(static_cast<unsigned long long>(time(nullptr))); }

// The name a call of this thread makes now; empty when it cannot be made.
inline std::string CallNameNow()
{
    char name[64];
    return MakeSharedMemoryName(name, kBaseName, sizeof(name)) ? std::string(name) : std::string();
}

inline bool IsCallNameOfThread(const std::string& name, DWORD threadId)
{
    if (name.size() != kCallNameLength || name.compare(24, std::string::npos, kBaseName) != 0)
        return false;
    const std::string prefix = name.substr(0, 24);
    for (size_t i = 15; i < 23; ++i)
        if (!strchr("0123456789ABCDEF", prefix[i]))
            return false;
    const DWORD seconds = strtoul(prefix.substr(15, 8).c_str(), nullptr, 16);
    return prefix == Prefix(threadId, seconds);
}

inline bool MappingExists(const std::string& name)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!h)
        return false;
    CloseHandle(h);
    return true;
}

// Views of mappings in this process's address space: a view left mapped shows here, whatever
// the platform does with the mapping's name.
inline size_t MappedViewCount()
{
    size_t views = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const BYTE* at = nullptr; VirtualQuery(at, &info, sizeof(info)) == sizeof(info);) {
        if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase)
            ++views;
        const BYTE* next = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return views;
}

// A stand-in service on one pipe with the shared-memory duties. The duties outlive the service.
class MappingService {
public:
    explicit MappingService(const std::string& pipe = kDefaultPipeName,
                            tarnwick::test::StandInMappingOptions options = {}, DWORD listeners = 4)
        : duties(options), service(Options(duties, pipe, listeners))
    {
    }

    tarnwick::test::StandInMapping duties;
    tarnwick::test::StandInService service;

private:
    static tarnwick::test::StandInOptions Options(tarnwick::test::StandInMapping& duties,
                                               const std::string& pipe, DWORD listeners)
    {
        tarnwick::test::StandInOptions o;
        o.pipeName = pipe;
        o.listeners = listeners;
        duties.Attach(o);
        return o;
    }
};

}  // namespace tarnwick::test
