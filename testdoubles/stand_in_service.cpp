#include "stand_in_service.h"

#include <string.h>

#include <chrono>

namespace tarnwick::test {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr DWORD kPipeBufferSize = 4096;
// Larger payloads end the connection instead of exhausting the test's memory.
constexpr DWORD kMaxPayload = 16u << 20;

void CloseIfSet(HANDLE& h)
{
    if (h) {
        CloseHandle(h);
        h = nullptr;
    }
}

}  // namespace

struct StandInService::Listener {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;   // for the overlapped operations of this instance
    std::thread thread;
};

StandInAnswer StandInAnswer::WithStatus(WORD status, const BYTE (&data)[12])
{
    StandInAnswer a;
    a.reply[0] = static_cast<BYTE>(status & 0xFF);
    a.reply[1] = static_cast<BYTE>(status >> 8);
    memcpy(a.reply + 2, data, sizeof(data));
    return a;
}

StandInAnswer DefaultAnswer(const StandInRequest& request)
{
    const DWORD length = static_cast<DWORD>(request.payload.size());
    const BYTE data[12] = {static_cast<BYTE>(request.code & 0xFF), static_cast<BYTE>(request.code >> 8),
                           static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                           static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24),
                           0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    return StandInAnswer::WithStatus(0, data);
}

StandInService::StandInService(StandInOptions options) : options_(std::move(options))
{
    if (!options_.onRequest)
        options_.onRequest = DefaultAnswer;
}

StandInService::~StandInService() { Stop(); }

bool StandInService::Start()
{
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    release_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_ || !release_)
        return false;
    DWORD count = options_.listeners ? options_.listeners : 1;
    if (options_.maxInstances != PIPE_UNLIMITED_INSTANCES && count > options_.maxInstances)
        count = options_.maxInstances;
    for (DWORD i = 0; i < count; ++i) {
        auto listener = std::make_unique<Listener>();
        listener->pipe = CreateNamedPipeA(options_.pipeName.c_str(),
                                          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                          options_.maxInstances, kPipeBufferSize, kPipeBufferSize,
                                          0, nullptr);
        listener->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const bool made = listener->pipe != INVALID_HANDLE_VALUE && listener->event;
        listeners_.push_back(std::move(listener));
        if (!made) {
            Stop();
            return false;
        }
    }
    for (auto& listener : listeners_) {
        Listener* l = listener.get();
        l->thread = std::thread([this, l] { Serve(*l); });
    }
    return true;
}

void StandInService::Stop()
{
    if (stop_)
        SetEvent(stop_);
    for (auto& listener : listeners_) {
        if (listener->thread.joinable())
            listener->thread.join();
        if (listener->pipe != INVALID_HANDLE_VALUE)
            CloseHandle(listener->pipe);
        CloseIfSet(listener->event);
    }
    listeners_.clear();
    CloseIfSet(stop_);
    CloseIfSet(release_);
}

void StandInService::Release() { SetEvent(release_); }

size_t StandInService::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

StandInConnection StandInService::Connection(size_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < connections_.size() ? connections_[index] : StandInConnection{};
}

bool StandInService::WaitForEnded(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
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
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_ >= count; });
}

bool StandInService::Pause(DWORD ms) const
{
    return ms == 0 || WaitForSingleObject(stop_, ms) == WAIT_TIMEOUT;
}

// One overlapped operation, abandoned when the service stops.
bool StandInService::Transfer(Listener& l, bool write, void* bytes, DWORD count, DWORD* done)
{
    OVERLAPPED ov = {};
    ov.hEvent = l.event;
    ResetEvent(l.event);
    const BOOL ok = write ? WriteFile(l.pipe, bytes, count, nullptr, &ov)
                          : ReadFile(l.pipe, bytes, count, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING)
        return false;
    const HANDLE waits[] = {l.event, stop_};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(l.pipe);
        GetOverlappedResult(l.pipe, &ov, done, TRUE);
        return false;
    }
    return GetOverlappedResult(l.pipe, &ov, done, FALSE) != FALSE;
}

bool StandInService::ReadExactly(Listener& l, void* bytes, DWORD count, DWORD* got)
{
    BYTE* p = static_cast<BYTE*>(bytes);
    *got = 0;
    while (*got < count) {
        DWORD n = 0;
        if (!Transfer(l, false, p + *got, count - *got, &n) || n == 0)
            return false;
        *got += n;
    }
    return true;
}

bool StandInService::WriteAll(Listener& l, const void* bytes, DWORD count)
{
    DWORD done = 0;
    return Transfer(l, true, const_cast<void*>(bytes), count, &done) && done == count;
}

