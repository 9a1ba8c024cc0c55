// The Tarnwick service pipe client: framed requests to the running Tarnwick Service over its
// named pipe, and exchanges whose bulk data travels through named shared memory.
//
// Every integer on the pipe is little-endian and fields follow each other without gaps, so the
// wire records below are byte-packed. Texts are NUL-terminated strings in the ANSI code page.
// Results are int 1 for success and 0 for failure; nothing throws, logs or allocates.
// Usable from C99 and C++11 or later; any thread may call; every connection, mapping and view that a
// call opens is closed before it returns. Link: the support library (advapi32).
#pragma once

#include <windows.h>
#include <stddef.h>

// Declared not to throw (as C libraries' headers do), so that C++ callers need no unwinding
// code, and with it no C++ runtime, around these calls.
#ifndef TARNWICK_NOTHROW
#if defined(__cplusplus) && defined(__GNUC__)
#define TARNWICK_NOTHROW __attribute__((nothrow))
#else
#define TARNWICK_NOTHROW
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Status values the client itself stores in ServiceReply.status.
enum {
    PIPE_STATUS_SEND_FAILED    = 0x8001,   // the request header was not written in full
    PIPE_STATUS_RECEIVE_FAILED = 0x8002,   // the reply was not read in full
};

#pragma pack(push, 1)

// Sent at the start of every request; `length` payload bytes follow it.
typedef struct ServiceRequestHeader {
    WORD  code;
    DWORD length;
} ServiceRequestHeader;

// The service's answer to one request. `data` is handed to the caller exactly as received.
typedef struct ServiceReply {
    WORD status;   // 0: carried out; PIPE_STATUS_*: transport failure; else the service's own
    BYTE data[12];
} ServiceReply;

// Request records: the caller's view of a request, not wire records. The fixed part's fields
// are as they go on the pipe, but one pointer per data part follows them, and pointers never
// go on the pipe: a record's size is not the request's, and a server cannot read one off the
// pipe. The data parts' lengths are read from the fixed part's length fields.

// 0x0000 and 0x0100 carry no payload; their senders take no record.
typedef struct Request0000 Request0000;
typedef struct Request0100 Request0100;

typedef struct Request0001 {
    DWORD       valueA;
    DWORD       valueB;
    DWORD       dataLength;
    const void* data;
} Request0001;

typedef struct Request0002 {
    DWORD       value;
    DWORD       sizeHigh;       // mapping size
    DWORD       sizeLow;
    DWORD       nameLength;     // without NUL; the name is sent without it
    DWORD       textLength;     // with NUL
    DWORD       inputOffset;
    DWORD       inputLength;
    DWORD       outputOffset;
    DWORD       outputLength;
    const char* name;
    const char* text;
} Request0002;

typedef struct Request0102 {
    BYTE        leading[10];    // passed through unread
    DWORD       length1;        // at offset 10: off the 4-byte grid
    DWORD       length2;        // at offset 14
    const void* data1;
    const void* data2;
} Request0102;

typedef struct Request0103 {
    DWORD       textLength;     // with NUL; 0 when there is no text
    const char* text;
} Request0103;

typedef struct Request0104 {
    DWORD       textLength;     // with NUL; 0 when there is no text
    DWORD       value;
    const char* text;
} Request0104;

typedef struct Request0105 {
    DWORD       value;
    DWORD       textLength;     // with NUL
    DWORD       value1;
    DWORD       value2;
    const char* text;
} Request0105;

typedef struct Request0106 {
    DWORD       sizeHigh;       // mapping size
    DWORD       sizeLow;
    DWORD       nameLength;     // with NUL; the name is sent with it
    const char* name;
} Request0106;

typedef struct Request0107 {
    DWORD       value;
    DWORD       sizeHigh;       // mapping size
    DWORD       sizeLow;
    DWORD       nameLength;     // without NUL; the name is sent without it
    const char* name;
} Request0107;

typedef struct Request0203 {
    DWORD       textLength;
    const char* text;
} Request0203;

typedef struct Request0204 {
    DWORD       textLength;
    DWORD       value;
    const char* text;
} Request0204;

typedef struct Request0205 {
    DWORD       length1;
    DWORD       length2;
    const void* data1;
    const void* data2;
} Request0205;

