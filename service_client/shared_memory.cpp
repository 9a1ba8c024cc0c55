// Exchanges whose data travel through named shared memory that the service makes on request,
// and the library's functions for named shared memory.
#include "pipe_exchange.h"
#include "shared_memory_detail.h"

#include <string.h>
#include <time.h>

#include <support.h>
#include <unique.h>

namespace tarnwick {
namespace {

using detail::AddSize32;
using detail::kSharedMemoryBaseName;
using detail::kSharedMemoryMinCapacity;
using detail::kSharedMemoryPrefixLength;
using detail::TextLength32;

using protocol::kGlobalNamespace;
constexpr DWORD kNameBufferSize = protocol::kSharedMemoryNameCapacity;
// The name every exchange makes: the whole base name fits the buffer, so it is never cut.
constexpr DWORD kCallNameLength = kSharedMemoryPrefixLength + sizeof(kSharedMemoryBaseName) - 1;
static_assert(kCallNameLength < kNameBufferSize, "the call's name is never cut");
// A text exchange's mapping: 32-bit result, 32-bit text length, then the text.
constexpr DWORD kTextResultOffset = protocol::kTextResultAt;
constexpr DWORD kTextLengthOffset = protocol::kTextLengthAt;
constexpr DWORD kTextOffset = protocol::kTextAt;
// A buffer exchange with neither input nor output still gets a mapping of its own.
constexpr DWORD kEmptyBufferMappingSize = protocol::kEmptyBufferMappingSize;
constexpr DWORD kRequest0002FixedSize = protocol::at0002::kName;

char* PutHex8(char* out, DWORD value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4)
        *out++ = kDigits[(value >> shift) & 0xF];
    return out;
}

// Set by the service before it answers; read back only after a status-0 reply.
DWORD ReadDword(const void* at)
{
    DWORD value;
    memcpy(&value, at, sizeof(value));
    return value;
}

// A mapping of the call's name may exist before the exchange, made by anyone who may create
// global names: with an old, smaller size, or reserved (SEC_RESERVE) but never committed, so
// that writing into it would fault. The call goes ahead only when every byte it reads or writes
// lies in committed pages of this view that it may write.
bool ViewWritable(const void* view, DWORD bytes)
{
    return detail::RangeWritable(view, bytes, [](const void* at, MEMORY_BASIC_INFORMATION* info) {
        return VirtualQuery(at, info, sizeof(*info)) == sizeof(*info);
    });
}

// What one exchange holds: connection A, the mapping and its view. Members go in reverse
// order of declaration, so they are released view, connection A, mapping.
struct MappedExchange {
    UniqueHandle mapping;
    UniqueFile pipe;
    UniqueView view;
    char name[kNameBufferSize];
    DWORD nameLength = 0;

    // Connects to pipeName, has the service make a mapping of size bytes under a fresh name,
    // and maps it. The view, cleared, or null when any step failed.
    BYTE* Open(const char* pipeName, DWORD size)
    {
        pipe.reset(ConnectServicePipe(pipeName));
        if (!pipe)
            return nullptr;
        nameLength = MakeSharedMemoryName(name, kSharedMemoryBaseName, sizeof(name));
        if (!nameLength)
            return nullptr;
        mapping.reset(OpenServiceSharedMemory(name, 0, size));
        if (!mapping)
            return nullptr;
        view.reset(MapSharedMemory(mapping.get()));
        if (!view || !ViewWritable(view.get(), size))
            return nullptr;
        BYTE* bytes = static_cast<BYTE*>(view.get());
        memset(bytes, 0, size);
        return bytes;
    }
};

template <typename Record>
int CallTextExchange(int (*send)(HANDLE, const Record*, ServiceReply*), const char* pipeName,
                     const char* text, DWORD* result)
{
    if (!text)
        return 0;
    DWORD textLength = 0;
    DWORD mappingSize = 0;
    if (!detail::TextExchangeSizes(strlen(text), &textLength, &mappingSize))
        return 0;

    MappedExchange exchange;
    BYTE* bytes = exchange.Open(pipeName, mappingSize);
    if (!bytes)
        return 0;
    memcpy(bytes + kTextLengthOffset, &textLength, sizeof(textLength));
    memcpy(bytes + kTextOffset, text, textLength);

    Record request = {};
    request.value = 0;
    request.sizeHigh = 0;
    request.sizeLow = mappingSize;
    request.nameLength = exchange.nameLength;
    request.name = exchange.name;
    ServiceReply reply;
    if (send(exchange.pipe.get(), &request, &reply) != 1 || reply.status != 0)
        return 0;
    if (result)
        *result = ReadDword(bytes + kTextResultOffset);
    return 1;
}

}  // namespace

