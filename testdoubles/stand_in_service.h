// A stand-in for the Tarnwick Service's pipe server, for tests, benchmarks and demos: the sample
// service's own serving code (service_kit/service/serving.h) with a handler that records every
// byte per connection and answers as a hook decides: a reply, a reply in pieces, a short or a
// long reply, no reply, or a held answer. Another hook may cut a request short by closing in
// the middle of it. Requests are read as the service reads them: a six-byte header plus exactly
// `length` payload bytes however they arrive.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"

namespace tarnwick::serving {
class Server;
}

namespace tarnwick::test {

constexpr size_t kStandInReplySize = protocol::kReplySize;

struct StandInRequest {
    size_t connection;   // connections are numbered from 0 in the order they were accepted
    size_t index;        // position of the request on its connection
    WORD code;
    std::vector<BYTE> payload;
};

enum class StandInAction {
    Reply,               // fourteen bytes in one write
    SplitReply,          // the reply in two writes with a pause between them
    CloseWithoutReply,   // disconnect the client instead of answering
    HoldThenReply,       // answer only once Release() is called (or close on Stop())
    ShortReply,          // the first splitAt bytes of the reply, then disconnect
    LongReply,           // the reply and then the extra bytes, in one write
    ReplyInPieces,       // the reply in writes of pieceSize bytes, splitPauseMs apart
};

struct StandInAnswer {
    StandInAction action = StandInAction::Reply;
    BYTE reply[kStandInReplySize] = {};   // status (little-endian) and the twelve data bytes
    DWORD delayMs = 0;                    // waited before answering
    DWORD splitAt = 7;                    // bytes in the first piece of a split reply
    DWORD splitPauseMs = 100;
    DWORD pieceSize = 1;
    std::vector<BYTE> extra;              // what a long reply sends after the fourteen bytes

    static StandInAnswer WithStatus(WORD status, const BYTE (&data)[12]);
};

// What the service saw on one connection.
struct StandInConnection {
    std::vector<BYTE> bytes;                // every byte read, in order
    std::vector<StandInRequest> requests;
    bool ended = false;                     // the client went away or the service closed it
    bool bytesBeforeReply = false;          // more bytes were waiting before a reply went out
    // SECURITY_IMPERSONATION_LEVEL of the token ImpersonateNamedPipeClient gave, or -1.
    int impersonationLevel = -1;
    DWORD impersonationError = 0;
};

using StandInRequestHook = std::function<StandInAnswer(const StandInRequest&)>;
using StandInConnectionEndHook = std::function<void(size_t connection)>;
// Asked once a request's header is in (the request has no payload yet; length is the header's):
// how many payload bytes to read before disconnecting, or kStandInWholeRequest to go on.
using StandInHeaderHook = std::function<DWORD(const StandInRequest& request, DWORD length)>;
constexpr DWORD kStandInWholeRequest = MAXDWORD;

struct StandInOptions {
    std::string pipeName;
    DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
    DWORD listeners = 4;                    // instances served at once (at most maxInstances)
    bool closeOnConnect = false;            // accept, then disconnect before reading anything
    bool probeImpersonation = false;        // look at the client's token after the first request
    StandInRequestHook onRequest;           // default: DefaultAnswer
    StandInHeaderHook onHeader;             // default: every request is read whole
    StandInConnectionEndHook onConnectionEnd;
};

// Status 0; data: the code (2 bytes), the payload length (4 bytes), then six bytes 0x5A.
StandInAnswer DefaultAnswer(const StandInRequest& request);

class StandInService {
public:
    explicit StandInService(StandInOptions options);
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // Creates every instance before it returns, so clients may connect at once.
    bool Start();
    void Stop();
    void Release();   // lets held answers go out

    size_t ConnectionCount() const;
    StandInConnection Connection(size_t index) const;
    // Until at least count connections have ended, or the time is up.
    bool WaitForEnded(size_t count, DWORD timeoutMs) const;
    // Until each of connections 0 to count - 1 has ended, or the time is up. Unlike a count of
    // ended connections, one accepted later that ends at once does not stand in for them.
    bool WaitForEachEnded(size_t count, DWORD timeoutMs) const;
    // Until at least count requests have been read in full, over all connections.
    bool WaitForRequests(size_t count, DWORD timeoutMs) const;

private:
    class Handler;
    friend class Handler;

    StandInOptions options_;
    HANDLE release_ = nullptr;
    std::unique_ptr<Handler> handler_;
    std::unique_ptr<serving::Server> server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<StandInConnection> connections_;
    size_t ended_ = 0;
    size_t endedUpTo_ = 0;   // connections 0 to endedUpTo_ - 1 have all ended
    size_t requests_ = 0;
};

}  // namespace tarnwick::test
