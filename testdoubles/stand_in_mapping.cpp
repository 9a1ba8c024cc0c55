#include "stand_in_mapping.h"

#include <string.h>

#include "protocol.h"
#include "sample_protocol.h"
#include "service_client.h"
#include "serving.h"
#include "unique.h"

namespace tarnwick::test {

namespace {

// Only the status word at the front of the reply is replaced; the rest stays as DefaultAnswer
// built it.
StandInAnswer WithStatus(const StandInRequest& request, WORD status)
{
    StandInAnswer a = DefaultAnswer(request);
    protocol::PutLe16(a.reply, status);
    return a;
}

// The payload as the sample's parsers take it.
const BYTE* Bytes(const std::vector<BYTE>& payload) { return payload.data(); }
DWORD Length(const std::vector<BYTE>& payload) { return static_cast<DWORD>(payload.size()); }

}  // namespace

// The length counts the text's terminator: 6 bytes for "hello" give 5 characters. Zero is handled
// apart because 0 - 1 would wrap to 0xFFFFFFFF.
DWORD StandInTextResult(WORD code, const BYTE* text, DWORD length)
{
    const DWORD chars = length ? length - 1 : 0;
    return code == protocol::kCode0107 ? chars : sample::Checksum(text, chars);
}

void StandInBufferOutput(DWORD value, const BYTE*, DWORD, const BYTE* input, DWORD inputLength,
                         BYTE* output, DWORD outputLength)
{
    // The sample's own answer, carried out on a scratch mapping of input then output.
    std::vector<BYTE> view(input, input + inputLength);
    // The added output part starts as zeros. Widening before the addition keeps the sum from
    // wrapping at 32 bits in a 64-bit build.
    view.resize(static_cast<size_t>(inputLength) + outputLength);
    sample::ExchangeRequest r;
    r.code = protocol::kCode0002;
    r.value = value;
    r.sizeLow = static_cast<DWORD>(view.size());
    r.inputOffset = 0;
    r.inputLength = inputLength;
    r.outputOffset = inputLength;
    r.outputLength = outputLength;
    // When the exchange is refused, the caller's output buffer is left untouched.
    if (sample::CarryOutExchange(r, view.data(), view.size()) == 0 && outputLength)
        memcpy(output, view.data() + inputLength, outputLength);
}

StandInMapping::StandInMapping(StandInMappingOptions options) : options_(options) {}

StandInMapping::~StandInMapping()
{
    for (auto& held : held_)
        CloseHandle(held.second);
}

// The hooks capture this object by pointer, so it must outlive their use. Codes other than the
// five mapping ones go to the given hook, or get the default answer if there is none.
void StandInMapping::Attach(StandInOptions& options, size_t service, StandInRequestHook others)
{
    options.onRequest = [this, service, others](const StandInRequest& r) {
        switch (r.code) {
        case protocol::kCode0106:
        case protocol::kCode0100:
        case protocol::kCode0107:
        case protocol::kCode0207:
        case protocol::kCode0002:
            return Answer(service, r);
        default:
            return others ? others(r) : DefaultAnswer(r);
        }
    };
    // The hook set earlier is kept and still runs, after this connection's mapping has been
    // dropped.
    StandInConnectionEndHook before = options.onConnectionEnd;
    options.onConnectionEnd = [this, service, before](size_t connection) {
        ConnectionEnded(service, connection);
        if (before)
            before(connection);
    };
}

void StandInMapping::SetOptions(const StandInMappingOptions& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    options_ = options;
}

std::vector<StandInSetUp> StandInMapping::SetUps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return setUps_;
}

std::vector<StandInMappedCall> StandInMapping::Calls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t StandInMapping::HeldMappings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

StandInAnswer StandInMapping::Answer(size_t service, const StandInRequest& request)
{
    switch (request.code) {
    case protocol::kCode0106:
        return SetUp(service, request);
    case protocol::kCode0100:
        return Release(service, request);
    default:
        return Exchange(service, request);
    }
}

void StandInMapping::ConnectionEnded(size_t service, size_t connection)
{
    Drop({service, connection});
}

// The entry leaves the map under the lock and the handle is closed outside it, so two callers
// can't close the same handle. A key with no entry is fine: a connection may end after its
// release, or without a set-up.
void StandInMapping::Drop(const Key& key)
{
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = held_.find(key);
        if (it == held_.end())
            return;
        h = it->second;
        held_.erase(it);
    }
    CloseHandle(h);
}

