// Helpers shared by the service client's tests.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "service_client.h"
#include "unique.h"
#include "handle_probe.h"
#include "stand_in_service.h"

namespace tarnwick::test {

// A pipe name no other test (or test process) uses, so tests may run in parallel.
inline std::string UniquePipeName(const char* tag)
{
    static std::atomic<unsigned> counter{0};
    char name[128];
    snprintf(name, sizeof(name), "\\\\.\\pipe\\tarnwick-test-%s-%lu-%u", tag,
             GetCurrentProcessId(), counter++);
    return name;
}

// How many exchanges a load test makes: `quick` in the default suite, enough for every caller
// to overlap the others many times; `full` with TARNWICK_FULL_LOAD set, as `make load` does.
inline int LoadCount(int quick, int full)
{
    return GetEnvironmentVariableA("TARNWICK_FULL_LOAD", nullptr, 0) > 0 ? full : quick;
}

// A reply record nobody has written: every byte 0xCD.
inline ServiceReply SentinelReply()
{
    ServiceReply r;
    memset(&r, 0xCD, sizeof(r));
    return r;
}

inline bool IsSentinel(const ServiceReply& r)
{
    const ServiceReply s = SentinelReply();
    return memcmp(&r, &s, sizeof(r)) == 0;
}

inline std::vector<BYTE> ReplyBytes(const ServiceReply& r)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(&r);
    return std::vector<BYTE>(p, p + sizeof(r));
}

inline std::vector<BYTE> AnswerBytes(const StandInAnswer& a)
{
    return std::vector<BYTE>(a.reply, a.reply + sizeof(a.reply));
}

// The build hands us a Unix path; Wine shows the Unix root as drive Z:.
inline std::string WindowsPath(std::string path)
{
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

}  // namespace tarnwick::test
