#include "sample_protocol.h"

#include <string.h>

namespace tarnwick::sample {
namespace {

// Each type's fixed part and the offsets, within it, of the fields that give its data lengths.
struct Layout {
    WORD code;
    DWORD fixed;
    int lengthFields[2];   // -1: none
};

constexpr Layout kLayouts[] = {
    {0x0000, 0, {-1, -1}},  {0x0001, 12, {8, -1}},  {0x0002, 36, {12, 16}},
    {0x0100, 0, {-1, -1}},  {0x0102, 18, {10, 14}}, {0x0103, 4, {0, -1}},
    {0x0104, 8, {0, -1}},   {0x0105, 16, {4, -1}},  {0x0106, 12, {8, -1}},
    {0x0107, 16, {12, -1}}, {0x0203, 4, {0, -1}},   {0x0204, 8, {0, -1}},
    {0x0205, 8, {0, 4}},    {0x0207, 16, {12, -1}}, {0x0305, 8, {0, 4}},
};

const Layout* FindLayout(WORD code)
{
    for (const Layout& layout : kLayouts) {
        if (layout.code == code)
            return &layout;
    }
    return nullptr;
}

DWORD Field(const BYTE* payload, DWORD offset)
{
    DWORD v;
    memcpy(&v, payload + offset, sizeof(v));
    return v;
}

void Put16(BYTE* at, WORD v)
{
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
}

void Put32(BYTE* at, DWORD v)
{
    memcpy(at, &v, sizeof(v));
}

// Whether [offset, offset + length) lies within size bytes, without 32-bit overflow.
bool Within(DWORD offset, DWORD length, unsigned long long size)
{
    return static_cast<unsigned long long>(offset) + length <= size;
}

}  // namespace

DWORD Checksum(const BYTE* bytes, DWORD length)
{
    DWORD h = 2166136261u;
    for (DWORD i = 0; i < length; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

bool IsKnownCode(WORD code)
{
    return FindLayout(code) != nullptr;
}

bool LayoutValid(WORD code, const BYTE* payload, DWORD length)
{
    const Layout* layout = FindLayout(code);
    if (!layout || length < layout->fixed)
        return false;
    unsigned long long expected = layout->fixed;
    for (int field : layout->lengthFields) {
        if (field >= 0)
            expected += Field(payload, static_cast<DWORD>(field));
    }
    return expected == length;
}

Answer Acknowledge(WORD code, const BYTE* payload, DWORD length)
{
    Answer a;
    Put16(a.data, code);
    Put32(a.data + 2, length);
    Put32(a.data + 6, code == kCodePing ? kServiceVersion : Checksum(payload, length));
    return a;
}

Answer Refuse(WORD code, DWORD length, WORD status)
{
    Answer a;
    a.status = status;
    Put16(a.data, code);
    Put32(a.data + 2, length);
    return a;
}

bool ParseMappingRequest(const BYTE* payload, DWORD length, MappingRequest* request)
{
    if (!LayoutValid(kCodeMakeMapping, payload, length))
        return false;
    const DWORD nameLength = Field(payload, 8);   // with its NUL
    const char* name = reinterpret_cast<const char*>(payload + 12);
    if (nameLength < 2 || name[nameLength - 1] != '\0' || strlen(name) != nameLength - 1)
        return false;
    request->sizeHigh = Field(payload, 0);
    request->sizeLow = Field(payload, 4);
    request->name.assign(name, nameLength - 1);
    return true;
}

bool ParseExchangeRequest(WORD code, const BYTE* payload, DWORD length, ExchangeRequest* request)
{
    if ((code != kCodeText1 && code != kCodeText2 && code != kCodeBuffer) ||
        !LayoutValid(code, payload, length))
        return false;
    const bool buffer = code == kCodeBuffer;
    const DWORD fixed = buffer ? 36 : 16;
    const DWORD nameLength = Field(payload, 12);   // without a NUL
    const char* name = reinterpret_cast<const char*>(payload + fixed);
    if (nameLength == 0 || memchr(name, '\0', nameLength) != nullptr)
        return false;
    request->code = code;
    request->name.assign(name, nameLength);
    request->value = Field(payload, 0);
    request->sizeHigh = Field(payload, 4);
    request->sizeLow = Field(payload, 8);
    if (buffer) {
        request->inputOffset = Field(payload, 20);
        request->inputLength = Field(payload, 24);
        request->outputOffset = Field(payload, 28);
        request->outputLength = Field(payload, 32);
    }
    return true;
}

WORD CarryOutExchange(const ExchangeRequest& r, BYTE* view, SIZE_T viewSize)
{
    // Only the bytes the client gave the mapping are the exchange's, and only those the view holds.
    const unsigned long long given = (static_cast<unsigned long long>(r.sizeHigh) << 32) | r.sizeLow;
    const unsigned long long size = given < viewSize ? given : viewSize;
    if (r.code == kCodeBuffer) {
        if (!Within(r.inputOffset, r.inputLength, size) || !Within(r.outputOffset, r.outputLength, size))
            return kStatusNoMapping;
        const BYTE mix = static_cast<BYTE>(0x5A ^ (r.value & 0xFF));
        for (DWORD i = 0; i < r.outputLength; ++i) {
            const BYTE in = r.inputLength ? view[r.inputOffset + i % r.inputLength] : 0;
            view[r.outputOffset + i] = static_cast<BYTE>(in ^ mix);
        }
        return 0;
    }
    if (!Within(kTextOffset, 0, size))
        return kStatusNoMapping;
    const DWORD textLength = Field(view, kTextLengthOffset);   // with its NUL
    if (textLength == 0 || !Within(kTextOffset, textLength, size) ||
        view[kTextOffset + textLength - 1] != '\0')
        return kStatusNoMapping;
    const DWORD chars = textLength - 1;
    const DWORD result = r.code == kCodeText1 ? chars : Checksum(view + kTextOffset, chars);
    Put32(view + kResultOffset, result);
    return 0;
}

}  // namespace tarnwick::sample
