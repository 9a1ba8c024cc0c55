#include "stand_in_service.h"

#include <string.h>

#include <chrono>

#include "protocol.h"
#include "serving.h"

namespace tarnwick::test {

namespace {

// Larger payloads end the connection instead of exhausting the test's memory.
constexpr DWORD kMaxPayload = 16u << 20;
// Reads of large test payloads in pieces of this size.
constexpr DWORD kReadChunk = 64u << 10;

StandInRequest ToStandIn(const serving::Request& r)
{
    StandInRequest request;
    request.connection = r.connection;
    request.index = r.index;
    request.code = r.code;
    request.payload = r.payload;
    return request;
}

}  // namespace

StandInAnswer StandInAnswer::WithStatus(WORD status, const BYTE (&data)[12])
{
    StandInAnswer a;
    protocol::WriteReply(a.reply, status, data);
    return a;
}

// The two Put calls overwrite the six leading zeros. A request with code 0x0107 and five payload
// bytes gets the data 07 01 05 00 00 00, then six bytes 5A.
StandInAnswer DefaultAnswer(const StandInRequest& request)
{
    const DWORD length = static_cast<DWORD>(request.payload.size());
    BYTE data[12] = {0, 0, 0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    protocol::PutLe16(data, request.code);
    protocol::PutLe32(data + 2, length);
    return StandInAnswer::WithStatus(0, data);
}

// The serving code's handler: records what arrives and answers as the test's hooks say.
class StandInService::Handler : public serving::Handler {
public:
    explicit Handler(StandInService* owner) : owner_(owner) {}

    bool Connected(size_t connection) override
    {
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            // Workers may report connections out of order: if 3 comes before 1, the list grows to
            // four entries, and those not yet reported stay at their defaults with ended false.
            // The entry is made even when closeOnConnect turns the client away, so ConnectionCount
            // includes it.
            if (owner_->connections_.size() <= connection)
                owner_->connections_.resize(connection + 1);
        }
        return !owner_->options_.closeOnConnect;
    }

    DWORD HeaderArrived(const serving::Request& r) override
    {
        if (!owner_->options_.onHeader)
            return serving::kWholeRequest;
        const DWORD cut = owner_->options_.onHeader(ToStandIn(r), r.length);
        return cut == kStandInWholeRequest ? serving::kWholeRequest : cut;
    }

    void BytesRead(size_t connection, const BYTE* bytes, DWORD count) override
    {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        // The index is unchecked because Connected has already made the entry. The reference holds
        // only under the lock, since another connection's arrival may resize the list and move its
        // entries.
        auto& all = owner_->connections_[connection].bytes;
        all.insert(all.end(), bytes, bytes + count);
    }

    bool Serve(serving::Connection& c, serving::Request& r) override
    {
        // Windows lets a pipe server impersonate its client only after reading from the pipe, so
        // the probe waits for the first request instead of running in Connected.
        if (owner_->options_.probeImpersonation && r.index == 0)
            ProbeImpersonation(c);
        StandInRequest request = ToStandIn(r);
        // The hook runs without the lock, so it may block or query the service, but several
        // workers may be in it at once. Recording comes before the reply, so a client that has its
        // answer finds its request already in the record.
        const StandInAnswer answer = owner_->options_.onRequest(request);
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->connections_[r.connection].requests.push_back(std::move(request));
            ++owner_->requests_;
        }
        owner_->changed_.notify_all();
        return Answer(c, r.connection, answer);
    }

