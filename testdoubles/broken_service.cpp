// broken_service.exe --break=<duty> [--ready-event NAME] [--stop-event NAME]
// The sample service's own serving code (service_kit/service/serving.h) on "\\.\pipe\TarnwickPipe",
// with one duty broken on purpose, for tarnwick-check's tests:
//   split-reply          every reply in two writes with a pause between them
//   single-instance      one pipe instance only: no second client while one is connected
//   close-after-reply    a second request on a connection is read and the connection closed
//   mapping-not-made     0x0106 answered with status 0, but no mapping is made
//   mapping-held         0x0107, 0x0207 and 0x0002 keep a handle of the mapping after the reply
//   misread              each read taken as one whole request (a request in pieces is misread)
//   serial               serves one connection at a time: a second connection is accepted but
//                        not read while another one is open
//   hang-second          never answers the second request of a connection (reads it, holds)
//   output-offset        0x0002 output written at offset 0 of the mapping instead of its offset
//   result-16bit         0x0107/0x0207/0x0002 write only the low 16 bits of the result word
//                        (for 0x0002: of each 32-bit word of the output)
//   extra-bytes          every reply followed by extra bytes in the same write
//   small-mapping        0x0106 makes the mapping smaller than asked (half the size, at least 1)
//   mapping-dropped      0x0106's mapping let go right after the reply (before 0x0100)
//   kept-after-release   0x0100 does not let go of the mapping (it stays until the connection ends)
//   existing-name        0x0106 accepts a name whose mapping exists already (uses it)
//   open-instances       the pipe's access list gives interactive users GENERIC_WRITE (with it
//                        FILE_CREATE_PIPE_INSTANCE), as the sample's first version did
//   own-rights           opens the caller's mapping with its own rights (no impersonation)
//   crash-unknown        a request of an unknown code ends the process
//   any-name             0x0106 makes a mapping of any name it is given (Global\Other, Local\...)
//   pipe-dac             the pipe's access list also gives interactive users WRITE_DAC and WRITE_OWNER
//   pipe-read-only       the pipe's access list gives interactive users reading only
//   mapping-everyone     0x0106's mapping may be opened by Everyone
//   stale-result         0x0107, 0x0207 and 0x0002 answer with the previous call's result
//   small-payload        payloads of more than 256 bytes end the connection
//   no-cap               no largest payload and no idle time: a header announcing 4 GiB is waited for
//   connection-cap       serves at most 64 connections at once (a mapped call holds two)
//   first-connections    serves the first 100 connections only; later ones are closed at once
//   ends-after-requests  the process ends after 300 requests
//   handle-leak          a handle kept for every connection
//   status-8002          every refusal sent as 0x8002, the value the client keeps for itself
// Signals the ready event once clients may connect; ends when the stop event is signalled (or
// when killed). Exit code 1 when the pipe could not be made, 2 on a bad command line.
#include <windows.h>
#include <sddl.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "protocol.h"
#include "serving.h"
#include "support.h"

namespace {

namespace protocol = tarnwick::protocol;
namespace sample = tarnwick::sample;
namespace serving = tarnwick::serving;
using tarnwick::UniqueHandle;

constexpr const char* kDuties[] = {
    "split-reply",   "single-instance", "close-after-reply", "mapping-not-made", "mapping-held",
    "misread",       "serial",          "hang-second",       "output-offset",    "result-16bit",
    "extra-bytes",   "small-mapping",   "mapping-dropped",   "kept-after-release", "existing-name",
    "open-instances", "own-rights",   "crash-unknown",     "any-name",         "pipe-dac",
    "pipe-read-only", "mapping-everyone", "stale-result",    "small-payload",    "no-cap",
    "connection-cap", "first-connections", "ends-after-requests", "handle-leak", "status-8002",
};
constexpr DWORD kSmallPayload = 256;
constexpr DWORD kCappedConnections = 64;
constexpr size_t kServedConnections = 100;
constexpr LONG kRequestsBeforeEnd = 300;
constexpr DWORD kEndlessIdleMs = 600000;
// The sample's pipe access list with more for interactive users, or less.
constexpr char kPipeDacSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)(A;;WDWO;;;IU)";
constexpr char kPipeReadOnlySddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;FR;;;IU)";
constexpr char kEveryoneSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";
constexpr DWORD kSplitPauseMs = 100;
constexpr BYTE kExtraBytes[] = {0xEE, 0xEE, 0xEE, 0xEE};