namespace detail {

DWORD FormatSharedMemoryName(char* buffer, const char* baseName, DWORD capacity, DWORD threadId,
                             DWORD seconds)
{
    if (!buffer || capacity == 0)
        return 0;
    if (capacity < kSharedMemoryMinCapacity || !baseName) {
        buffer[0] = '\0';
        return 0;
    }
    char* out = buffer;
    memcpy(out, kGlobalNamespace, sizeof(kGlobalNamespace) - 1);
    out = PutHex8(out + sizeof(kGlobalNamespace) - 1, threadId);
    out = PutHex8(out, seconds);
    *out++ = '-';

    const size_t baseLength = strlen(baseName);
    const DWORD room = capacity - kSharedMemoryPrefixLength;   // for the base name and its NUL
    if (baseLength < room) {
        memcpy(out, baseName, baseLength + 1);
        return kSharedMemoryPrefixLength + static_cast<DWORD>(baseLength);
    }
    // Cut: as many characters as leave room for the NUL in the last byte.
    memcpy(out, baseName, room - 1);
    buffer[capacity - 1] = '\0';
    return capacity;
}

bool TextExchangeSizes(size_t textChars, DWORD* textLength, DWORD* mappingSize)
{
    DWORD length = 0;
    if (!AddSize32(&length, textChars) || !AddSize32(&length, 1))
        return false;
    DWORD size = length;
    if (!AddSize32(&size, kTextOffset))
        return false;
    *textLength = length;
    *mappingSize = size;
    return true;
}

bool BufferExchangeSize(DWORD inputLength, DWORD outputLength, DWORD* mappingSize)
{
    DWORD size = inputLength;
    if (!AddSize32(&size, outputLength))
        return false;
    *mappingSize = size ? size : kEmptyBufferMappingSize;
    return true;
}

bool BufferExchangeTextLength(size_t textChars, DWORD nameLength, DWORD* textLength)
{
    DWORD payload = kRequest0002FixedSize;
    DWORD length = 0;
    if (!AddSize32(&length, textChars) || !AddSize32(&length, 1) ||
        !AddSize32(&payload, nameLength) || !AddSize32(&payload, length))
        return false;
    *textLength = length;
    return true;
}

bool MappingRequest(const char* name, DWORD sizeHigh, DWORD sizeLow, Request0106* request)
{
    if (!name || !TextLength32(name, &request->nameLength))
        return false;
    request->sizeHigh = sizeHigh;
    request->sizeLow = sizeLow;
    request->name = name;
    return PayloadFits(PartsOf(*request));
}

}  // namespace detail
}  // namespace tarnwick

using namespace tarnwick;

extern "C" {

DWORD MakeSharedMemoryName(char* buffer, const char* baseName, DWORD capacity)
{
    const DWORD seconds = static_cast<DWORD>(static_cast<unsigned long long>(time(nullptr)) & MAXDWORD);
    return detail::FormatSharedMemoryName(buffer, baseName, capacity, GetCurrentThreadId(), seconds);
}

HANDLE CreateSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow)
{
    // The system copies the descriptor into the new object: local storage is enough.
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    if (!MakeSharedObjectSecurityAttributes(&descriptor, &attributes))
        return INVALID_HANDLE_VALUE;
    // An existing mapping of that name comes back with its old size (and ERROR_ALREADY_EXISTS).
    return CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, sizeHigh, sizeLow, name);
}