typedef struct Request0207 {
    DWORD       value;
    DWORD       sizeHigh;
    DWORD       sizeLow;
    DWORD       nameLength;     // without NUL
    const char* name;
} Request0207;

typedef struct Request0305 {
    DWORD       length1;
    DWORD       length2;
    const void* data1;
    const void* data2;
} Request0305;

#pragma pack(pop)

// ---------------------------------------------------------------------------------------
// Connection and framing
// ---------------------------------------------------------------------------------------

// Connects to the service's pipe (pipeName null: "\\.\pipe\TarnwickPipe"), waiting up to 10 s
// per try for a free instance and trying again while another client takes it first. Returns
// the connection, which the caller closes with CloseHandle; INVALID_HANDLE_VALUE at once when
// no such pipe exists, after a wait when no instance became free, or on any other error.
// On the default pipe (pipeName null, or that name in any case) it first asks who serves the
// instance it got: once the service control manager knows a service "TarnwickService", only
// that service's own running process may; another server (one that took the name while the
// service is stopped, or an extra instance beside it) has its connection closed before a byte
// is written, and the call fails as when no service answers. With no such service registered
// (a stand-in during development) nothing is compared; on Windows 2000, XP and 2003, which
// cannot name a pipe's server, it connects without asking.
// The open asks for no particular quality of service, so the server may impersonate the
// caller at full impersonation level: act as the caller's account towards objects on this
// machine for as long as the connection lasts (a server can only once it has read from the
// pipe, so a refused one never can). Any other name is the caller's to vouch for: whichever
// process serves it is given this, so pass only names of a server you trust.
HANDLE ConnectServicePipe(const char* pipeName) TARNWICK_NOTHROW;

// One blocking WriteFile / ReadFile of count bytes on the connection. Returns 1 only when
// exactly count bytes were transferred; a short transfer is not continued and gives 0.
int WritePipeExact(HANDLE pipe, const void* bytes, DWORD count) TARNWICK_NOTHROW;
int ReadPipeExact(HANDLE pipe, void* buffer, DWORD count) TARNWICK_NOTHROW;

// Writes the six header bytes (code, then length) in one write. Returns WritePipeExact's result.
int SendRequestHeader(HANDLE pipe, const ServiceRequestHeader* header) TARNWICK_NOTHROW;

// Reads the fourteen reply bytes in one read, blocking until the service answers or closes the
// connection. Returns 1 when all fourteen arrived; else 0 with status PIPE_STATUS_RECEIVE_FAILED
// (a reply sent in pieces fails too). reply null: 0, nothing is read.
int ReceiveReply(HANDLE pipe, ServiceReply* reply) TARNWICK_NOTHROW;

// ---------------------------------------------------------------------------------------
// Senders: one request exchange on an open connection, which they neither open nor close.
// They write the header (length: the fixed part plus the data lengths its length fields
// give), the fixed part exactly as the record holds it and each data part, then read the
// reply into the required reply record. Returns 1 when all was written and a whole reply read,
// whatever its status; 0 otherwise: status PIPE_STATUS_SEND_FAILED when the header did not go
// out, PIPE_STATUS_RECEIVE_FAILED when the reply did not come in, status untouched when a
// later part did not go out. A record whose lengths add up past 32 bits is refused with 0
// before anything is sent, the reply left as it was.
// ---------------------------------------------------------------------------------------