    void Ended(size_t connection) override
    {
        // The hook runs first, so that a test waiting for the end also sees what it released.
        if (owner_->options_.onConnectionEnd)
            owner_->options_.onConnectionEnd(connection);
        {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            auto& all = owner_->connections_;
            all[connection].ended = true;
            ++owner_->ended_;
            // Moves over the unbroken run of ended connections. With 0 and 2 ended it stays at 1;
            // once 1 ends it goes straight to 3.
            while (owner_->endedUpTo_ < all.size() && all[owner_->endedUpTo_].ended)
                ++owner_->endedUpTo_;
        }
        owner_->changed_.notify_all();
    }

private:
    // Level stays -1 if any step fails, and error then holds that step's code. With success the
    // error is 0.
    void ProbeImpersonation(serving::Connection& c)
    {
        int level = -1;
        DWORD error = 0;
        if (ImpersonateNamedPipeClient(c.Pipe())) {
            HANDLE token = nullptr;
            // TRUE checks access against the process's own identity, not the client's; a client
            // that grants only identification level could otherwise not be examined.
            if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
                SECURITY_IMPERSONATION_LEVEL value;
                DWORD size = 0;
                if (GetTokenInformation(token, TokenImpersonationLevel, &value, sizeof(value), &size))
                    level = value;
                else
                    error = GetLastError();
                CloseHandle(token);
            } else {
                error = GetLastError();
            }
            // Without this the worker thread would go on serving under the client's identity.
            RevertToSelf();
        } else {
            error = GetLastError();
        }
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        owner_->connections_[c.Index()].impersonationLevel = level;
        owner_->connections_[c.Index()].impersonationError = error;
    }

    // False ends the connection.
    bool Answer(serving::Connection& c, size_t index, const StandInAnswer& answer)
    {
        // The delay applies to every action, closing without a reply included, and runs before the
        // look at waiting bytes, so bytes sent during a delay or a hold count as early.
        if (!c.Pause(answer.delayMs))
            return false;
        if (answer.action == StandInAction::HoldThenReply && !c.WaitFor(owner_->release_))
            return false;
        // A client keeping to strict alternation has nothing more on the pipe yet.
        if (c.BytesWaiting() > 0) {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            owner_->connections_[index].bytesBeforeReply = true;
        }
        switch (answer.action) {
        case StandInAction::CloseWithoutReply:
            return false;
        case StandInAction::SplitReply: {
            // A split at 14 or more would leave nothing for the second write, so it becomes 1 and
            // 13; the default gives 7 and 7.
            const DWORD first = answer.splitAt < kStandInReplySize ? answer.splitAt : 1;
            return c.Write(answer.reply, first) && c.Pause(answer.splitPauseMs) &&
                   c.Write(answer.reply + first, kStandInReplySize - first);
        }
        case StandInAction::Reply:
        case StandInAction::HoldThenReply:
            return c.Write(answer.reply, kStandInReplySize);
        case StandInAction::ShortReply:
            if (answer.splitAt > 0 && answer.splitAt < kStandInReplySize)
                c.Write(answer.reply, answer.splitAt);
            return false;
        case StandInAction::LongReply: {
            std::vector<BYTE> all(answer.reply, answer.reply + kStandInReplySize);
            all.insert(all.end(), answer.extra.begin(), answer.extra.end());
            return c.Write(all.data(), static_cast<DWORD>(all.size()));
        }
        case StandInAction::ReplyInPieces: {
            // Zero becomes 1, since the loop would otherwise never advance. A piece size of 4
            // writes 4, 4, 4 and 2 bytes, with a pause before each piece but the first.
            const DWORD piece = answer.pieceSize ? answer.pieceSize : 1;
            for (DWORD at = 0; at < kStandInReplySize; at += piece) {
                const DWORD n = kStandInReplySize - at < piece ? kStandInReplySize - at : piece;
                if ((at > 0 && !c.Pause(answer.splitPauseMs)) || !c.Write(answer.reply + at, n))
                    return false;
            }
            return true;
        }
        }
        return false;
    }

    StandInService* owner_;
};

StandInService::StandInService(StandInOptions options) : options_(std::move(options))
{
    // Serve calls the hook without testing it, and calling an empty std::function throws.
    if (!options_.onRequest)
        options_.onRequest = DefaultAnswer;
}

StandInService::~StandInService() { Stop(); }

bool StandInService::Start()
{
    release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!release_)
        return false;
    // `listeners` instances, each serving one connection at a time, as many as maxInstances allows.
    DWORD count = options_.listeners ? options_.listeners : 1;
    if (options_.maxInstances != PIPE_UNLIMITED_INSTANCES && count > options_.maxInstances)
        count = options_.maxInstances;
    serving::ServerOptions o;
    o.pipeName = options_.pipeName;
    o.pipeInstanceLimit = options_.maxInstances;
    o.maxInstances = count;
    o.spareInstances = count < MAXIMUM_WAIT_OBJECTS - 1 ? count : MAXIMUM_WAIT_OBJECTS - 1;
    o.maxConnections = count;
    o.workers = count;
    o.idleTimeoutMs = INFINITE;
    // One test process is every client: it may hold every instance and have every worker, and
    // a reply waits for it as long as it likes.
    o.connectionsPerProcess = o.connectionsPerUser = o.maxInstances;
    o.requestsPerProcess = o.requestsPerUser = o.workers;
    o.writeWaitMs = INFINITE;
    o.maxPayload = kMaxPayload;
    o.readChunk = kReadChunk;
    handler_ = std::make_unique<Handler>(this);
    server_ = std::make_unique<serving::Server>(o, handler_.get());
    if (!server_->Start()) {
        server_.reset();
        return false;
    }
    return true;
}

// May be called again, as the destructor does. The records stay, so tests can read them after the
// service has stopped.
void StandInService::Stop()
{
    if (server_)
        server_->Stop();
    server_.reset();
    if (release_) {
        CloseHandle(release_);
        release_ = nullptr;
    }
}

void StandInService::Release() { SetEvent(release_); }
size_t StandInService::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

// Returns a copy, because workers may go on changing the entry. An index not yet accepted gives an
// empty record, not an error.
StandInConnection StandInService::Connection(size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < connections_.size() ? connections_[index] : StandInConnection{};
}

bool StandInService::WaitForEnded(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so a count already reached returns at once; false
    // means it was still unmet when the time ran out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_ >= count; });
}

bool StandInService::WaitForEachEnded(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return endedUpTo_ >= count; });
}

bool StandInService::WaitForRequests(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A request counts once its hook has returned, which may be before its reply has gone out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_ >= count; });
}

}  // namespace tarnwick::test
