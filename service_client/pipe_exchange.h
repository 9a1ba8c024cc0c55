// Inside the service client: the request exchange every sender carries out.
#pragma once

#include <windows.h>
#include <stddef.h>

#include <array>

#include "checked_size.h"
#include "protocol.h"
#include "service_client.h"

namespace tarnwick {

using protocol::kDefaultPipeName;
// The service whose own process alone may serve the default pipe, once it is registered.
using protocol::kServiceName;

// Whether an open handle's object name (length characters) names the default pipe: the pipe
// TarnwickPipe of the local named-pipe file system, "\Device\NamedPipe\TarnwickPipe", in any
// case as the system compares names. The name is the pipe's own, as its first server spelt it,
// whatever spelling the client opened it by. A pipe reached through the network redirector
// ("\Device\Mup\...") is a pipe the caller names for itself, and is not.
bool IsDefaultPipeObjectName(const wchar_t* name, size_t length);

// What the client learnt about a connection to the default pipe before writing to it.
struct ServerFacts {
    bool canAskServer;      // the system tells a pipe's server (GetNamedPipeServerProcessId)
    bool serverKnown;       // it told this connection's
    DWORD serverProcess;
    enum Registration { NotRegistered, Registered, Unknown } service;   // as the SCM answered
    DWORD serviceProcess;   // of a registered service; 0 while it does not run
};

// Whether the connection may carry a request. Without the query (before Vista) and without a
// registered service (a stand-in in development) nothing is compared; otherwise only the
// running service's own process may serve, and whatever the client could not learn refuses.
bool ServerMayServe(const ServerFacts& facts);

// One piece of a request's payload, written with one WriteFile straight from its owner's memory.
struct PayloadPart {
    const void* bytes;
    DWORD size;
};

template <size_t N>
using PayloadParts = std::array<PayloadPart, N>;

// The header's length for these parts. False when a non-empty part has no bytes or the sizes
// add up past 32 bits: such a request is never sent, not even in part.
bool PayloadLength(const PayloadPart* parts, size_t count, DWORD* length);

template <size_t N>
bool PayloadFits(const PayloadParts<N>& parts)
{
    DWORD length = 0;
    return PayloadLength(parts.data(), N, &length);
}

// Header (code, sum of the part sizes), each non-empty part in order, then the reply.
// 0 when reply is null or PayloadLength refuses the parts (nothing is sent then); 0 with
// PIPE_STATUS_SEND_FAILED when the header did not go out; 0 with status untouched when a part
// did not; 0 with PIPE_STATUS_RECEIVE_FAILED when no whole reply came back; else 1.
int ExchangeRequest(HANDLE pipe, WORD code, const PayloadPart* parts, size_t count,
                    ServiceReply* reply);

// Each record's payload as the pipe carries it: the fixed part straight from the record, then
// its data parts with the lengths its length fields give. The senders send this, and the calls
// check it before they connect.
PayloadParts<2> PartsOf(const Request0001& r);
PayloadParts<3> PartsOf(const Request0002& r);
PayloadParts<3> PartsOf(const Request0102& r);
PayloadParts<2> PartsOf(const Request0103& r);
PayloadParts<2> PartsOf(const Request0104& r);
PayloadParts<2> PartsOf(const Request0105& r);
PayloadParts<2> PartsOf(const Request0106& r);
PayloadParts<2> PartsOf(const Request0107& r);
PayloadParts<2> PartsOf(const Request0203& r);
PayloadParts<2> PartsOf(const Request0204& r);
PayloadParts<3> PartsOf(const Request0205& r);
PayloadParts<2> PartsOf(const Request0207& r);
PayloadParts<3> PartsOf(const Request0305& r);

}  // namespace tarnwick