HANDLE OpenSharedMemory(const char* name)
{
    if (!name)
        return nullptr;
    return OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
}

void* MapSharedMemory(HANDLE mapping)
{
    return MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
}

DWORD AlignToDword(DWORD base, DWORD* size)
{
    const DWORD r = base & 3;
    if (!size)
        return r;
    // Worked out wider than 32 bits: near 2^32 the aligned size would wrap to a small one, and
    // a caller allocating from it would get less than it asked for.
    const unsigned long long aligned = ((*size + 3ull + r) & ~3ull) - r;
    if (aligned <= MAXDWORD)
        *size = static_cast<DWORD>(aligned);
    return r;
}

int RequestServiceMapping(HANDLE pipe, const char* name, DWORD sizeHigh, DWORD sizeLow,
                          ServiceReply* reply)
{
    Request0106 request;
    if (!detail::MappingRequest(name, sizeHigh, sizeLow, &request))
        return 0;
    ServiceReply own;
    return SendRequest0106(pipe, &request, reply ? reply : &own);
}

HANDLE OpenServiceSharedMemory(const char* name, DWORD sizeHigh, DWORD sizeLow)
{
    // A name that cannot go out makes no connection.
    Request0106 request;
    if (!detail::MappingRequest(name, sizeHigh, sizeLow, &request))
        return nullptr;
    // The service makes mappings only on its own pipe, whichever pipe the exchange itself uses.
    UniqueFile pipe(ConnectServicePipe(kDefaultPipeName));
    if (!pipe)
        return nullptr;
    ServiceReply reply;
    if (!SendRequest0106(pipe.get(), &request, &reply) || reply.status != 0)
        return nullptr;
    UniqueHandle mapping(OpenSharedMemory(name));
    // Sent also when the opening failed: the service is waiting to let go of its handle.
    const bool released = SendRequest0100(pipe.get(), &reply) == 1 && reply.status == 0;
    pipe.reset();
    return released ? mapping.release() : nullptr;
}

int CallServiceMapped0107(const char* pipeName, const char* text, DWORD* result)
{
    return CallTextExchange(SendRequest0107, pipeName, text, result);
}

int CallServiceMapped0207(const char* pipeName, const char* text, DWORD* result)
{
    return CallTextExchange(SendRequest0207, pipeName, text, result);
}

int CallServiceMapped0002(const char* pipeName, const char* text, DWORD value, const void* input,
                          DWORD inputLength, void* output, DWORD outputLength)
{
    if (!text)
        return 0;
    DWORD mappingSize = 0;
    DWORD textLength = 0;
    if (!detail::BufferExchangeSize(inputLength, outputLength, &mappingSize) ||
        !detail::BufferExchangeTextLength(strlen(text), kCallNameLength, &textLength))
        return 0;

    MappedExchange exchange;
    BYTE* bytes = exchange.Open(pipeName, mappingSize);
    if (!bytes)
        return 0;
    if (input)
        memcpy(bytes, input, inputLength);

    Request0002 request;
    request.value = value;
    request.sizeHigh = 0;
    request.sizeLow = mappingSize;
    request.nameLength = exchange.nameLength;
    request.textLength = textLength;
    request.inputOffset = 0;
    request.inputLength = inputLength;
    request.outputOffset = inputLength;
    request.outputLength = outputLength;
    request.name = exchange.name;
    request.text = text;
    ServiceReply reply;
    if (SendRequest0002(exchange.pipe.get(), &request, &reply) != 1 || reply.status != 0)
        return 0;
    if (output)
        memcpy(output, bytes + inputLength, outputLength);
    return 1;
}

}  // extern "C"
