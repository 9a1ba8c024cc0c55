// The Tarnwick pipe protocol, described once: every program that speaks the pipe (the client's
// senders, the sample service and its serving code, the stand-in and broken modes built on it,
// tarnwick-check) takes its codes, sizes, offsets, status values and default names from here.
// Internal: not installed with the SDK; the public records in service_client.h are the caller's
// view (they hold pointers) and are checked against this description below.
//
// On the wire every integer is little-endian and fields follow each other without gaps:
//   request  = header (code: 2 bytes, length: 4 bytes) + exactly `length` payload bytes;
//   payload  = the type's fixed part (32-bit fields, except the ten leading bytes of 0x0102)
//              + its data parts, each as long as a length field of the fixed part says;
//   reply    = 14 bytes in one write: status (2 bytes) + 12 data bytes the client hands on.
//
// Adding a request type: one row in kRequestShapes (and, if it carries names or texts with a
// meaning, its field offsets below), its record and sender in service_client.h and
// service_requests.cpp, and its answer in the sample service (sample_protocol.cpp, or
// serving.cpp for a type with a duty beyond the acknowledging answer). tarnwick-check and the
// broken modes need nothing more.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "service_client.h"

namespace tarnwick::protocol {

// ---------------------------------------------------------------------------------------
// Default names
// ---------------------------------------------------------------------------------------
inline constexpr char kDefaultPipeName[] = "\\\\.\\pipe\\TarnwickPipe";
inline constexpr char kServiceName[] = "TarnwickService";
// The service control manager keeps each service under its own key, which only
// administrators may make.
inline constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService";
inline constexpr char kServiceParametersKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";
inline constexpr char kVersionValue[] = "Version";
inline constexpr char kInstallPathValue[] = "InstallPath";
// The version this release installs and requires (1.30.0): major in bits 16 to 23, minor in
// bits 8 to 15, a third number in bits 0 to 7.
inline constexpr DWORD kRequiredVersion = 0x00011E00;
// Every pass of the client's wait for a free instance; the service keeps one free within it.
inline constexpr DWORD kInstanceWaitMs = 10000;
// The access a client opens the pipe with: read, write data, and set the handle's read mode
// (SetNamedPipeHandleState needs FILE_WRITE_ATTRIBUTES). Not GENERIC_WRITE: on a pipe that
// includes FILE_APPEND_DATA, which is FILE_CREATE_PIPE_INSTANCE, so an access list that rightly
// keeps instance creation from users would refuse them the client's own open.
inline constexpr DWORD kClientPipeAccess = FILE_GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
static_assert((kClientPipeAccess & FILE_CREATE_PIPE_INSTANCE) == 0, "a client never asks to serve the pipe");

// Shared-memory names: "Global\" + thread id + time (eight upper-case hex digits each) + "-"
// + the base name. The client's exchanges always use this base name and a 64-byte buffer.
inline constexpr char kSharedMemoryBaseName[] = "LIBTARNWICK_SHARE";
inline constexpr char kGlobalNamespace[] = "Global\\";
inline constexpr DWORD kSharedMemoryPrefixLength = 24;
inline constexpr DWORD kSharedMemoryNameCapacity = 64;
static_assert(sizeof(kGlobalNamespace) - 1 + 8 + 8 + 1 == kSharedMemoryPrefixLength,
              "namespace, two eight-digit numbers and a hyphen");

// The longest mapping name a service need accept (without its NUL).
inline constexpr DWORD kMaxMappingNameLength = MAX_PATH - 1;

// Whether name (length characters, no NUL among them) has the form the client's exchanges
// make: "Global\", sixteen upper-case hexadecimal digits, "-", then a base name of at least
// one character without a backslash. A service makes mappings of no other name for a caller.
constexpr bool IsClientMappingName(const char* name, size_t length)
{
    if (!name || length <= kSharedMemoryPrefixLength || length > kMaxMappingNameLength)
        return false;
    for (size_t i = 0; i < sizeof(kGlobalNamespace) - 1; ++i) {
        if (name[i] != kGlobalNamespace[i])
            return false;
    }
    for (size_t i = sizeof(kGlobalNamespace) - 1; i < kSharedMemoryPrefixLength - 1; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    if (name[kSharedMemoryPrefixLength - 1] != '-')
        return false;
    for (size_t i = kSharedMemoryPrefixLength; i < length; ++i) {
        if (name[i] == '\\' || name[i] == '\0')
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Request codes
// ---------------------------------------------------------------------------------------
inline constexpr WORD kCode0000 = 0x0000;   // no payload; the sample answers with its version
inline constexpr WORD kCode0001 = 0x0001;
inline constexpr WORD kCode0002 = 0x0002;   // buffer exchange through a mapping
inline constexpr WORD kCode0100 = 0x0100;   // the mapping of 0x0106 may be let go
inline constexpr WORD kCode0102 = 0x0102;
inline constexpr WORD kCode0103 = 0x0103;
inline constexpr WORD kCode0104 = 0x0104;
inline constexpr WORD kCode0105 = 0x0105;
inline constexpr WORD kCode0106 = 0x0106;   // make a named mapping of the given size
inline constexpr WORD kCode0107 = 0x0107;   // text exchange through a mapping
inline constexpr WORD kCode0203 = 0x0203;
inline constexpr WORD kCode0204 = 0x0204;
inline constexpr WORD kCode0205 = 0x0205;
inline constexpr WORD kCode0207 = 0x0207;   // text exchange through a mapping
inline constexpr WORD kCode0305 = 0x0305;

// ---------------------------------------------------------------------------------------
// Header and reply
// ---------------------------------------------------------------------------------------
inline constexpr DWORD kHeaderSize = 6;
inline constexpr DWORD kHeaderCodeAt = 0;     // 16 bits
inline constexpr DWORD kHeaderLengthAt = 2;   // 32 bits
inline constexpr DWORD kReplySize = 14;
inline constexpr DWORD kReplyStatusAt = 0;    // 16 bits
inline constexpr DWORD kReplyDataAt = 2;
inline constexpr DWORD kReplyDataSize = 12;
static_assert(sizeof(ServiceRequestHeader) == kHeaderSize, "the header is six packed bytes");
static_assert(sizeof(ServiceReply) == kReplySize, "the reply is fourteen packed bytes");
static_assert(offsetof(ServiceReply, data) == kReplyDataAt, "status, then the data");

// ---------------------------------------------------------------------------------------
// Status values: one meaning each, whichever program answers
// ---------------------------------------------------------------------------------------
inline constexpr WORD kStatusOk = 0;   // the request was carried out
// Set by the client itself, never sent by a service (service_client.h names them too).
inline constexpr WORD kStatusSendFailed = PIPE_STATUS_SEND_FAILED;         // header not written
inline constexpr WORD kStatusReceiveFailed = PIPE_STATUS_RECEIVE_FAILED;   // reply not read
// Sent by the service.
inline constexpr WORD kStatusMalformed = 0x0E01;     // payload does not match its type's layout
                                                     // (lengths, a name or text without its NUL)
inline constexpr WORD kStatusUnknownCode = 0x0E02;   // not one of the fifteen codes
inline constexpr WORD kStatusNoMapping = 0x0E03;     // the mapping could not be made or found, or
                                                     // is too small or unusable for the request
inline constexpr WORD kStatusRefused = 0x0E04;       // the caller may not do this: a mapping it
                                                     // may not open, a name not of the client's form

// ---------------------------------------------------------------------------------------
// Request shapes: one row per type
// ---------------------------------------------------------------------------------------
inline constexpr uint8_t kNoField = 0xFF;

struct RequestShape {
    WORD code;
    uint32_t fixedBytes;     // the fixed part before the data parts
    uint8_t dataParts;       // 0, 1 or 2 data parts after the fixed part
    uint8_t lengthAt[2];     // offset in the fixed part of each data part's 32-bit length
};

inline constexpr RequestShape kRequestShapes[] = {
    // code       fixed  parts  lengths at
    {kCode0000,   0,     0,     {kNoField, kNoField}},
    {kCode0001,   12,    1,     {8, kNoField}},
    {kCode0002,   36,    2,     {12, 16}},        // name (no NUL), text (with NUL)
    {kCode0100,   0,     0,     {kNoField, kNoField}},
    {kCode0102,   18,    2,     {10, 14}},        // ten leading bytes, then the two lengths
    {kCode0103,   4,     1,     {0, kNoField}},
    {kCode0104,   8,     1,     {0, kNoField}},
    {kCode0105,   16,    1,     {4, kNoField}},
    {kCode0106,   12,    1,     {8, kNoField}},   // name with its NUL
    {kCode0107,   16,    1,     {12, kNoField}},  // name without a NUL
    {kCode0203,   4,     1,     {0, kNoField}},
    {kCode0204,   8,     1,     {0, kNoField}},
    {kCode0205,   8,     2,     {0, 4}},
    {kCode0207,   16,    1,     {12, kNoField}},  // name without a NUL
    {kCode0305,   8,     2,     {0, 4}},
};
inline constexpr size_t kRequestTypeCount = sizeof(kRequestShapes) / sizeof(kRequestShapes[0]);
static_assert(kRequestTypeCount == 15, "fifteen request types");

// The largest fixed part of any type: a reader may hold a fixed part in this many bytes.
inline constexpr uint32_t kMaxFixedBytes = 36;
constexpr bool FixedPartsFit()
{
    for (const RequestShape& shape : kRequestShapes) {
        if (shape.fixedBytes > kMaxFixedBytes)
            return false;
    }
    return true;
}
static_assert(FixedPartsFit(), "every fixed part fits kMaxFixedBytes");

// nullptr: not a code of the protocol.
constexpr const RequestShape* FindShape(WORD code)
{
    for (const RequestShape& shape : kRequestShapes) {
        if (shape.code == code)
            return &shape;
    }
    return nullptr;
}

constexpr DWORD GetLe16(const BYTE* at) { return static_cast<DWORD>(at[0] | at[1] << 8); }
constexpr DWORD GetLe32(const BYTE* at)
{
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 |
           static_cast<DWORD>(at[2]) << 16 | static_cast<DWORD>(at[3]) << 24;
}
inline void PutLe16(BYTE* at, WORD v)
{
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLe32(BYTE* at, DWORD v)
{
    at[0] = static_cast<BYTE>(v);
    at[1] = static_cast<BYTE>(v >> 8);
    at[2] = static_cast<BYTE>(v >> 16);
    at[3] = static_cast<BYTE>(v >> 24);
}

// The payload length that the fixed part's length fields call for (the fixed part plus every
// data part), worked out wider than 32 bits. fixed holds at least shape.fixedBytes bytes.
constexpr unsigned long long ExpectedPayload(const RequestShape& shape, const BYTE* fixed)
{
    unsigned long long total = shape.fixedBytes;
    for (uint8_t i = 0; i < shape.dataParts; ++i)
        total += GetLe32(fixed + shape.lengthAt[i]);
    return total;
}

// Whether a payload of length bytes is the type's fixed part followed by exactly the data
// lengths its fields give. False for an unknown code.
constexpr bool PayloadMatchesShape(WORD code, const BYTE* payload, DWORD length)
{
    const RequestShape* shape = FindShape(code);
    if (!shape || length < shape->fixedBytes)
        return false;
    return ExpectedPayload(*shape, payload) == length;
}

// Header bytes in, code and length out.
constexpr void ReadHeader(const BYTE* header, WORD* code, DWORD* length)
{
    *code = static_cast<WORD>(GetLe16(header + kHeaderCodeAt));
    *length = GetLe32(header + kHeaderLengthAt);
}

inline void WriteHeader(BYTE* header, WORD code, DWORD length)
{
    PutLe16(header + kHeaderCodeAt, code);
    PutLe32(header + kHeaderLengthAt, length);
}

// The fourteen reply bytes for a status and its data.
inline void WriteReply(BYTE* reply, WORD status, const BYTE* data /* kReplyDataSize bytes */)
{
    PutLe16(reply + kReplyStatusAt, status);
    for (DWORD i = 0; i < kReplyDataSize; ++i)
        reply[kReplyDataAt + i] = data[i];
}

// ---------------------------------------------------------------------------------------
// Fields of the mapping requests (offsets in the fixed part)
// ---------------------------------------------------------------------------------------
// 0x0106: make the mapping. The name is sent with its NUL, and its length counts it.
namespace at0106 {
inline constexpr DWORD kSizeHigh = 0;
inline constexpr DWORD kSizeLow = 4;
inline constexpr DWORD kNameLength = 8;
inline constexpr DWORD kName = 12;
}  // namespace at0106

// 0x0107 and 0x0207: the text exchange. The name is sent without a NUL.
namespace at0107 {
inline constexpr DWORD kValue = 0;
inline constexpr DWORD kSizeHigh = 4;
inline constexpr DWORD kSizeLow = 8;
inline constexpr DWORD kNameLength = 12;
inline constexpr DWORD kName = 16;
}  // namespace at0107

// 0x0002: the buffer exchange. The name is sent without a NUL, then the text with its NUL.
namespace at0002 {
inline constexpr DWORD kValue = 0;
inline constexpr DWORD kSizeHigh = 4;
inline constexpr DWORD kSizeLow = 8;
inline constexpr DWORD kNameLength = 12;
inline constexpr DWORD kTextLength = 16;
inline constexpr DWORD kInputOffset = 20;
inline constexpr DWORD kInputLength = 24;
inline constexpr DWORD kOutputOffset = 28;
inline constexpr DWORD kOutputLength = 32;
inline constexpr DWORD kName = 36;
}  // namespace at0002

// ---------------------------------------------------------------------------------------
// Mapping layouts
// ---------------------------------------------------------------------------------------
// 0x0107 / 0x0207: the result word at 0 (written by the service), the text's length with its
// NUL at 4, the text with its NUL at 8. The mapping is the text's length with its NUL plus 8.
inline constexpr DWORD kTextResultAt = 0;
inline constexpr DWORD kTextLengthAt = 4;
inline constexpr DWORD kTextAt = 8;
// 0x0002: the client puts the input at 0 and the output right after it (input offset 0,
// output offset = input length); the mapping is input length + output length, or this many
// bytes when both are 0. The service reads and writes where the request's offsets say.
inline constexpr DWORD kEmptyBufferMappingSize = 8;

// The public records lay their fixed parts out exactly as the table says.
static_assert(offsetof(Request0001, data) == 12 && offsetof(Request0001, dataLength) == 8, "0x0001");
static_assert(offsetof(Request0002, name) == at0002::kName &&
              offsetof(Request0002, nameLength) == at0002::kNameLength &&
              offsetof(Request0002, textLength) == at0002::kTextLength &&
              offsetof(Request0002, inputOffset) == at0002::kInputOffset &&
              offsetof(Request0002, inputLength) == at0002::kInputLength &&
              offsetof(Request0002, outputOffset) == at0002::kOutputOffset &&
              offsetof(Request0002, outputLength) == at0002::kOutputLength, "0x0002");
static_assert(offsetof(Request0102, data1) == 18 && offsetof(Request0102, length1) == 10 &&
              offsetof(Request0102, length2) == 14, "0x0102");
static_assert(offsetof(Request0103, text) == 4, "0x0103");
static_assert(offsetof(Request0104, text) == 8, "0x0104");
static_assert(offsetof(Request0105, text) == 16 && offsetof(Request0105, textLength) == 4, "0x0105");
static_assert(offsetof(Request0106, name) == at0106::kName &&
              offsetof(Request0106, nameLength) == at0106::kNameLength &&
              offsetof(Request0106, sizeLow) == at0106::kSizeLow, "0x0106");
static_assert(offsetof(Request0107, name) == at0107::kName &&
              offsetof(Request0107, nameLength) == at0107::kNameLength &&
              offsetof(Request0107, sizeLow) == at0107::kSizeLow, "0x0107");
static_assert(offsetof(Request0203, text) == 4, "0x0203");
static_assert(offsetof(Request0204, text) == 8, "0x0204");
static_assert(offsetof(Request0205, data1) == 8, "0x0205");
static_assert(offsetof(Request0207, name) == at0107::kName, "0x0207");
static_assert(offsetof(Request0305, data1) == 8, "0x0305");

}  // namespace tarnwick::protocol