int SendRequest0000(HANDLE pipe, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0001(HANDLE pipe, const Request0001* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0002(HANDLE pipe, const Request0002* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0100(HANDLE pipe, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0102(HANDLE pipe, const Request0102* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0103(HANDLE pipe, const Request0103* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0104(HANDLE pipe, const Request0104* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0105(HANDLE pipe, const Request0105* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0106(HANDLE pipe, const Request0106* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0107(HANDLE pipe, const Request0107* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0203(HANDLE pipe, const Request0203* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0204(HANDLE pipe, const Request0204* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0205(HANDLE pipe, const Request0205* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0207(HANDLE pipe, const Request0207* request, ServiceReply* reply) TARNWICK_NOTHROW;
int SendRequest0305(HANDLE pipe, const Request0305* request, ServiceReply* reply) TARNWICK_NOTHROW;

// ---------------------------------------------------------------------------------------
// Calls: connect to pipeName (null: the default pipe), send one request, read its reply,
// close. Texts go with their NUL and their length counts it. Returns 1 when the service
// answered: its verdict is in reply->status (0: carried out). Returns 0 when a required text is
// null, when a text's length with its NUL or the whole request does not fit in 32 bits, or
// when no service answers on the pipe (in these cases nothing is sent and the reply is
// untouched), or when the exchange broke (status PIPE_STATUS_* as for the senders). A null
// reply reads the answer into the call's own record and drops it.
// ---------------------------------------------------------------------------------------

// 0x0000, no payload.
int CallService0000(const char* pipeName, ServiceReply* reply) TARNWICK_NOTHROW;
// 0x0103 / 0x0203 with the text; a null text is sent with length 0 and no bytes.
int CallService0103(const char* pipeName, const char* text /* may be null */,
                    ServiceReply* reply) TARNWICK_NOTHROW;
int CallService0203(const char* pipeName, const char* text /* may be null */,
                    ServiceReply* reply) TARNWICK_NOTHROW;
// 0x0104 / 0x0204 with the text and the value 0; a null text is sent with length 0.
int CallService0104(const char* pipeName, const char* text /* may be null */,
                    ServiceReply* reply) TARNWICK_NOTHROW;
int CallService0204(const char* pipeName, const char* text /* may be null */,
                    ServiceReply* reply) TARNWICK_NOTHROW;
// 0x0105 with the value 0, the text (required) and value1, value2 unchanged.
int CallService0105(const char* pipeName, const char* text, DWORD value1, DWORD value2,
                    ServiceReply* reply) TARNWICK_NOTHROW;
// 0x0205 with the text (required), then the 14 bytes "*** DUMMY ***" and its NUL.
int CallService0205(const char* pipeName, const char* text, ServiceReply* reply) TARNWICK_NOTHROW;
// 0x0305 with text1 and text2 (both required).
int CallService0305(const char* pipeName, const char* text1, const char* text2,
                    ServiceReply* reply) TARNWICK_NOTHROW;

// ---------------------------------------------------------------------------------------
// Shared-memory exchanges
// ---------------------------------------------------------------------------------------

// Bulk data travels through a named mapping that the service makes on request, always over
// the default pipe; only the name, the size and offsets go through the pipe.

// Writes "Global\<thread id><time>-<baseName>" (24-character prefix, 8 hex digits each) into
// buffer of capacity bytes, always NUL-terminated. Returns the name's length; capacity when
// the base name had to be cut; 0 (empty text) when capacity is below 26. Unique per thread
// and second.
DWORD MakeSharedMemoryName(char* buffer, const char* baseName, DWORD capacity) TARNWICK_NOTHROW;

// Creates (or opens, when it exists, with its old size) a paging-file mapping of that name
// and size that the service and interactive users may read and write. Returns its handle,
// which the caller closes; INVALID_HANDLE_VALUE when the security attributes could not be
// made; null when the system refused the mapping.
HANDLE CreateSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow) TARNWICK_NOTHROW;

// Opens the named mapping for reading and writing, not inheritable. Returns its handle, which
// the caller closes; null when there is none or access is refused.
HANDLE OpenSharedMemory(const char* name) TARNWICK_NOTHROW;

// Maps a view of the whole mapping for reading and writing. Returns its address, which the
// caller releases with UnmapViewOfFile; null on failure.
void*  MapSharedMemory(HANDLE mapping) TARNWICK_NOTHROW;

// Pure: grows *size to the smallest value not below it for which base + *size is a multiple
// of four. When no such value fits in 32 bits (a size within 3 of 4 GiB), *size is left as it
// was, so it is never made smaller; base + *size is then not a multiple of four, which is how
// a caller tells. Returns base modulo 4 in either case.
DWORD  AlignToDword(DWORD base, DWORD* size) TARNWICK_NOTHROW;

// Asks the service, over the open connection, to make the named mapping of that size (0x0106,
// the name with its NUL); reply null: a record of its own. Returns 0 when name is null
// (nothing sent), else the sender's result; the service's verdict is in reply->status.
int    RequestServiceMapping(HANDLE pipe, const char* name, DWORD sizeHigh, DWORD sizeLow,
                             ServiceReply* reply) TARNWICK_NOTHROW;

// Has the service make the named mapping over its own connection to the default pipe, opens
// it, and tells the service (0x0100) that it may let go. Returns the opened mapping's handle,
// which the caller closes; null when there is no service, it refused, or the mapping could
// not be opened. The connection is closed before it returns.
HANDLE OpenServiceSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow) TARNWICK_NOTHROW;

// Mapped exchanges: connect to pipeName (null: the default pipe), have the service make a
// mapping (over the default pipe), fill it, send the request and read the results out of the
// mapping. Return 1 when every step worked and the service answered with status 0; 0
// otherwise, with result or output left unwritten. text is required (null: 0, nothing sent).

// 0x0107 / 0x0207: the text goes into the mapping; *result (may be null) receives the 32-bit
// value the service left there.
int    CallServiceMapped0107(const char* pipeName, const char* text,
                             DWORD* result) TARNWICK_NOTHROW;
int    CallServiceMapped0207(const char* pipeName, const char* text,
                             DWORD* result) TARNWICK_NOTHROW;

// 0x0002: value and text go with the request; inputLength bytes of input (null: zeros) are
// placed in the mapping, and outputLength bytes that the service writes behind them are
// copied to output (may be null). inputLength + outputLength must stay below 4 GiB.
int    CallServiceMapped0002(const char* pipeName, const char* text, DWORD value,
                             const void* input, DWORD inputLength,
                             void* output, DWORD outputLength) TARNWICK_NOTHROW;

#ifdef __cplusplus
}  // extern "C"

// Wire layouts, checked where the compiler sees them.
static_assert(sizeof(ServiceRequestHeader) == 6, "header is six bytes on the pipe");
static_assert(offsetof(ServiceRequestHeader, length) == 2, "length follows code");
static_assert(sizeof(ServiceReply) == 14, "reply is fourteen bytes on the pipe");
static_assert(offsetof(ServiceReply, data) == 2, "data follows status");

static_assert(offsetof(Request0001, valueB) == 4 && offsetof(Request0001, dataLength) == 8 &&
              offsetof(Request0001, data) == 12, "Request0001 fixed part");
static_assert(offsetof(Request0002, sizeHigh) == 4 && offsetof(Request0002, sizeLow) == 8 &&
              offsetof(Request0002, nameLength) == 12 && offsetof(Request0002, textLength) == 16 &&
              offsetof(Request0002, inputOffset) == 20 && offsetof(Request0002, inputLength) == 24 &&
              offsetof(Request0002, outputOffset) == 28 && offsetof(Request0002, outputLength) == 32 &&
              offsetof(Request0002, name) == 36, "Request0002 fixed part");
static_assert(offsetof(Request0102, length1) == 10 && offsetof(Request0102, length2) == 14 &&
              offsetof(Request0102, data1) == 18, "Request0102 fixed part");
static_assert(offsetof(Request0103, text) == 4, "Request0103 fixed part");
static_assert(offsetof(Request0104, value) == 4 && offsetof(Request0104, text) == 8,
              "Request0104 fixed part");
static_assert(offsetof(Request0105, textLength) == 4 && offsetof(Request0105, value1) == 8 &&
              offsetof(Request0105, value2) == 12 && offsetof(Request0105, text) == 16,
              "Request0105 fixed part");
static_assert(offsetof(Request0106, sizeLow) == 4 && offsetof(Request0106, nameLength) == 8 &&
              offsetof(Request0106, name) == 12, "Request0106 fixed part");
static_assert(offsetof(Request0107, sizeHigh) == 4 && offsetof(Request0107, sizeLow) == 8 &&
              offsetof(Request0107, nameLength) == 12 && offsetof(Request0107, name) == 16,
              "Request0107 fixed part");
static_assert(offsetof(Request0203, text) == 4, "Request0203 fixed part");
static_assert(offsetof(Request0204, value) == 4 && offsetof(Request0204, text) == 8,
              "Request0204 fixed part");
static_assert(offsetof(Request0205, length2) == 4 && offsetof(Request0205, data1) == 8,
              "Request0205 fixed part");
static_assert(offsetof(Request0207, sizeHigh) == 4 && offsetof(Request0207, sizeLow) == 8 &&
              offsetof(Request0207, nameLength) == 12 && offsetof(Request0207, name) == 16,
              "Request0207 fixed part");
static_assert(offsetof(Request0305, length2) == 4 && offsetof(Request0305, data1) == 8,
              "Request0305 fixed part");
#endif