bool IsDuty(const std::string& duty)
{
    for (const char* d : kDuties) {
        if (duty == d)
            return true;
    }
    return false;
}

bool IsExchange(WORD code)
{
    return code == protocol::kCode0107 || code == protocol::kCode0207 || code == protocol::kCode0002;
}

// misread: every read is one whole request; a header without its payload in the same read is
// answered as malformed, and so is each later piece.
class WholeReads : public serving::Framing {
public:
    explicit WholeReads(size_t connection) : connection_(connection) {}
    BYTE* Space(DWORD* room) override
    {
        *room = sizeof(buffer_);
        return buffer_;
    }
    Result Arrived(DWORD got) override
    {
        request_ = serving::Request{};
        request_.connection = connection_;
        request_.index = next_++;
        if (got >= protocol::kHeaderSize) {
            protocol::ReadHeader(buffer_, &request_.code, &request_.length);
            request_.payload.assign(buffer_ + protocol::kHeaderSize, buffer_ + got);
        }
        whole_ = got >= protocol::kHeaderSize && request_.length == got - protocol::kHeaderSize;
        return kRequest;
    }
    serving::Request Take() override
    {
        if (!whole_) {
            // Marks the piece: an unknown code that the duties refuse as malformed below.
            request_.code = kPiece;
        }
        return std::move(request_);
    }
    static constexpr WORD kPiece = 0xFFFF;

private:
    size_t connection_;
    size_t next_ = 0;
    BYTE buffer_[4096];
    serving::Request request_;
    bool whole_ = false;
};

class BrokenDuties : public serving::SampleDuties {
public:
    explicit BrokenDuties(std::string duty) : duty_(std::move(duty)) {}
    ~BrokenDuties() override
    {
        for (HANDLE h : kept_)
            CloseHandle(h);
    }

    serving::Framing* NewFraming(size_t connection) override
    {
        return duty_ == "misread" ? new WholeReads(connection) : nullptr;
    }

    bool Connected(size_t connection) override
    {
        if (duty_ == "handle-leak") {
            HANDLE leaked = nullptr;
            DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &leaked, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
        }
        return duty_ != "first-connections" || connection < kServedConnections;
    }

    bool Serve(serving::Connection& connection, serving::Request& request) override
    {
        if (duty_ == "ends-after-requests" && InterlockedIncrement(&requests_) > kRequestsBeforeEnd)
            ExitProcess(3);
        if (duty_ == "crash-unknown" && !protocol::FindShape(request.code))
            ExitProcess(3);
        if (request.index > 0 && duty_ == "close-after-reply")
            return false;
        if (request.index > 0 && duty_ == "hang-second") {
            connection.WaitFor(never_.get());   // holds until the server stops
            return false;
        }
        return SampleDuties::Serve(connection, request);
    }

protected:
    sample::Answer CarryOut(serving::Connection& connection, const serving::Request& request) override
    {
        if (request.code == WholeReads::kPiece)
            return sample::Refuse(request.code, static_cast<DWORD>(request.payload.size()),
                                  protocol::kStatusMalformed);
        sample::Answer answer = SampleDuties::CarryOut(connection, request);
        if (duty_ == "mapping-held" && answer.status == 0 && IsExchange(request.code))
            KeepMapping(request);
        if (duty_ == "status-8002" && answer.status != 0)
            answer.status = protocol::kStatusReceiveFailed;
        return answer;
    }

    bool SendReply(serving::Connection& connection, const serving::Request& request,
                   const sample::Answer& answer) override
    {
        BYTE reply[protocol::kReplySize + sizeof(kExtraBytes)];
        protocol::WriteReply(reply, answer.status, answer.data);
        bool sent;
        if (duty_ == "split-reply") {
            const DWORD first = protocol::kReplySize / 2;
            sent = connection.Write(reply, first) && connection.Pause(kSplitPauseMs) &&
                   connection.Write(reply + first, protocol::kReplySize - first);
        } else if (duty_ == "extra-bytes") {
            memcpy(reply + protocol::kReplySize, kExtraBytes, sizeof(kExtraBytes));
            sent = connection.Write(reply, sizeof(reply));
        } else {
            sent = connection.Write(reply, protocol::kReplySize);
        }
        if (duty_ == "mapping-dropped" && request.code == protocol::kCode0106)
            Drop(connection.Index());
        return sent;
    }

