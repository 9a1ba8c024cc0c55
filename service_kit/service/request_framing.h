// The protocol's framing of a connection's bytes into requests.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "pipe_server.h"
#include "protocol.h"

namespace tarnwick::serving {

// Six header bytes, then exactly `length` payload bytes, read in pieces of at most chunk bytes;
// a header announcing more than maxPayload ends the connection (kTooLong). The handler's
// HeaderArrived may have it stop after fewer payload bytes (and end).
class RequestFraming : public Framing {
public:
    RequestFraming(Handler* handler, size_t connection, DWORD maxPayload, DWORD chunk);
    BYTE* Space(DWORD* room) override;
    Result Arrived(DWORD got) override;
    Request Take() override;

private:
    Handler* handler_;
    size_t connection_;
    DWORD maxPayload_;
    DWORD chunk_;
    size_t next_ = 0;          // index of the request being read
    BYTE header_[protocol::kHeaderSize];
    DWORD headerGot_ = 0;
    DWORD toRead_ = 0;         // payload bytes to read for this request
    bool cut_ = false;         // the handler ends the connection after them
    Request request_;
    DWORD payloadGot_ = 0;
};

}  // namespace tarnwick::serving
