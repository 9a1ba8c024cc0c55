#include "sample_duties.h"

#include <utility>

#include "serving_security.h"
#include "shared_memory_detail.h"

namespace tarnwick::serving {

using namespace tarnwick::sample;

SIZE_T UsableViewSize(const void* view)
{
    if (!view)
        return 0;
    const ULONG_PTR begin = reinterpret_cast<ULONG_PTR>(view);
    ULONG_PTR at = begin;
    for (;;) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof(info)) != sizeof(info))
            break;
        const ULONG_PTR next = detail::WritableUpTo(info, view, at);
        if (next <= at)
            break;
        at = next;
    }
    return at - begin;
}

size_t SampleDuties::HeldMappings() const
{
    LockGuard lock(lock_);
    return held_.size();
}

unsigned long long SampleDuties::HeldBytes() const
{
    LockGuard lock(lock_);
    unsigned long long total = 0;
    for (const Held& h : held_)
        total += h.size;
    return total;
}

bool SampleDuties::Reserve(const Connection& connection, unsigned long long size)
{
    UniqueHandle replaced;
    LockGuard lock(lock_);
    size_t processCount = 0, userCount = 0;
    unsigned long long processBytes = 0, userBytes = 0;
    size_t own = held_.size();
    for (size_t i = 0; i < held_.size(); ++i) {
        const Held& h = held_[i];
        if (h.connection == connection.Index()) {
            own = i;   // a second 0x0106 on one connection replaces the first
            continue;
        }
        if (connection.ClientProcessId() != 0 && h.process == connection.ClientProcessId()) {
            ++processCount;
            processBytes += h.size;
        }
        if (!connection.ClientUser().empty() && h.user == connection.ClientUser()) {
            ++userCount;
            userBytes += h.size;
        }
    }
    if (processCount >= limits_.perProcess || processBytes + size > limits_.bytesPerProcess ||
        userCount >= limits_.perUser || userBytes + size > limits_.bytesPerUser)
        return false;
    if (own == held_.size())
        held_.emplace_back();
    Held& h = held_[own];
    replaced = std::move(h.mapping);
    h.connection = connection.Index();
    h.process = connection.ClientProcessId();
    h.user = connection.ClientUser();
    h.size = size;
    return true;
}

