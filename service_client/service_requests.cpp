// The request types of the service protocol: a sender for each, and the calls that connect,
// send one request and close.
#include "pipe_exchange.h"

#include <unique.h>

namespace tarnwick {
namespace {

// Second data part of 0x0205, sent with its NUL.
constexpr char kDummyText[] = "*** DUMMY ***";
// The thirteen visible characters plus the NUL make fourteen. CallService0205 sends sizeof of this
// same array as length2, so a changed text would alter the message and must fail to compile here.
static_assert(sizeof(kDummyText) == 14, "the service expects fourteen bytes");

// A sender: the record's parts, as PartsOf lays them out, in one request exchange.
template <typename Record>
int Send(HANDLE pipe, WORD code, const Record* r, ServiceReply* reply)
{
    // Must come before PartsOf, which takes a reference and reads the record's pointers and
    // lengths.
    if (!r)
        return 0;
    // The parts point into the record and the caller's buffers, so both must stay alive and
    // unchanged until the exchange returns.
    const auto parts = PartsOf(*r);
    return ExchangeRequest(pipe, code, parts.data(), parts.size(), reply);
}

// Connects, runs one sender and closes, whatever the sender returned. A record that the sender
// would refuse makes no connection at all.
template <typename Record>
int CallWith(const char* pipeName, int (*send)(HANDLE, const Record*, ServiceReply*),
             const Record& record, ServiceReply* reply)
{
    if (!PayloadFits(PartsOf(record)))
        return 0;
    UniqueFile pipe(ConnectServicePipe(pipeName));
    if (!pipe)
        return 0;
    // Stands in when the caller wants no reply. The status in it is then lost: a result of 1 says
    // that the sender returned 1, not that the service reported status 0.
    ServiceReply dropped;
    return send(pipe.get(), &record, reply ? reply : &dropped) == 1 ? 1 : 0;
}

}  // namespace

// The first part is the record's own memory from its start up to the data pointer, and the second
// is what that pointer leads to. The pointer's value is therefore never sent. Fields declared
// before it go out exactly as they lie in memory, so they must all be set, and reordering them
// changes the message.
PayloadParts<2> PartsOf(const Request0001& r)
{
    return {{{&r, offsetof(Request0001, data)}, {r.data, r.dataLength}}};
}

// The fixed part ends at name, followed by the name's bytes and then the text's.
// BufferExchangeTextLength adds up the same three sizes, so a part added here must be added there
// too.
PayloadParts<3> PartsOf(const Request0002& r)
{
    return {{{&r, offsetof(Request0002, name)}, {r.name, r.nameLength}, {r.text, r.textLength}}};
}

// The cut is at data1, so data2 has to be declared after it; otherwise its pointer value would
// fall inside the first part.
PayloadParts<3> PartsOf(const Request0102& r)
{
    return {{{&r, offsetof(Request0102, data1)}, {r.data1, r.length1}, {r.data2, r.length2}}};
}

PayloadParts<2> PartsOf(const Request0103& r)
{
    return {{{&r, offsetof(Request0103, text)}, {r.text, r.textLength}}};
}

PayloadParts<2> PartsOf(const Request0104& r)
{
    return {{{&r, offsetof(Request0104, text)}, {r.text, r.textLength}}};
}

PayloadParts<2> PartsOf(const Request0105& r)
{
    return {{{&r, offsetof(Request0105, text)}, {r.text, r.textLength}}};
}

// MappingRequest also calls this to test the size before any pipe is opened, so it must need
// nothing but the filled record.
PayloadParts<2> PartsOf(const Request0106& r)
{
    return {{{&r, offsetof(Request0106, name)}, {r.name, r.nameLength}}};
}

// In the mapped exchange, name is the shared memory's name. The caller's text travels in the
// mapping itself and takes up no room here.
PayloadParts<2> PartsOf(const Request0107& r)
{
    return {{{&r, offsetof(Request0107, name)}, {r.name, r.nameLength}}};
}

PayloadParts<2> PartsOf(const Request0203& r)
{
    return {{{&r, offsetof(Request0203, text)}, {r.text, r.textLength}}};
}

PayloadParts<2> PartsOf(const Request0204& r)
{
    return {{{&r, offsetof(Request0204, text)}, {r.text, r.textLength}}};
}

PayloadParts<3> PartsOf(const Request0205& r)
{
    return {{{&r, offsetof(Request0205, data1)}, {r.data1, r.length1}, {r.data2, r.length2}}};
}

PayloadParts<2> PartsOf(const Request0207& r)
{
    return {{{&r, offsetof(Request0207, name)}, {r.name, r.nameLength}}};
}

PayloadParts<3> PartsOf(const Request0305& r)
{
    return {{{&r, offsetof(Request0305, data1)}, {r.data1, r.length1}, {r.data2, r.length2}}};
}

}  // namespace tarnwick

namespace protocol = tarnwick::protocol;
using tarnwick::CallWith;
using tarnwick::Send;
using tarnwick::detail::TextLength32;

