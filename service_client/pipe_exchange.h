// Inside the service client: the request exchange every sender carries out.
#pragma once

#include <windows.h>
#include <stddef.h>

#include "service_client.h"

namespace tarnwick {

inline constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\TarnwickPipe";

// One piece of a request's payload, written with one WriteFile straight from its owner's memory.
struct PayloadPart {
    const void* bytes;
    DWORD size;
};

// Header (code, sum of the part sizes), each non-empty part in order, then the reply.
// 0 when reply is null or a non-empty part has no bytes (nothing is sent then); 0 with
// PIPE_STATUS_SEND_FAILED when the header did not go out; 0 with status untouched when a part
// did not; 0 with PIPE_STATUS_RECEIVE_FAILED when no whole reply came back; else 1.
int ExchangeRequest(HANDLE pipe, WORD code, const PayloadPart* parts, size_t count,
                    ServiceReply* reply);

}  // namespace tarnwick