void SampleDuties::Drop(size_t connection)
{
    UniqueHandle dropped;   // closed outside the lock
    LockGuard lock(lock_);
    for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].connection == connection) {
            dropped = std::move(held_[i].mapping);
            held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

void SampleDuties::Ended(size_t connection) { Drop(connection); }

bool SampleDuties::Serve(Connection& connection, Request& request)
{
    return SendReply(connection, request, CarryOut(connection, request));
}

bool SampleDuties::SendReply(Connection& connection, const Request&, const Answer& answer)
{
    BYTE reply[protocol::kReplySize];
    protocol::WriteReply(reply, answer.status, answer.data);
    return connection.Write(reply, sizeof(reply));
}

Answer SampleDuties::CarryOut(Connection& connection, const Request& request)
{
    const WORD code = request.code;
    const BYTE* payload = request.payload.data();
    const DWORD length = static_cast<DWORD>(request.payload.size());
    if (!protocol::FindShape(code))
        return Refuse(code, length, protocol::kStatusUnknownCode);
    if (!protocol::PayloadMatchesShape(code, payload, length))
        return Refuse(code, length, protocol::kStatusMalformed);
    switch (code) {
    case protocol::kCode0106:
        return MakeMapping(connection, request);
    case protocol::kCode0100:
        return ReleaseMapping(connection, request);
    case protocol::kCode0107:
    case protocol::kCode0207:
    case protocol::kCode0002:
        return Exchange(connection, request);
    default:
        return Acknowledge(code, payload, length);
    }
}

Answer SampleDuties::MakeMapping(Connection& connection, const Request& request)
{
    const DWORD length = static_cast<DWORD>(request.payload.size());
    MappingRequest parsed;
    if (!ParseMappingRequest(request.payload.data(), length, &parsed))
        return Refuse(request.code, length, protocol::kStatusMalformed);
    // Only names the client itself makes: a caller must not have the service make any other
    // name (another vendor's Global\ section, a Local\ name), which it may lack the right to
    // make itself. Refused before anything is made.
    if (!protocol::IsClientMappingName(parsed.name.c_str(), parsed.name.size()))
        return Refuse(request.code, length, protocol::kStatusRefused);
    // And only the caller's own names: the thread in the name is one of the calling process's,
    // so nobody takes the names another process's calls will make next.
    if (connection.ClientProcessId() != 0 &&
        OwnerOfThread(ThreadIdInClientName(parsed.name.c_str()), connection.ClientProcessId()) !=
            ThreadOwner::kThatProcess)
        return Refuse(request.code, length, protocol::kStatusRefused);
    const unsigned long long size = (static_cast<unsigned long long>(parsed.sizeHigh) << 32) | parsed.sizeLow;
    if (size == 0 || size > kMaxMappingSize || !Reserve(connection, size))
        return Refuse(request.code, length, protocol::kStatusNoMapping);
    UniqueHandle mapping;
    const WORD status = CreateMapping(connection, parsed, &mapping);
    if (status != 0) {
        Drop(connection.Index());
        return Refuse(request.code, length, status);
    }
    {
        LockGuard lock(lock_);
        for (Held& h : held_) {
            if (h.connection == connection.Index())
                h.mapping = std::move(mapping);
        }
    }
    return Acknowledge(request.code, request.payload.data(), length);
}

WORD SampleDuties::CreateMapping(Connection& connection, const MappingRequest& request, UniqueHandle* mapping)
{
    const std::string caller = ClientUserSid(connection.Pipe(), connection.ClientProcessId());
    if (caller.empty())
        return protocol::kStatusRefused;   // nobody to make it for
    CallerSectionSecurity security(const_cast<char*>(caller.data()));
    if (!security.Attributes())
        return protocol::kStatusNoMapping;
    mapping->reset(CreateFileMappingA(INVALID_HANDLE_VALUE, security.Attributes(), PAGE_READWRITE, request.sizeHigh,
                                      request.sizeLow, request.name.c_str()));
    // A mapping of that name that exists already is someone else's: its size and its access
    // are not this service's to vouch for.
    if (!*mapping || GetLastError() == ERROR_ALREADY_EXISTS) {
        mapping->reset();
        return protocol::kStatusNoMapping;
    }
    return 0;
}

Answer SampleDuties::ReleaseMapping(Connection& connection, const Request& request)
{
    Drop(connection.Index());   // the client holds its own handle by now
    return Acknowledge(request.code, request.payload.data(), static_cast<DWORD>(request.payload.size()));
}

// With the caller's rights, not the service's: the caller names the section and the bytes that
// go into it, so it may only name one it could open itself.
WORD SampleDuties::OpenMapping(Connection& connection, const ExchangeRequest& request, UniqueHandle* mapping)
{
    DWORD error = 0;
    {
        ImpersonatingClient caller(connection.Pipe());
        if (!caller.Active())
            return protocol::kStatusRefused;
        mapping->reset(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, request.name.c_str()));
        error = GetLastError();
    }
    if (*mapping)
        return 0;
    return error == ERROR_ACCESS_DENIED ? protocol::kStatusRefused : protocol::kStatusNoMapping;
}

WORD SampleDuties::CarryOutOnView(const ExchangeRequest& request, BYTE* view, SIZE_T size)
{
    return CarryOutExchange(request, view, size);
}

// The mapping is opened, used and let go of before the reply goes out: the client's next
// exchange within the same second makes the same name and needs a new mapping.
Answer SampleDuties::Exchange(Connection& connection, const Request& request)
{
    const DWORD length = static_cast<DWORD>(request.payload.size());
    ExchangeRequest parsed;
    if (!ParseExchangeRequest(request.code, request.payload.data(), length, &parsed))
        return Refuse(request.code, length, protocol::kStatusMalformed);
    UniqueHandle mapping;
    const WORD opened = OpenMapping(connection, parsed, &mapping);
    if (opened != 0)
        return Refuse(request.code, length, opened);
    UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    // Only committed pages of this view that may be written count: a section made reserved
    // (SEC_RESERVE) and never committed would fault.
    const SIZE_T usable = UsableViewSize(view.get());
    if (!view || usable == 0)
        return Refuse(request.code, length, protocol::kStatusNoMapping);
    const WORD status = CarryOutOnView(parsed, static_cast<BYTE*>(view.get()), usable);
    return status == 0 ? Acknowledge(request.code, request.payload.data(), length)
                       : Refuse(request.code, length, status);
}

}  // namespace tarnwick::serving