StandInAnswer StandInMapping::SetUp(size_t service, const StandInRequest& request)
{
    sample::MappingRequest parsed;
    if (!sample::ParseMappingRequest(Bytes(request.payload), Length(request.payload), &parsed))
        return WithStatus(request, protocol::kStatusMalformed);
    StandInSetUp seen;
    seen.service = service;
    seen.connection = request.connection;
    seen.sizeHigh = parsed.sizeHigh;
    seen.sizeLow = parsed.sizeLow;
    seen.name = parsed.name;

    StandInMappingOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = options_;
    }
    // A non-zero status set by the test skips the creation, but the request is still recorded
    // below.
    WORD status = options.setUpStatus;
    if (status == 0 && !options.setUpWithoutMapping) {
        // A set madeSize replaces both halves: a request for high 1, low 0 with madeSize 4096
        // makes 4096 bytes, not 4 GB.
        const DWORD sizeHigh = options.madeSize ? 0 : seen.sizeHigh;
        const DWORD sizeLow = options.madeSize ? options.madeSize : seen.sizeLow;
        // Unlike the sample, a name that exists already is taken: the client's own guards
        // against such a mapping are under test.
        HANDLE h = options.reserved ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                         PAGE_READWRITE | SEC_RESERVE, sizeHigh,
                                                         sizeLow, seen.name.c_str())
                                    : CreateSharedMemory(seen.name.c_str(), sizeHigh, sizeLow);
        // Must be read straight after the creation, before another call changes the last error. An
        // existing name still yields a valid handle, so this is the only sign of it.
        seen.existed = GetLastError() == ERROR_ALREADY_EXISTS;
        if (h == INVALID_HANDLE_VALUE || !h) {
            status = protocol::kStatusNoMapping;
        } else {
            // Drop locks the mutex itself, so it must come before the lock below or the thread
            // would deadlock. Without it, the assignment would overwrite the old handle and leak
            // it.
            Drop({service, request.connection});   // a second set-up on one connection
            std::lock_guard<std::mutex> lock(mutex_);
            held_[{service, request.connection}] = h;
            seen.created = true;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    setUps_.push_back(std::move(seen));
    return WithStatus(request, status);
}

// The payload isn't looked at, and the answer is 0 even when nothing was held.
StandInAnswer StandInMapping::Release(size_t service, const StandInRequest& request)
{
    Drop({service, request.connection});
    return WithStatus(request, 0);
}

// Opens the mapping by the name in the request, not through the held handle, so it also finds one
// made elsewhere.
StandInAnswer StandInMapping::Exchange(size_t service, const StandInRequest& request)
{
    sample::ExchangeRequest parsed;
    if (!sample::ParseExchangeRequest(request.code, Bytes(request.payload), Length(request.payload), &parsed))
        return WithStatus(request, protocol::kStatusMalformed);

    StandInMappedCall seen;
    seen.service = service;
    seen.connection = request.connection;
    seen.code = request.code;
    seen.name = parsed.name;
    seen.sizeLow = parsed.sizeLow;
    StandInMappingOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = options_;
    }

    // The test's status is sent only if the exchange succeeds; a failure below replaces it. The
    // work is done even when this is non-zero.
    WORD status = options.callStatus;
    {
        UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, parsed.name.c_str()));
        UniqueView view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr);
        BYTE* bytes = static_cast<BYTE*>(view.get());
        seen.opened = bytes != nullptr;
        if (bytes) {
            MEMORY_BASIC_INFORMATION info;
            // The region is counted in whole pages, so a 100-byte mapping shows as 4096 with 4 KB
            // pages.
            if (VirtualQuery(bytes, &info, sizeof(info)) == sizeof(info))
                seen.viewSize = info.RegionSize;
        }
        const SIZE_T usable = serving::UsableViewSize(bytes);
        if (!seen.opened || usable < seen.sizeLow) {
            status = protocol::kStatusNoMapping;
        } else {
            // Copied before the exchange runs, so the record holds what the client wrote, without
            // the result. The size check above keeps this copy inside the view.
            if (options.recordBytes)
                seen.bytes.assign(bytes, bytes + seen.sizeLow);
            const WORD carried = sample::CarryOutExchange(parsed, bytes, usable);
            if (carried != 0)
                status = carried;
        }
    }   // the mapping is let go of before the reply goes out

    // Recorded before the answer is returned, so a test that has the reply also finds the call,
    // failed ones included.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(seen));
    return WithStatus(request, status);
}

}  // namespace tarnwick::test
