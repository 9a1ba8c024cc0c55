// The request types of the service protocol: a sender for each, and the calls that connect,
// send one request and close.
#include "pipe_exchange.h"

#include <string.h>

#include <unique.h>

namespace tarnwick {
namespace {

// Second data part of 0x0205, sent with its NUL.
constexpr char kDummyText[] = "*** DUMMY ***";
static_assert(sizeof(kDummyText) == 14, "the service expects fourteen bytes");

template <size_t N>
int Exchange(HANDLE pipe, WORD code, const PayloadPart (&parts)[N], ServiceReply* reply)
{
    return ExchangeRequest(pipe, code, parts, N, reply);
}

// Length with the NUL, or 0 for no text.
DWORD TextLength(const char* text)
{
    return text ? static_cast<DWORD>(strlen(text) + 1) : 0;
}

// Connects, runs one sender and closes, whatever the sender returned.
template <typename Record>
int CallWith(const char* pipeName, int (*send)(HANDLE, const Record*, ServiceReply*),
             const Record& record, ServiceReply* reply)
{
    UniqueFile pipe(ConnectServicePipe(pipeName));
    if (!pipe)
        return 0;
    ServiceReply dropped;
    return send(pipe.get(), &record, reply ? reply : &dropped) == 1 ? 1 : 0;
}

}  // namespace
}  // namespace tarnwick

using tarnwick::Exchange;
using tarnwick::PayloadPart;

extern "C" {

int SendRequest0000(HANDLE pipe, ServiceReply* reply)
{
    return tarnwick::ExchangeRequest(pipe, 0x0000, nullptr, 0, reply);
}

int SendRequest0001(HANDLE pipe, const Request0001* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0001, data)}, {r->data, r->dataLength}};
    return Exchange(pipe, 0x0001, parts, reply);
}

int SendRequest0002(HANDLE pipe, const Request0002* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0002, name)},
                                 {r->name, r->nameLength},
                                 {r->text, r->textLength}};
    return Exchange(pipe, 0x0002, parts, reply);
}

int SendRequest0100(HANDLE pipe, ServiceReply* reply)
{
    return tarnwick::ExchangeRequest(pipe, 0x0100, nullptr, 0, reply);
}

int SendRequest0102(HANDLE pipe, const Request0102* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0102, data1)},
                                 {r->data1, r->length1},
                                 {r->data2, r->length2}};
    return Exchange(pipe, 0x0102, parts, reply);
}

int SendRequest0103(HANDLE pipe, const Request0103* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0103, text)}, {r->text, r->textLength}};
    return Exchange(pipe, 0x0103, parts, reply);
}

int SendRequest0104(HANDLE pipe, const Request0104* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0104, text)}, {r->text, r->textLength}};
    return Exchange(pipe, 0x0104, parts, reply);
}

int SendRequest0105(HANDLE pipe, const Request0105* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0105, text)}, {r->text, r->textLength}};
    return Exchange(pipe, 0x0105, parts, reply);
}

int SendRequest0106(HANDLE pipe, const Request0106* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0106, name)}, {r->name, r->nameLength}};
    return Exchange(pipe, 0x0106, parts, reply);
}

int SendRequest0107(HANDLE pipe, const Request0107* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0107, name)}, {r->name, r->nameLength}};
    return Exchange(pipe, 0x0107, parts, reply);
}

int SendRequest0203(HANDLE pipe, const Request0203* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0203, text)}, {r->text, r->textLength}};
    return Exchange(pipe, 0x0203, parts, reply);
}

int SendRequest0204(HANDLE pipe, const Request0204* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0204, text)}, {r->text, r->textLength}};
    return Exchange(pipe, 0x0204, parts, reply);
}

int SendRequest0205(HANDLE pipe, const Request0205* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0205, data1)},
                                 {r->data1, r->length1},
                                 {r->data2, r->length2}};
    return Exchange(pipe, 0x0205, parts, reply);
}

int SendRequest0207(HANDLE pipe, const Request0207* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0207, name)}, {r->name, r->nameLength}};
    return Exchange(pipe, 0x0207, parts, reply);
}

int SendRequest0305(HANDLE pipe, const Request0305* r, ServiceReply* reply)
{
    if (!r)
        return 0;
    const PayloadPart parts[] = {{r, offsetof(Request0305, data1)},
                                 {r->data1, r->length1},
                                 {r->data2, r->length2}};
    return Exchange(pipe, 0x0305, parts, reply);
}

int CallService0000(const char* pipeName, ServiceReply* reply)
{
    tarnwick::UniqueFile pipe(ConnectServicePipe(pipeName));
    if (!pipe)
        return 0;
    ServiceReply dropped;
    return SendRequest0000(pipe.get(), reply ? reply : &dropped) == 1 ? 1 : 0;
}

int CallService0103(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0103 r;
    r.textLength = tarnwick::TextLength(text);
    r.text = text;
    return tarnwick::CallWith(pipeName, &SendRequest0103, r, reply);
}

int CallService0203(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0203 r;
    r.textLength = tarnwick::TextLength(text);
    r.text = text;
    return tarnwick::CallWith(pipeName, &SendRequest0203, r, reply);
}

int CallService0104(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0104 r;
    r.textLength = tarnwick::TextLength(text);
    r.value = 0;
    r.text = text;
    return tarnwick::CallWith(pipeName, &SendRequest0104, r, reply);
}

int CallService0204(const char* pipeName, const char* text, ServiceReply* reply)
{
    Request0204 r;
    r.textLength = tarnwick::TextLength(text);
    r.value = 0;
    r.text = text;
    return tarnwick::CallWith(pipeName, &SendRequest0204, r, reply);
}

int CallService0105(const char* pipeName, const char* text, DWORD value1, DWORD value2,
                    ServiceReply* reply)
{
    if (!text)
        return 0;
    Request0105 r;
    r.value = 0;
    r.textLength = tarnwick::TextLength(text);
    r.value1 = value1;
    r.value2 = value2;
    r.text = text;
    return tarnwick::CallWith(pipeName, &SendRequest0105, r, reply);
}

int CallService0205(const char* pipeName, const char* text, ServiceReply* reply)
{
    if (!text)
        return 0;
    Request0205 r;
    r.length1 = tarnwick::TextLength(text);
    r.length2 = sizeof(tarnwick::kDummyText);
    r.data1 = text;
    r.data2 = tarnwick::kDummyText;
    return tarnwick::CallWith(pipeName, &SendRequest0205, r, reply);
}

int CallService0305(const char* pipeName, const char* text1, const char* text2,
                    ServiceReply* reply)
{
    if (!text1 || !text2)
        return 0;
    Request0305 r;
    r.length1 = tarnwick::TextLength(text1);
    r.length2 = tarnwick::TextLength(text2);
    r.data1 = text1;
    r.data2 = text2;
    return tarnwick::CallWith(pipeName, &SendRequest0305, r, reply);
}

}  // extern "C"
