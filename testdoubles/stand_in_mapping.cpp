#include "stand_in_mapping.h"

#include <string.h>

#include "service_client.h"

namespace tarnwick::test {

namespace {

constexpr WORD kSetUp = 0x0106;
constexpr WORD kRelease = 0x0100;
constexpr WORD kText0107 = 0x0107;
constexpr WORD kText0207 = 0x0207;
constexpr WORD kBuffer0002 = 0x0002;
constexpr size_t kSetUpFixed = 12;
constexpr size_t kTextFixed = 16;
constexpr size_t kBufferFixed = 36;
constexpr DWORD kTextLengthOffset = 4;
constexpr DWORD kTextOffset = 8;

DWORD Field(const std::vector<BYTE>& payload, size_t offset)
{
    DWORD v;
    memcpy(&v, payload.data() + offset, sizeof(v));
    return v;
}

StandInAnswer WithStatus(const StandInRequest& request, WORD status)
{
    StandInAnswer a = DefaultAnswer(request);
    a.reply[0] = static_cast<BYTE>(status & 0xFF);
    a.reply[1] = static_cast<BYTE>(status >> 8);
    return a;
}

// FNV-1a: cheap, and different texts give different results.
DWORD Hash(const BYTE* bytes, DWORD length, DWORD seed)
{
    DWORD h = 2166136261u ^ seed;
    for (DWORD i = 0; i < length; ++i)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

// The mapping opened by name for one exchange, let go of when the exchange is answered.
struct OpenedMapping {
    HANDLE mapping = nullptr;
    BYTE* view = nullptr;
    SIZE_T size = 0;
    explicit OpenedMapping(const std::string& name)
    {
        mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
        if (!mapping)
            return;
        view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        MEMORY_BASIC_INFORMATION info;
        if (view && VirtualQuery(view, &info, sizeof(info)) == sizeof(info))
            size = info.RegionSize;
    }
    ~OpenedMapping()
    {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
    }
    OpenedMapping(const OpenedMapping&) = delete;
    OpenedMapping& operator=(const OpenedMapping&) = delete;
};

bool Within(DWORD offset, DWORD length, DWORD size)
{
    return static_cast<unsigned long long>(offset) + length <= size;
}

}  // namespace

DWORD StandInTextResult(WORD code, const BYTE* text, DWORD length)
{
    return Hash(text, length, static_cast<DWORD>(code) * 0x01000193u);
}

void StandInBufferOutput(DWORD value, const BYTE* text, DWORD textLength, const BYTE* input,
                         DWORD inputLength, BYTE* output, DWORD outputLength)
{
    const DWORD seed = Hash(text, textLength, value);
    DWORD j = 0;
    for (DWORD i = 0; i < outputLength; ++i) {
        const BYTE in = inputLength ? input[j] : 0;
        output[i] = static_cast<BYTE>(in ^ (seed >> ((i & 3) * 8)) ^ i);
        if (++j == inputLength)
            j = 0;
    }
}

StandInMapping::StandInMapping(StandInMappingOptions options) : options_(options) {}

StandInMapping::~StandInMapping()
{
    for (auto& held : held_)
        CloseHandle(held.second);
}

void StandInMapping::Attach(StandInOptions& options, size_t service, StandInRequestHook others)
{
    options.onRequest = [this, service, others](const StandInRequest& r) {
        switch (r.code) {
        case kSetUp:
        case kRelease:
        case kText0107:
        case kText0207:
        case kBuffer0002:
            return Answer(service, r);
        default:
            return others ? others(r) : DefaultAnswer(r);
        }
    };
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
    case kSetUp:
        return SetUp(service, request);
    case kRelease:
        return Release(service, request);
    default:
        return Exchange(service, request);
    }
}

void StandInMapping::ConnectionEnded(size_t service, size_t connection)
{
    Drop({service, connection});
}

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
    const std::vector<BYTE>& p = request.payload;
    if (p.size() < kSetUpFixed)
        return WithStatus(request, kStandInMappingFailed);
    StandInSetUp seen;
    seen.service = service;
    seen.connection = request.connection;
    seen.sizeHigh = Field(p, 0);
    seen.sizeLow = Field(p, 4);
    const DWORD nameLength = Field(p, 8);
    if (nameLength == 0 || p.size() != kSetUpFixed + nameLength || p.back() != 0)
        return WithStatus(request, kStandInMappingFailed);
    seen.name.assign(reinterpret_cast<const char*>(p.data() + kSetUpFixed), nameLength - 1);

    StandInMappingOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = options_;
    }
    WORD status = options.setUpStatus;
    if (status == 0 && !options.setUpWithoutMapping) {
        const DWORD sizeHigh = options.madeSize ? 0 : seen.sizeHigh;
        const DWORD sizeLow = options.madeSize ? options.madeSize : seen.sizeLow;
        HANDLE h = options.reserved ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                         PAGE_READWRITE | SEC_RESERVE, sizeHigh,
                                                         sizeLow, seen.name.c_str())
                                    : CreateSharedMemory(seen.name.c_str(), sizeHigh, sizeLow);
        seen.existed = GetLastError() == ERROR_ALREADY_EXISTS;
        if (h == INVALID_HANDLE_VALUE || !h) {
            status = kStandInMappingFailed;
        } else {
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

StandInAnswer StandInMapping::Release(size_t service, const StandInRequest& request)
{
    Drop({service, request.connection});
    return WithStatus(request, 0);
}

StandInAnswer StandInMapping::Exchange(size_t service, const StandInRequest& request)
{
    const std::vector<BYTE>& p = request.payload;
    const bool text = request.code != kBuffer0002;
    const size_t fixed = text ? kTextFixed : kBufferFixed;
    if (p.size() < fixed)
        return WithStatus(request, kStandInMappingFailed);
    const DWORD nameLength = Field(p, 12);
    const DWORD textLength = text ? 0 : Field(p, 16);
    if (p.size() != fixed + static_cast<unsigned long long>(nameLength) + textLength)
        return WithStatus(request, kStandInMappingFailed);

    StandInMappedCall seen;
    seen.service = service;
    seen.connection = request.connection;
    seen.code = request.code;
    seen.name.assign(reinterpret_cast<const char*>(p.data() + fixed), nameLength);
    seen.sizeLow = Field(p, 8);
    StandInMappingOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = options_;
    }

    WORD status = options.callStatus;
    {
        OpenedMapping m(seen.name);
        seen.opened = m.view != nullptr;
        seen.viewSize = m.size;
        const DWORD size = seen.sizeLow;
        if (!seen.opened || m.size < size) {
            status = kStandInMappingFailed;
        } else {
            if (options.recordBytes)
                seen.bytes.assign(m.view, m.view + size);
            if (text) {
                DWORD n;
                memcpy(&n, m.view + kTextLengthOffset, sizeof(n));
                if (!Within(kTextOffset, n, size)) {
                    status = kStandInMappingFailed;
                } else {
                    const DWORD result = StandInTextResult(request.code, m.view + kTextOffset, n);
                    memcpy(m.view, &result, sizeof(result));
                }
            } else {
                const DWORD inputOffset = Field(p, 20), inputLength = Field(p, 24);
                const DWORD outputOffset = Field(p, 28), outputLength = Field(p, 32);
                if (!Within(inputOffset, inputLength, size) || !Within(outputOffset, outputLength, size)) {
                    status = kStandInMappingFailed;
                } else {
                    StandInBufferOutput(Field(p, 0), p.data() + fixed + nameLength, textLength,
                                        m.view + inputOffset, inputLength, m.view + outputOffset,
                                        outputLength);
                }
            }
        }
    }   // the mapping is let go of before the reply goes out

    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(seen));
    return WithStatus(request, status);
}

}  // namespace tarnwick::test