    sample::Answer MakeMapping(serving::Connection& connection, const serving::Request& request) override
    {
        const DWORD length = static_cast<DWORD>(request.payload.size());
        if (duty_ == "mapping-not-made")
            return sample::Acknowledge(request.code, request.payload.data(), length);
        sample::MappingRequest parsed;
        if (duty_ == "any-name" && sample::ParseMappingRequest(request.payload.data(), length, &parsed)) {
            UniqueHandle mapping;
            const WORD status = CreateMapping(connection, parsed, &mapping);
            if (status != 0)
                return sample::Refuse(request.code, length, status);
            // Kept to the end of the program: this duty skips the shares as well as the name check.
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(mapping.release());
            return sample::Acknowledge(request.code, request.payload.data(), length);
        }
        return SampleDuties::MakeMapping(connection, request);
    }

    WORD CreateMapping(serving::Connection& connection, const sample::MappingRequest& request,
                       UniqueHandle* mapping) override
    {
        if (duty_ == "mapping-everyone") {
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kEveryoneSddl, SDDL_REVISION_1, &sd, nullptr))
                return protocol::kStatusNoMapping;
            tarnwick::UniqueLocal descriptor(sd);
            SECURITY_ATTRIBUTES everyone = {sizeof(everyone), sd, FALSE};
            mapping->reset(CreateFileMappingA(INVALID_HANDLE_VALUE, &everyone, PAGE_READWRITE, request.sizeHigh,
                                              request.sizeLow, request.name.c_str()));
            return *mapping ? 0 : protocol::kStatusNoMapping;
        }
        if (duty_ != "small-mapping" && duty_ != "existing-name")
            return SampleDuties::CreateMapping(connection, request, mapping);
        DWORD high = request.sizeHigh;
        DWORD low = request.sizeLow;
        if (duty_ == "small-mapping") {
            const unsigned long long half = ((static_cast<unsigned long long>(high) << 32) | low) / 2;
            high = static_cast<DWORD>(half >> 32);
            low = half ? static_cast<DWORD>(half) : 1;
        }
        // The library's creator opens a mapping of that name that exists, with its old size.
        mapping->reset(CreateSharedMemory(request.name.c_str(), high, low));
        if (mapping->get() == INVALID_HANDLE_VALUE) {
            mapping->release();
            return protocol::kStatusNoMapping;
        }
        return *mapping ? 0 : protocol::kStatusNoMapping;
    }

    WORD OpenMapping(serving::Connection& connection, const sample::ExchangeRequest& request,
                     UniqueHandle* mapping) override
    {
        if (duty_ != "own-rights")
            return SampleDuties::OpenMapping(connection, request, mapping);
        mapping->reset(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, request.name.c_str()));
        return *mapping ? 0 : protocol::kStatusNoMapping;
    }

    sample::Answer ReleaseMapping(serving::Connection& connection, const serving::Request& request) override
    {
        if (duty_ == "kept-after-release")
            return sample::Acknowledge(request.code, request.payload.data(),
                                       static_cast<DWORD>(request.payload.size()));
        return SampleDuties::ReleaseMapping(connection, request);
    }

    WORD CarryOutOnView(const sample::ExchangeRequest& request, BYTE* view, SIZE_T size) override
    {
        if (duty_ == "output-offset" && request.code == protocol::kCode0002) {
            sample::ExchangeRequest moved = request;
            moved.outputOffset = 0;
            return SampleDuties::CarryOutOnView(moved, view, size);
        }
        if (duty_ == "stale-result") {
            // What this call computed is kept for the next one; it gets the one before.
            const bool text = request.code != protocol::kCode0002;
            const DWORD at = text ? protocol::kTextResultAt : request.outputOffset;
            const DWORD length = text ? 4 : request.outputLength;
            const WORD status = SampleDuties::CarryOutOnView(request, view, size);
            if (status != 0 || static_cast<unsigned long long>(at) + length > size)
                return status;
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<BYTE> computed(view + at, view + at + length);
            if (previous_.size() == length)
                memcpy(view + at, previous_.data(), length);
            previous_ = std::move(computed);
            return status;
        }
        if (duty_ == "result-16bit") {
            // The high half of each result word stays as the client left it: the result word of
            // a text exchange, each 32-bit word of a buffer exchange's output.
            const bool text = request.code != protocol::kCode0002;
            const DWORD at = text ? protocol::kTextResultAt : request.outputOffset;
            const DWORD length = text ? 4 : request.outputLength;
            if (static_cast<unsigned long long>(at) + length > size)
                return SampleDuties::CarryOutOnView(request, view, size);
            const std::vector<BYTE> before(view + at, view + at + length);
            const WORD status = SampleDuties::CarryOutOnView(request, view, size);
            for (DWORD i = 0; i < length; ++i) {
                if (i % 4 >= 2)
                    view[at + i] = before[i];
            }
            return status;
        }
        return SampleDuties::CarryOutOnView(request, view, size);
    }

