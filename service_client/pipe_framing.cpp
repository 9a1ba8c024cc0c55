// Connection to the service's pipe and the framing shared by every request.
#include "pipe_exchange.h"

namespace tarnwick {
namespace {

// An instance must be free within this time; the service guarantees it while it runs.
constexpr DWORD kPipeWaitMs = protocol::kInstanceWaitMs;

// No quality-of-service flags: the service acts as its caller (it makes mappings the caller
// may open, it asks whether the caller is an administrator), which an identification-level
// token would refuse. The pipe's name is trusted to be the service's; see the header.
constexpr DWORD kConnectFlags = FILE_ATTRIBUTE_NORMAL;

}  // namespace

bool PayloadLength(const PayloadPart* parts, size_t count, DWORD* length)
{
    DWORD sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if ((parts[i].size != 0 && !parts[i].bytes) || !detail::AddSize32(&sum, parts[i].size))
            return false;
    }
    *length = sum;
    return true;
}

int ExchangeRequest(HANDLE pipe, WORD code, const PayloadPart* parts, size_t count,
                    ServiceReply* reply)
{
    // Refused before a byte goes out, so the service never waits for bytes that do not come
    // and never reads a later request's bytes as this one's.
    DWORD length = 0;
    if (!reply || !PayloadLength(parts, count, &length))
        return 0;

    ServiceRequestHeader header;
    header.code = code;
    header.length = length;
    if (!SendRequestHeader(pipe, &header)) {
        reply->status = PIPE_STATUS_SEND_FAILED;
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].size != 0 && !WritePipeExact(pipe, parts[i].bytes, parts[i].size))
            return 0;
    }
    return ReceiveReply(pipe, reply);
}

}  // namespace tarnwick

extern "C" {

HANDLE ConnectServicePipe(const char* pipeName)
{
    const char* name = pipeName ? pipeName : tarnwick::kDefaultPipeName;
    for (;;) {
        if (!WaitNamedPipeA(name, tarnwick::kPipeWaitMs))
            return INVALID_HANDLE_VALUE;   // no such pipe, or no instance freed in time
        HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  tarnwick::kConnectFlags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY)
            return INVALID_HANDLE_VALUE;
        // Another client took the instance between the wait and the open: wait again.
    }
}

int WritePipeExact(HANDLE pipe, const void* bytes, DWORD count)
{
    DWORD written = 0;
    return WriteFile(pipe, bytes, count, &written, nullptr) && written == count ? 1 : 0;
}

int ReadPipeExact(HANDLE pipe, void* buffer, DWORD count)
{
    DWORD read = 0;
    return ReadFile(pipe, buffer, count, &read, nullptr) && read == count ? 1 : 0;
}

int SendRequestHeader(HANDLE pipe, const ServiceRequestHeader* header)
{
    return WritePipeExact(pipe, header, sizeof(*header));
}

// The read has no time-out: a service that accepts and never answers holds the caller. Bounding
// it without overlapped I/O or a thread means polling PeekNamedPipe with sleeps, and the 1 ms
// granularity of Sleep more than doubled a round trip when measured; so the read blocks.
int ReceiveReply(HANDLE pipe, ServiceReply* reply)
{
    if (!reply)
        return 0;   // nowhere to put it: the reply stays on the pipe
    if (ReadPipeExact(pipe, reply, sizeof(*reply)))
        return 1;
    reply->status = PIPE_STATUS_RECEIVE_FAILED;
    return 0;
}

}  // extern "C"
