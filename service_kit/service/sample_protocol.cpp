#include "sample_protocol.h"

#include <string.h>

namespace tarnwick::sample {
namespace {

DWORD Field(const BYTE* payload, DWORD offset) { return protocol::GetLe32(payload + offset); }
using protocol::PutLe16;
using protocol::PutLe32;

// Whether [offset, offset + length) lies within size bytes, without 32-bit overflow.
bool Within(DWORD offset, DWORD length, unsigned long long size)
{
    // Widening comes before the sum: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and
    // fails, where a 32-bit sum would wrap to 0x10 and pass.
    return static_cast<unsigned long long>(offset) + length <= size;
}

}  // namespace

DWORD Checksum(const BYTE* bytes, DWORD length)
{
    // Also the result for zero bytes, so an empty payload or text yields 2166136261 and bytes is
    // not read.
    DWORD h = 2166136261u;
    for (DWORD i = 0; i < length; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

bool IsKnownCode(WORD code)
{
    return protocol::FindShape(code) != nullptr;
}

bool LayoutValid(WORD code, const BYTE* payload, DWORD length)
{
    return protocol::PayloadMatchesShape(code, payload, length);
}

Answer Acknowledge(WORD code, const BYTE* payload, DWORD length)
{
    Answer a;
    PutLe16(a.data, code);
    PutLe32(a.data + 2, length);
    PutLe32(a.data + 6, code == protocol::kCode0000 ? kServiceVersion : Checksum(payload, length));
    return a;
}

// Data from byte 6 on stays zero, so a refusal carries no checksum.
Answer Refuse(WORD code, DWORD length, WORD status)
{
    Answer a;
    a.status = status;
    PutLe16(a.data, code);
    PutLe32(a.data + 2, length);
    return a;
}

bool ParseMappingRequest(const BYTE* payload, DWORD length, MappingRequest* request)
{
    namespace at = protocol::at0106;
    if (!LayoutValid(protocol::kCode0106, payload, length))
        return false;
    const DWORD nameLength = Field(payload, at::kNameLength);   // with its NUL
    const char* name = reinterpret_cast<const char*>(payload + at::kName);
    // The last byte is tested first so that strlen stops inside the name. "ab" arrives with length
    // 3 and strlen 2; a NUL further in makes strlen shorter and fails.
    if (nameLength < 2 || name[nameLength - 1] != '\0' || strlen(name) != nameLength - 1)
        return false;
    request->sizeHigh = Field(payload, at::kSizeHigh);
    request->sizeLow = Field(payload, at::kSizeLow);
    request->name.assign(name, nameLength - 1);
    return true;
}

bool ParseExchangeRequest(WORD code, const BYTE* payload, DWORD length, ExchangeRequest* request)
{
    namespace at = protocol::at0002;   // 0x0107 and 0x0207 share its first four fields
    // The reads below use one set of offsets for all three codes, which holds only while these
    // agree.
    static_assert(at::kValue == protocol::at0107::kValue && at::kSizeHigh == protocol::at0107::kSizeHigh &&
                      at::kSizeLow == protocol::at0107::kSizeLow && at::kNameLength == protocol::at0107::kNameLength,
                  "the exchanges begin alike");
    if ((code != protocol::kCode0107 && code != protocol::kCode0207 && code != protocol::kCode0002) ||
        !LayoutValid(code, payload, length))
        return false;
    const bool buffer = code == protocol::kCode0002;
    const DWORD fixed = buffer ? at::kName : protocol::at0107::kName;
    const DWORD nameLength = Field(payload, at::kNameLength);   // without a NUL
    const char* name = reinterpret_cast<const char*>(payload + fixed);
    // An inner NUL would cut the name short when it is later passed on as a C string.
    if (nameLength == 0 || memchr(name, '\0', nameLength) != nullptr)
        return false;
    request->code = code;
    request->name.assign(name, nameLength);
    request->value = Field(payload, at::kValue);
    request->sizeHigh = Field(payload, at::kSizeHigh);
    request->sizeLow = Field(payload, at::kSizeLow);
    // For the two text codes these four fields keep what the caller had in them.
    if (buffer) {
        request->inputOffset = Field(payload, at::kInputOffset);
        request->inputLength = Field(payload, at::kInputLength);
        request->outputOffset = Field(payload, at::kOutputOffset);
        request->outputLength = Field(payload, at::kOutputLength);
    }
    return true;
}

WORD CarryOutExchange(const ExchangeRequest& r, BYTE* view, SIZE_T viewSize)
{
    // Only the bytes the client gave the mapping are the exchange's, and only those the view holds.
    const unsigned long long given = (static_cast<unsigned long long>(r.sizeHigh) << 32) | r.sizeLow;
    const unsigned long long size = given < viewSize ? given : viewSize;
    if (r.code == protocol::kCode0002) {
        // Both ranges are checked before the first write, so a refused exchange leaves the view
        // unchanged.
        if (!Within(r.inputOffset, r.inputLength, size) || !Within(r.outputOffset, r.outputLength, size))
            return kStatusNoMapping;
        // A value of 0x10F counts as 0x0F and gives 0x55.
        const BYTE mix = static_cast<BYTE>(0x5A ^ (r.value & 0xFF));
        for (DWORD i = 0; i < r.outputLength; ++i) {
            // Short input repeats: with three input bytes, output byte 4 takes input byte 1. The
            // test also avoids a modulo by zero.
            const BYTE in = r.inputLength ? view[r.inputOffset + i % r.inputLength] : 0;
            view[r.outputOffset + i] = static_cast<BYTE>(in ^ mix);
        }
        return 0;
    }
    using protocol::kTextAt;
    if (!Within(kTextAt, 0, size))
        return kStatusNoMapping;
    // Read once into a local, since the memory is shared and the length checked must be the length
    // used.
    const DWORD textLength = Field(view, protocol::kTextLengthAt);   // with its NUL
    // Zero is ruled out first, as textLength - 1 would wrap.
    if (textLength == 0 || !Within(kTextAt, textLength, size) || view[kTextAt + textLength - 1] != '\0')
        return kStatusNoMapping;
    const DWORD chars = textLength - 1;
    const DWORD result = r.code == protocol::kCode0107 ? chars : Checksum(view + kTextAt, chars);
    PutLe32(view + protocol::kTextResultAt, result);
    return 0;
}

bool PipeExists(const char* name)
{
    // The wait fails at once when there is no such pipe, and after its time-out when every
    // instance is taken.
    return WaitNamedPipeA(name, 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace tarnwick::sample