void StandInService::Serve(Listener& l)
{
    for (;;) {
        OVERLAPPED ov = {};
        ov.hEvent = l.event;
        ResetEvent(l.event);
        if (!ConnectNamedPipe(l.pipe, &ov)) {
            const DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                const HANDLE waits[] = {l.event, stop_};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    CancelIo(l.pipe);
                    DWORD ignored = 0;
                    GetOverlappedResult(l.pipe, &ov, &ignored, TRUE);
                    return;
                }
                DWORD ignored = 0;
                if (!GetOverlappedResult(l.pipe, &ov, &ignored, FALSE)) {
                    DisconnectNamedPipe(l.pipe);
                    continue;
                }
            } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
                // A client that connected before this call counts as connected, and so does
                // one that has already closed again: what it wrote is still to be read.
                DisconnectNamedPipe(l.pipe);
                if (!Pause(1))
                    return;
                continue;
            }
        }
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0)
            return;

        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = connections_.size();
            connections_.emplace_back();
        }
        if (!options_.closeOnConnect)
            ServeConnection(l, index);
        EndConnection(l, index);
    }
}

void StandInService::EndConnection(Listener& l, size_t index)
{
    DisconnectNamedPipe(l.pipe);
    // The hook runs first, so that a test waiting for the end also sees what the hook released.
    if (options_.onConnectionEnd)
        options_.onConnectionEnd(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[index].ended = true;
        ++ended_;
        while (endedUpTo_ < connections_.size() && connections_[endedUpTo_].ended)
            ++endedUpTo_;
    }
    changed_.notify_all();
}

void StandInService::ServeConnection(Listener& l, size_t index)
{
    for (size_t n = 0;; ++n) {
        BYTE header[kHeaderSize];
        DWORD got = 0;
        const bool wholeHeader = ReadExactly(l, header, kHeaderSize, &got);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& bytes = connections_[index].bytes;
            bytes.insert(bytes.end(), header, header + got);
        }
        if (!wholeHeader)
            return;   // the client went away between requests (or mid-header)
        StandInRequest request;
        request.connection = index;
        request.index = n;
        request.code = static_cast<WORD>(header[0] | header[1] << 8);
        const DWORD length = header[2] | header[3] << 8 | header[4] << 16 | static_cast<DWORD>(header[5]) << 24;
        if (length > kMaxPayload)
            return;
        const DWORD cut = options_.onHeader ? options_.onHeader(request, length) : kStandInWholeRequest;
        const DWORD take = cut < length ? cut : length;
        request.payload.resize(take);
        const bool whole = take == 0 || ReadExactly(l, request.payload.data(), take, &got);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& bytes = connections_[index].bytes;
            bytes.insert(bytes.end(), request.payload.begin(), request.payload.begin() + (take ? got : 0));
        }
        if (!whole || cut != kStandInWholeRequest)
            return;   // the client went away mid-request, or the hook closes here

        if (options_.probeImpersonation && n == 0) {
            int level = -1;
            DWORD error = 0;
            if (ImpersonateNamedPipeClient(l.pipe)) {
                HANDLE token = nullptr;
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
                RevertToSelf();
            } else {
                error = GetLastError();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            connections_[index].impersonationLevel = level;
            connections_[index].impersonationError = error;
        }

        const StandInAnswer answer = options_.onRequest(request);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections_[index].requests.push_back(std::move(request));
            ++requests_;
        }
        changed_.notify_all();

        if (!Pause(answer.delayMs))
            return;
        if (answer.action == StandInAction::HoldThenReply) {
            const HANDLE waits[] = {release_, stop_};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
                return;
        }
        // A client keeping to strict alternation has nothing more on the pipe yet.
        DWORD waiting = 0;
        if (PeekNamedPipe(l.pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            connections_[index].bytesBeforeReply = true;
        }

        switch (answer.action) {
        case StandInAction::CloseWithoutReply:
            return;
        case StandInAction::SplitReply: {
            const DWORD first = answer.splitAt < kStandInReplySize ? answer.splitAt : 1;
            if (!WriteAll(l, answer.reply, first) || !Pause(answer.splitPauseMs) ||
                !WriteAll(l, answer.reply + first, kStandInReplySize - first))
                return;
            break;
        }
        case StandInAction::Reply:
        case StandInAction::HoldThenReply:
            if (!WriteAll(l, answer.reply, kStandInReplySize))
                return;
            break;
        case StandInAction::ShortReply:
            if (answer.splitAt > 0 && answer.splitAt < kStandInReplySize)
                WriteAll(l, answer.reply, answer.splitAt);
            return;
        case StandInAction::LongReply: {
            std::vector<BYTE> all(answer.reply, answer.reply + kStandInReplySize);
            all.insert(all.end(), answer.extra.begin(), answer.extra.end());
            if (!WriteAll(l, all.data(), static_cast<DWORD>(all.size())))
                return;
            break;
        }
        case StandInAction::ReplyInPieces: {
            const DWORD piece = answer.pieceSize ? answer.pieceSize : 1;
            for (DWORD at = 0; at < kStandInReplySize; at += piece) {
                const DWORD n = kStandInReplySize - at < piece ? kStandInReplySize - at : piece;
                if ((at > 0 && !Pause(answer.splitPauseMs)) || !WriteAll(l, answer.reply + at, n))
                    return;
            }
            break;
        }
        }
    }
}

}  // namespace tarnwick::test
