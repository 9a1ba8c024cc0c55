// The sample Tarnwick Service's side of the pipe protocol, as pure functions of the bytes that
// arrived: which request it is, whether its payload matches its type's layout, and the
// service's own answers. The program around it (sample_service.cpp) does the pipe and the
// shared memory; everything here is plain data in, plain data out.
//
// The sample's answers (its own choice; the client passes them on unchanged):
//   every request type   status 0; data: the code (2 bytes), the payload length (4 bytes),
//                        a 32-bit FNV-1a checksum of the payload, then two bytes 0; 0x0000 puts
//                        the service's version word (0x00011E00) where the checksum goes
//   0x0106               makes the named mapping of the asked size; kept until 0x0100 arrives
//                        on the same connection, or the connection ends
//   0x0100               lets go of that connection's mapping
//   0x0107               writes the text's length without its NUL to the result word
//   0x0207               writes the FNV-1a checksum of the text (without its NUL)
//   0x0002               output byte i = input byte (i mod input length, 0 without input)
//                        XOR 0x5A XOR the low byte of the value
// Failures (their meanings are the protocol's, protocol.h): kStatusMalformed for a payload that
// does not match its type's layout, kStatusUnknownCode for a code outside the fifteen,
// kStatusNoMapping when the mapping could not be made, found, or is too small or unusable for
// what the request names, kStatusRefused when the caller may not have it done.
#pragma once

#include <windows.h>

#include <string>

#include "protocol.h"

namespace tarnwick::sample {

using protocol::kStatusMalformed;
using protocol::kStatusNoMapping;
using protocol::kStatusRefused;
using protocol::kStatusUnknownCode;
constexpr DWORD kServiceVersion = protocol::kRequiredVersion;
// A larger payload ends the connection: no request of the protocol needs that much.
constexpr DWORD kMaxPayload = 1u << 20;
// The service's own exit code (reported with ERROR_SERVICE_SPECIFIC_ERROR) when it does not
// start because another process holds the pipe's name.
constexpr DWORD kExitPipeNameTaken = 1;
// The one look at the system here, shared by the service and its installer: whether a pipe of
// this name exists, an instance of it free or not. Asked when the service has none of its own,
// it tells that another process holds the name.
bool PipeExists(const char* name);
// A mapping larger than this is refused: the paging file is shared by everyone.
constexpr unsigned long long kMaxMappingSize = 64ull << 20;

struct Answer {
    WORD status = 0;
    BYTE data[12] = {};
};

// True for the fifteen request codes.
bool IsKnownCode(WORD code);
// True when the payload is the type's fixed part followed by exactly the data lengths that its
// length fields give. False for an unknown code.
bool LayoutValid(WORD code, const BYTE* payload, DWORD length);

// Status 0 and the acknowledging data described above.
Answer Acknowledge(WORD code, const BYTE* payload, DWORD length);
// A failure status, with the code and length in the data so a maker sees what was refused.
Answer Refuse(WORD code, DWORD length, WORD status);

// 0x0106: the mapping's name (sent with its NUL) and size.
struct MappingRequest {
    std::string name;
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
};
// False when the payload is malformed or the name is empty, lacks its NUL or holds one inside.
bool ParseMappingRequest(const BYTE* payload, DWORD length, MappingRequest* request);

// 0x0107, 0x0207 and 0x0002: the mapping named in the request (sent without a NUL), the size the
// client gave it, and for 0x0002 the value and where input and output lie.
struct ExchangeRequest {
    WORD code = 0;
    std::string name;
    DWORD value = 0;
    DWORD sizeHigh = 0;
    DWORD sizeLow = 0;
    DWORD inputOffset = 0, inputLength = 0, outputOffset = 0, outputLength = 0;
};
bool ParseExchangeRequest(WORD code, const BYTE* payload, DWORD length, ExchangeRequest* request);

// Carries out an exchange on the mapping's bytes (view, viewSize bytes readable and writable):
// reads the inputs and writes the result or the output. Returns 0 or kStatusNoMapping when the
// request names bytes outside the size the client gave or outside the view.
WORD CarryOutExchange(const ExchangeRequest& request, BYTE* view, SIZE_T viewSize);

DWORD Checksum(const BYTE* bytes, DWORD length);   // FNV-1a, 32 bits

}  // namespace tarnwick::sample
