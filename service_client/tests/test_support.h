// Helpers shared by the service client's tests.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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

// The client's reads and writes on a connection have no time-out: a reply that never comes
// would hold the test until CTest's time-out, saying nothing. While a ReadBound lives, the
// pipe calls of the thread that made it are bounded: once `ms` have passed it fails the test,
// naming what was waited for, and cancels the thread's blocking call (and any later one) so
// that the test runs to its end.
class ReadBound {
public:
    // Far below CTest's time-out, and long enough for a two-core machine under a parallel suite.
    static constexpr DWORD kDefaultMs = 20000;

    // Named after the running test: "the replies of <test>".
    ReadBound() : ReadBound(std::string("the replies of ") + ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

    explicit ReadBound(std::string what, DWORD ms = kDefaultMs) : what_(std::move(what)), ms_(ms)
    {
        HANDLE thread = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        thread_.reset(thread);
        done_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        watcher_ = std::thread([this] { Watch(); });
    }
    ~ReadBound()
    {
        SetEvent(done_.get());
        watcher_.join();
    }
    ReadBound(const ReadBound&) = delete;
    ReadBound& operator=(const ReadBound&) = delete;

private:
    void Watch()
    {
        if (WaitForSingleObject(done_.get(), ms_) != WAIT_TIMEOUT)
            return;
        ADD_FAILURE() << what_ << " did not come within " << ms_ / 1000.0 << " s";
        // Vista and later, as on the bench; not declared for the project's Windows 2000 target.
        using Cancel = BOOL(WINAPI*)(HANDLE);
        const auto cancel = reinterpret_cast<Cancel>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CancelSynchronousIo")));
        do {
            if (cancel)
                cancel(thread_.get());
        } while (WaitForSingleObject(done_.get(), 100) == WAIT_TIMEOUT);
    }

    std::string what_;
    DWORD ms_;
    UniqueHandle thread_, done_;
    std::thread watcher_;
};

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