private:
    void KeepMapping(const serving::Request& request)
    {
        sample::ExchangeRequest parsed;
        if (!sample::ParseExchangeRequest(request.code, request.payload.data(),
                                          static_cast<DWORD>(request.payload.size()), &parsed))
            return;
        if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, parsed.name.c_str())) {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(h);
        }
    }

    std::string duty_;
    UniqueHandle never_{CreateEventA(nullptr, TRUE, FALSE, nullptr)};   // never set
    std::mutex mutex_;
    std::vector<HANDLE> kept_;   // mapping-held: never closed while the program runs
    std::vector<BYTE> previous_;   // stale-result: the last call's result
    LONG requests_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string duty;
    const char* readyName = nullptr;
    const char* stopName = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--break=", 8) == 0)
            duty = argv[i] + 8;
        else if (strcmp(argv[i], "--ready-event") == 0 && i + 1 < argc)
            readyName = argv[++i];
        else if (strcmp(argv[i], "--stop-event") == 0 && i + 1 < argc)
            stopName = argv[++i];
        else
            return 2;
    }
    if (!IsDuty(duty))
        return 2;
    UniqueHandle stop(stopName ? CreateEventA(nullptr, TRUE, FALSE, stopName) : nullptr);
    if (stopName && !stop)
        return 2;

    // The sample's access list, or for open-instances the shared-object one it had before.
    serving::PipeSecurity security;
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    if (duty == "open-instances" && !MakeSharedObjectSecurityAttributes(&descriptor, &attributes))
        return 1;
    const char* pipeSddl = duty == "pipe-dac" ? kPipeDacSddl : duty == "pipe-read-only" ? kPipeReadOnlySddl : nullptr;
    PSECURITY_DESCRIPTOR pipeSd = nullptr;
    if (pipeSddl && !ConvertStringSecurityDescriptorToSecurityDescriptorA(pipeSddl, SDDL_REVISION_1, &pipeSd, nullptr))
        return 1;
    tarnwick::UniqueLocal pipeDescriptor(pipeSd);
    SECURITY_ATTRIBUTES pipeAttributes = {sizeof(pipeAttributes), pipeSd, FALSE};
    serving::ServerOptions options;
    options.security = duty == "open-instances" ? &attributes : pipeSddl ? &pipeAttributes : security.Attributes();
    options.firstInstance = true;
    if (!options.security)
        return 1;
    if (duty == "single-instance") {
        options.pipeInstanceLimit = 1;
        options.maxInstances = 1;
        options.spareInstances = 1;
        options.maxConnections = 1;
    } else if (duty == "serial") {
        options.maxConnections = 1;
    } else if (duty == "small-payload") {
        options.maxPayload = kSmallPayload;
    } else if (duty == "no-cap") {
        options.maxPayload = MAXDWORD;
        options.idleTimeoutMs = kEndlessIdleMs;
    } else if (duty == "connection-cap") {
        options.maxConnections = kCappedConnections;
    }
    BrokenDuties duties(duty);
    serving::Server server(options, &duties);
    if (!server.Start())
        return 1;
    if (readyName) {
        if (HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName)) {
            SetEvent(ready);
            CloseHandle(ready);
        }
    }
    WaitForSingleObject(stop ? stop.get() : GetCurrentProcess(), INFINITE);
    server.Stop();
    return 0;
}