extern "C" {

// There is no record, so the exchange gets a null part list with a count of 0.
int SendRequest0000(HANDLE pipe, ServiceReply* reply)
{
    return tarnwick::ExchangeRequest(pipe, protocol::kCode0000, nullptr, 0, reply);
}

// OpenServiceSharedMemory sends this on the same pipe as its 0x0106 request, after trying to open
// the mapping, and gives up the mapping unless the reply has status 0.
int SendRequest0100(HANDLE pipe, ServiceReply* reply)
{
    return tarnwick::ExchangeRequest(pipe, protocol::kCode0100, nullptr, 0, reply);
}

// These senders give each Send instance a plain C name, which CallWith can take as a function
// pointer. The compiler checks the record type but not its pairing with the code: a wrong constant
// would still build. The exchange's result is passed on unchanged, whereas CallWith turns
// everything except 1 into 0.
int SendRequest0001(HANDLE pipe, const Request0001* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0001, r, reply); }
int SendRequest0002(HANDLE pipe, const Request0002* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0002, r, reply); }
int SendRequest0102(HANDLE pipe, const Request0102* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0102, r, reply); }
int SendRequest0103(HANDLE pipe, const Request0103* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0103, r, reply); }
int SendRequest0104(HANDLE pipe, const Request0104* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0104, r, reply); }
int SendRequest0105(HANDLE pipe, const Request0105* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0105, r, reply); }
int SendRequest0106(HANDLE pipe, const Request0106* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0106, r, reply); }
int SendRequest0107(HANDLE pipe, const Request0107* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0107, r, reply); }
int SendRequest0203(HANDLE pipe, const Request0203* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0203, r, reply); }
int SendRequest0204(HANDLE pipe, const Request0204* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0204, r, reply); }
int SendRequest0205(HANDLE pipe, const Request0205* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0205, r, reply); }
int SendRequest0207(HANDLE pipe, const Request0207* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0207, r, reply); }
int SendRequest0305(HANDLE pipe, const Request0305* r, ServiceReply* reply) { return Send(pipe, protocol::kCode0305, r, reply); }

// Repeats the steps of CallWith, which cannot be used because it needs a record to check and send.
int CallService0000(const char* pipeName, ServiceReply* reply)
{
    tarnwick::UniqueFile pipe(ConnectServicePipe(pipeName));
    if (!pipe)
        return 0;
    ServiceReply dropped;
    return SendRequest0000(pipe.get(), reply ? reply : &dropped) == 1 ? 1 : 0;
}

// A text whose length with its NUL does not fit 32 bits is refused like a missing required one.

int CallService0103(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0103 r;
    r.text = text;
    // A null text is left to TextLength32 here, while CallService0105, CallService0205 and
    // CallService0305 refuse null themselves.
    if (!TextLength32(text, &r.textLength))
        return 0;
    // The record can live on the stack because CallWith returns only after the sender has.
    return CallWith(pipeName, &SendRequest0103, r, reply);
}

int CallService0203(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0203 r;
    r.text = text;
    if (!TextLength32(text, &r.textLength))
        return 0;
    return CallWith(pipeName, &SendRequest0203, r, reply);
}

int CallService0104(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0104 r;
    // Callers of this function cannot choose value. To send another one, fill a Request0104 and
    // pass it to SendRequest0104 on an open pipe.
    r.value = 0;
    r.text = text;
    if (!TextLength32(text, &r.textLength))
        return 0;
    return CallWith(pipeName, &SendRequest0104, r, reply);
}

int CallService0204(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0204 r;
    r.value = 0;
    r.text = text;
    if (!TextLength32(text, &r.textLength))
        return 0;
    return CallWith(pipeName, &SendRequest0204, r, reply);
}

int CallService0105(const char* pipeName, const char* text, DWORD value1, DWORD value2,
                    ServiceReply* reply)
{
    Request0105 r;
    r.value = 0;
    r.value1 = value1;
    r.value2 = value2;
    r.text = text;
    // Null is tested first, so the length is never taken of a missing text, and either refusal
    // happens before a connection is made.
    if (!text || !TextLength32(text, &r.textLength))
        return 0;
    return CallWith(pipeName, &SendRequest0105, r, reply);
}

int CallService0205(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0205 r;
    // sizeof counts the NUL, giving 14; strlen would give 13 and drop the last byte.
    r.length2 = sizeof(tarnwick::kDummyText);
    r.data1 = text;
    r.data2 = tarnwick::kDummyText;
    if (!text || !TextLength32(text, &r.length1))
        return 0;
    return CallWith(pipeName, &SendRequest0205, r, reply);
}

int CallService0305(const char* pipeName, const char* text1, const char* text2,
                    ServiceReply* reply)
{
    Request0305 r;
    r.data1 = text1;
    r.data2 = text2;
    // Each length includes its own NUL: "ab" and "cde" give 3 and 4, so seven bytes follow the
    // fixed part. The lengths are checked one at a time here; the record as a whole is checked by
    // CallWith before it connects.
    if (!text1 || !text2 || !TextLength32(text1, &r.length1) || !TextLength32(text2, &r.length2))
        return 0;
    return CallWith(pipeName, &SendRequest0305, r, reply);
}

}  // extern "C"
