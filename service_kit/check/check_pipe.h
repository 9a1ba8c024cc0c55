// tarnwick-check's end of a connection: the client's connection and writes, with a bound on
// every wait. The client itself waits for a reply as long as the service takes; a checker that
// did the same would stop at the first service that holds a connection, so this end is
// overlapped and every transfer gives up after its bound.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "judgements.h"
#include "unique.h"

namespace tarnwick::check {

// What the program is waiting for, for the line of a check that the run's bound cuts short.
void SetWaitingFor(const std::string& what);
std::string WaitingFor();

enum class Io { Done, Failed, TimedOut };

// WaitNamedPipeA fails with this in the short gap while a server replaces one instance by
// the next, although the pipe is there (Wine).
inline constexpr DWORD kInstanceGapError = 676;

class CheckPipe {
public:
    // As the client connects: a wait of up to waitMs for a free instance, then the open, again
    // while another client takes the free instance first (within twice waitMs in all).
    static CheckPipe Connect(const char* name, DWORD waitMs);

    explicit operator bool() const { return static_cast<bool>(pipe_); }
    HANDLE get() const { return pipe_.get(); }
    DWORD error() const { return error_; }   // of the connect, when it failed
    DWORD ms() const { return ms_; }         // the connect took
    void Close() { pipe_.reset(); }

    // One WriteFile of count bytes, as the client's WritePipeExact: Done only when all went out.
    Io Write(const void* bytes, DWORD count, DWORD boundMs);
    // The request as the client writes it: the header, the fixed part and each data part, each
    // in a write of its own.
    Io WriteRequest(WORD code, const std::vector<std::vector<BYTE>>& parts, DWORD boundMs);
    // A pause after each byte, so that each arrives at a server that keeps up as a read of its
    // own (a byte pipe joins writes that are waiting when the server reads).
    Io WriteBytewise(const std::vector<BYTE>& bytes, DWORD gapMs, DWORD boundMs);

    // The reply: one read of fourteen bytes within boundMs, the rest of a reply in pieces
    // within a short while, then what follows it within settleMs (0: what is there already).
    ReplyShape ReadReply(DWORD boundMs, DWORD settleMs);

private:
    Io Transfer(bool write, void* bytes, DWORD count, DWORD boundMs, DWORD* done);

    UniqueFile pipe_;
    UniqueHandle event_;
    DWORD error_ = 0;
    DWORD ms_ = 0;
};

// The whole request as one run of bytes: header, fixed part, data parts.
std::vector<BYTE> RequestBytes(WORD code, const std::vector<std::vector<BYTE>>& parts);

// The payload parts of the client's requests (fixed part first).
std::vector<std::vector<BYTE>> Parts0106(const std::string& name, DWORD sizeLow);
std::vector<std::vector<BYTE>> PartsOfCall(const CallLayout& layout, const CheckOptions& options,
                                           const std::string& name);

}  // namespace tarnwick::check
