// The Tarnwick service pipe client: framed requests to the running Tarnwick Service over its
// named pipe, and exchanges whose bulk data travels through named shared memory.
//
// Every integer on the pipe is little-endian and fields follow each other without gaps, so the
// wire records below are byte-packed. Texts are NUL-terminated strings in the ANSI code page.
// Results are int 1 for success and 0 for failure; nothing throws, logs or allocates.
#pragma once

#include <windows.h>
#include <stddef.h>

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

// Request records: the fixed part exactly as it goes on the pipe, then one pointer per data
// part. The data parts' lengths are read from the fixed part's length fields.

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

// Connects to the service's pipe (null: "\\.\pipe\TarnwickPipe"), waiting up to 10 s per try
// for a free instance. INVALID_HANDLE_VALUE when no connection could be made. The caller
// closes the handle with CloseHandle.
HANDLE ConnectServicePipe(const char* pipeName);

// One WriteFile / ReadFile; 1 only when exactly count bytes were transferred.
int WritePipeExact(HANDLE pipe, const void* bytes, DWORD count);
int ReadPipeExact(HANDLE pipe, void* buffer, DWORD count);

int SendRequestHeader(HANDLE pipe, const ServiceRequestHeader* header);

// Reads the fourteen reply bytes in one read; on failure stores PIPE_STATUS_RECEIVE_FAILED and
// returns 0. It blocks until the service answers or closes the connection.
int ReceiveReply(HANDLE pipe, ServiceReply* reply);

// ---------------------------------------------------------------------------------------
// Senders: one request exchange on an open connection. 1 when the request was written and a
// whole reply read (whatever its status); the reply record is required. A record whose lengths
// add up past 32 bits is refused with 0 before anything is sent, the reply left as it was.
// ---------------------------------------------------------------------------------------

int SendRequest0000(HANDLE pipe, ServiceReply* reply);
int SendRequest0001(HANDLE pipe, const Request0001* request, ServiceReply* reply);
int SendRequest0002(HANDLE pipe, const Request0002* request, ServiceReply* reply);
int SendRequest0100(HANDLE pipe, ServiceReply* reply);
int SendRequest0102(HANDLE pipe, const Request0102* request, ServiceReply* reply);
int SendRequest0103(HANDLE pipe, const Request0103* request, ServiceReply* reply);
int SendRequest0104(HANDLE pipe, const Request0104* request, ServiceReply* reply);
int SendRequest0105(HANDLE pipe, const Request0105* request, ServiceReply* reply);
int SendRequest0106(HANDLE pipe, const Request0106* request, ServiceReply* reply);
int SendRequest0107(HANDLE pipe, const Request0107* request, ServiceReply* reply);
int SendRequest0203(HANDLE pipe, const Request0203* request, ServiceReply* reply);
int SendRequest0204(HANDLE pipe, const Request0204* request, ServiceReply* reply);
int SendRequest0205(HANDLE pipe, const Request0205* request, ServiceReply* reply);
int SendRequest0207(HANDLE pipe, const Request0207* request, ServiceReply* reply);
int SendRequest0305(HANDLE pipe, const Request0305* request, ServiceReply* reply);

// ---------------------------------------------------------------------------------------
// Calls: connect, one request, close. 1 when the service answered; its verdict is in
// reply->status. A null reply reads the answer into the call's own record and drops it.
// Texts marked "may be null" are then sent with length 0. A text whose length with its NUL, or
// whose request, does not fit in 32 bits gives 0 before any connection is made.
// ---------------------------------------------------------------------------------------

int CallService0000(const char* pipeName, ServiceReply* reply);
int CallService0103(const char* pipeName, const char* text /* may be null */, ServiceReply* reply);
int CallService0203(const char* pipeName, const char* text /* may be null */, ServiceReply* reply);
int CallService0104(const char* pipeName, const char* text /* may be null */, ServiceReply* reply);
int CallService0204(const char* pipeName, const char* text /* may be null */, ServiceReply* reply);
int CallService0105(const char* pipeName, const char* text, DWORD value1, DWORD value2,
                    ServiceReply* reply);
int CallService0205(const char* pipeName, const char* text, ServiceReply* reply);
int CallService0305(const char* pipeName, const char* text1, const char* text2,
                    ServiceReply* reply);

// ---------------------------------------------------------------------------------------
// Shared-memory exchanges
// ---------------------------------------------------------------------------------------

// "Global\<thread id><time>-<base name>" in buffer; 0 when capacity < 26, capacity when cut,
// else the name's length.
DWORD MakeSharedMemoryName(char* buffer, const char* baseName, DWORD capacity);
// INVALID_HANDLE_VALUE when the security attributes could not be made; null when refused.
HANDLE CreateSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow);
HANDLE OpenSharedMemory(const char* name);
void*  MapSharedMemory(HANDLE mapping);
DWORD  AlignToDword(DWORD base, DWORD* size);
int    RequestServiceMapping(HANDLE pipe, const char* name, DWORD sizeHigh, DWORD sizeLow,
                             ServiceReply* reply);
HANDLE OpenServiceSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow);
int    CallServiceMapped0107(const char* pipeName, const char* text, DWORD* result);
int    CallServiceMapped0207(const char* pipeName, const char* text, DWORD* result);
int    CallServiceMapped0002(const char* pipeName, const char* text, DWORD value,
                             const void* input, DWORD inputLength,
                             void* output, DWORD outputLength);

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
