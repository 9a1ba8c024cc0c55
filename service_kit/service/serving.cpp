#include "serving.h"

#include <string.h>

#include <memory>
#include <utility>

#include "shared_memory_detail.h"
#include "support.h"

namespace tarnwick::serving {

using namespace tarnwick::sample;

// A connection with its read in flight or its request with a worker.
struct Server::Conn {
    OVERLAPPED ov = {};               // hEvent points back to this record (ReadFileEx leaves it)
    Server* server = nullptr;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Framing> framing;
    BYTE* readAt = nullptr;           // where the read in flight puts its bytes
    DWORD since = 0;                  // tick of the connection or of its last complete request
    bool reading = false;             // a read is in flight
    bool ending = false;              // cancelled: ends when the read comes back
};

// An instance waiting for a client.
struct Server::Spare {
    UniqueFile pipe;
    UniqueHandle event;
    OVERLAPPED ov = {};
    bool connected = false;           // a client came before or at ConnectNamedPipe
};

struct Server::Job {
    Conn* conn = nullptr;
    Request request;
    bool carryOn = false;
};

namespace {

class Lock {
public:
    explicit Lock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
    ~Lock() { LeaveCriticalSection(&cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION& cs_;
};

// Whether the tick `now` is at least ms past `since` (ticks wrap after 49 days).
bool Elapsed(DWORD since, DWORD now, DWORD ms) { return ms != INFINITE && now - since >= ms; }

// Small stacks: the workers only carry requests out.
constexpr DWORD kThreadStack = 256 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------

bool Connection::Stopping() const { return WaitForSingleObject(server_->stop_.get(), 0) == WAIT_OBJECT_0; }

bool Connection::Pause(DWORD ms) const
{
    return ms == 0 || WaitForSingleObject(server_->stop_.get(), ms) == WAIT_TIMEOUT;
}

bool Connection::WaitFor(HANDLE event) const
{
    const HANDLE waits[] = {event, server_->stop_.get()};
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
}

DWORD Connection::BytesWaiting() const
{
    DWORD waiting = 0;
    return PeekNamedPipe(pipe_, nullptr, 0, nullptr, &waiting, nullptr) ? waiting : 0;
}

bool Connection::Write(const void* bytes, DWORD count)
{
    if (Stopping())
        return false;
    if (!writeEvent_)
        writeEvent_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!writeEvent_)
        return false;
    OVERLAPPED ov = {};
    ov.hEvent = writeEvent_.get();
    ResetEvent(ov.hEvent);
    if (!WriteFile(pipe_, bytes, count, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
        return false;
    // A client that does not read its replies holds no worker longer than an idle connection.
    const HANDLE waits[] = {ov.hEvent, server_->stop_.get()};
    DWORD done = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, server_->options_.idleTimeoutMs) != WAIT_OBJECT_0) {
        CancelIo(pipe_);
        GetOverlappedResult(pipe_, &ov, &done, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe_, &ov, &done, FALSE) && done == count;
}

// ---------------------------------------------------------------------------------------
// RequestFraming
// ---------------------------------------------------------------------------------------

RequestFraming::RequestFraming(Handler* handler, size_t connection, DWORD maxPayload, DWORD chunk)
    : handler_(handler), connection_(connection), maxPayload_(maxPayload), chunk_(chunk ? chunk : 1)
{
}

BYTE* RequestFraming::Space(DWORD* room)
{
    if (headerGot_ < protocol::kHeaderSize) {
        *room = protocol::kHeaderSize - headerGot_;
        return header_ + headerGot_;
    }
    const DWORD left = toRead_ - payloadGot_;
    const DWORD n = left < chunk_ ? left : chunk_;
    request_.payload.resize(static_cast<size_t>(payloadGot_) + n);
    *room = n;
    return request_.payload.data() + payloadGot_;
}

Framing::Result RequestFraming::Arrived(DWORD got)
{
    if (headerGot_ < protocol::kHeaderSize) {
        headerGot_ += got;
        if (headerGot_ < protocol::kHeaderSize)
            return kMore;
        request_ = Request{};
        request_.connection = connection_;
        request_.index = next_;
        protocol::ReadHeader(header_, &request_.code, &request_.length);
        if (request_.length > maxPayload_)
            return kEnd;   // not a client of this protocol: no request needs that much
        const DWORD take = handler_ ? handler_->HeaderArrived(request_) : kWholeRequest;
        cut_ = take != kWholeRequest;
        toRead_ = cut_ && take < request_.length ? take : request_.length;
        payloadGot_ = 0;
    } else {
        payloadGot_ += got;
        request_.payload.resize(payloadGot_);
    }
    if (payloadGot_ < toRead_)
        return kMore;
    return cut_ ? kEnd : kRequest;
}

Request RequestFraming::Take()
{
    Request r = std::move(request_);
    request_ = Request{};
    headerGot_ = 0;
    payloadGot_ = 0;
    toRead_ = 0;
    ++next_;
    return r;
}

// ---------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler* handler) : options_(std::move(options)), handler_(handler)
{
    InitializeCriticalSection(&lock_);
    if (options_.spareInstances == 0)
        options_.spareInstances = 1;
    if (options_.spareInstances > MAXIMUM_WAIT_OBJECTS - 1)
        options_.spareInstances = MAXIMUM_WAIT_OBJECTS - 1;
    if (options_.maxInstances == 0)
        options_.maxInstances = 1;
    if (options_.maxConnections == 0)
        options_.maxConnections = 1;
    if (options_.workers == 0)
        options_.workers = 1;
}

Server::~Server()
{
    Stop();
    DeleteCriticalSection(&lock_);
}

HANDLE Server::NewInstance(bool first)
{
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeA(options_.pipeName.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            options_.pipeInstanceLimit, options_.pipeBufferSize, options_.pipeBufferSize, 0,
                            options_.security);
}

bool Server::Start()
{
    if (started_)
        return false;
    stop_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    queued_.reset(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
    if (!stop_ || !queued_)
        return false;
    // The first instances exist before Start returns, so a client may connect at once.
    DWORD count = options_.spareInstances < options_.maxInstances ? options_.spareInstances : options_.maxInstances;
    for (DWORD i = 0; i < count; ++i) {
        auto spare = std::make_unique<Spare>();
        spare->pipe.reset(NewInstance(i == 0 && options_.firstInstance));
        spare->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!spare->pipe || !spare->event) {
            if (i == 0) {
                const DWORD error = GetLastError();
                for (Spare* s : spares_)
                    delete s;
                spares_.clear();
                SetLastError(error);
                return false;
            }
            break;
        }
        spares_.push_back(spare.release());
    }
    io_.reset(CreateThread(nullptr, kThreadStack, &IoThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, &ioThreadId_));
    if (!io_) {
        for (Spare* s : spares_)
            delete s;
        spares_.clear();
        return false;
    }
    started_ = true;
    return true;
}

void Server::Stop()
{
    if (!started_)
        return;
    SetEvent(stop_.get());
    WaitForSingleObject(io_.get(), INFINITE);
    io_.reset();
    started_ = false;
}

Server::Figures Server::Now() const
{
    Lock lock(lock_);
    Figures f;
    f.open = open_.size();
    f.waiting = waiting_.size();
    f.spares = spares_.size();
    f.workers = workers_.size();
    return f;
}

DWORD WINAPI Server::IoThread(void* self)
{
    static_cast<Server*>(self)->RunIo();
    return 0;
}

DWORD WINAPI Server::WorkerThread(void* self)
{
    static_cast<Server*>(self)->RunWorker();
    return 0;
}

void Server::FillSpares()
{
    for (;;) {
        Spare* pending = nullptr;
        {
            Lock lock(lock_);
            // Spares already made by Start have no ConnectNamedPipe yet.
            for (Spare* s : spares_) {
                if (!s->ov.hEvent) {
                    pending = s;
                    break;
                }
            }
            if (!pending && (spares_.size() >= options_.spareInstances ||
                             spares_.size() + open_.size() + waiting_.size() >= options_.maxInstances))
                return;
        }
        if (!pending) {
            auto spare = std::make_unique<Spare>();
            spare->pipe.reset(NewInstance(false));
            spare->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
            if (!spare->pipe || !spare->event)
                return;   // out of instances or resources: tried again after the next wake
            pending = spare.release();
            Lock lock(lock_);
            spares_.push_back(pending);
        }
        pending->ov = OVERLAPPED{};
        pending->ov.hEvent = pending->event.get();
        ResetEvent(pending->event.get());
        if (ConnectNamedPipe(pending->pipe.get(), &pending->ov)) {
            pending->connected = true;
            SetEvent(pending->event.get());
            continue;
        }
        const DWORD error = GetLastError();
        // A client that connected before the call counts as connected, and so does one that
        // has already closed again: what it wrote is still to be read.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            pending->connected = true;
            SetEvent(pending->event.get());
        } else if (error != ERROR_IO_PENDING) {
            Lock lock(lock_);
            for (size_t i = 0; i < spares_.size(); ++i) {
                if (spares_[i] == pending) {
                    spares_.erase(spares_.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            }
            delete pending;
            return;
        }
    }
}

void Server::RunIo()
{
    while (WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
        FillSpares();
        HANDLE waits[MAXIMUM_WAIT_OBJECTS];
        Spare* which[MAXIMUM_WAIT_OBJECTS] = {};
        DWORD n = 0;
        waits[n++] = stop_.get();
        {
            Lock lock(lock_);
            for (Spare* s : spares_) {
                if (n == MAXIMUM_WAIT_OBJECTS)
                    break;
                which[n] = s;
                waits[n++] = s->event.get();
            }
        }
        // Wakes at least every second to close idle connections and to make spares that could
        // not be made before.
        const DWORD r = WaitForMultipleObjectsEx(n, waits, FALSE, 1000, TRUE);
        if (r == WAIT_OBJECT_0)
            break;
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n)
            Accept(*which[r - WAIT_OBJECT_0]);
        SweepIdle();
    }
    Drain();
}

void Server::Accept(Spare& spare)
{
    DWORD ignored = 0;
    const bool connected = spare.connected || GetOverlappedResult(spare.pipe.get(), &spare.ov, &ignored, FALSE);
    std::unique_ptr<Spare> taken;
    {
        Lock lock(lock_);
        for (size_t i = 0; i < spares_.size(); ++i) {
            if (spares_[i] == &spare) {
                taken.reset(spares_[i]);
                spares_.erase(spares_.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    if (!taken || !connected)
        return;   // the instance goes; FillSpares makes another

    auto conn = std::make_unique<Conn>();
    conn->server = this;
    const size_t index = accepted_++;
    conn->connection.reset(new Connection(this, taken->pipe.release(), index));
    conn->ov.hEvent = conn.get();
    conn->since = GetTickCount();
    Conn* c = conn.release();
    if (!handler_->Connected(index)) {
        {
            Lock lock(lock_);
            open_.push_back(c);
        }
        End(c);
        return;
    }
    bool room;
    {
        Lock lock(lock_);
        room = open_.size() < options_.maxConnections;
        if (!room)
            waiting_.push_back(c);
    }
    if (room)
        Activate(c);
}

void Server::Activate(Conn* conn)
{
    {
        Lock lock(lock_);
        open_.push_back(conn);
    }
    Framing* framing = handler_->NewFraming(conn->connection->Index());
    conn->framing.reset(framing ? framing
                                : new RequestFraming(handler_, conn->connection->Index(), options_.maxPayload,
                                                     options_.readChunk));
    conn->since = GetTickCount();
    IssueRead(conn);
}

void Server::IssueRead(Conn* conn)
{
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) {
        End(conn);
        return;
    }
    DWORD room = 0;
    conn->readAt = conn->framing->Space(&room);
    HANDLE self = conn;
    conn->ov = OVERLAPPED{};
    conn->ov.hEvent = self;
    if (!ReadFileEx(conn->connection->Pipe(), conn->readAt, room, &conn->ov, &ReadDone)) {
        End(conn);
        return;
    }
    conn->reading = true;
}

void CALLBACK Server::ReadDone(DWORD error, DWORD got, OVERLAPPED* ov)
{
    Conn* conn = static_cast<Conn*>(ov->hEvent);
    conn->server->Arrived(conn, error, got);
}

void Server::Arrived(Conn* conn, DWORD error, DWORD got)
{
    conn->reading = false;
    if (error != 0 || got == 0 || conn->ending) {
        End(conn);
        return;
    }
    handler_->BytesRead(conn->connection->Index(), conn->readAt, got);
    switch (conn->framing->Arrived(got)) {
    case Framing::kMore:
        IssueRead(conn);
        return;
    case Framing::kEnd:
        End(conn);
        return;
    case Framing::kRequest:
        Dispatch(conn, conn->framing->Take());
        return;
    }
}

void Server::Dispatch(Conn* conn, Request request)
{
    auto job = std::make_unique<Job>();
    job->conn = conn;
    job->request = std::move(request);
    ++inService_;
    bool more = false;
    {
        Lock lock(lock_);
        jobs_.push_back(job.release());
        more = idleWorkers_ == 0 && workers_.size() < options_.workers;
    }
    if (more) {
        HANDLE worker = CreateThread(nullptr, kThreadStack, &WorkerThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     nullptr);
        if (worker) {
            Lock lock(lock_);
            workers_.emplace_back(worker);
        }
    }
    ReleaseSemaphore(queued_.get(), 1, nullptr);
}

void Server::RunWorker()
{
    for (;;) {
        {
            Lock lock(lock_);
            ++idleWorkers_;
        }
        const HANDLE waits[] = {queued_.get(), stop_.get()};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Stopping: what is queued is still handed back, so the reading thread sees every
        // connection end.
        if (r != WAIT_OBJECT_0)
            r = WaitForSingleObject(queued_.get(), 0);
        {
            Lock lock(lock_);
            --idleWorkers_;
        }
        if (r != WAIT_OBJECT_0)
            return;
        Job* job = nullptr;
        {
            Lock lock(lock_);
            job = jobs_.front();
            jobs_.erase(jobs_.begin());
        }
        job->carryOn = handler_->Serve(*job->conn->connection, job->request);
        if (!QueueUserAPC(&Resume, io_.get(), reinterpret_cast<ULONG_PTR>(job)))
            delete job;   // only when the reading thread is gone, which it is not before Drain ends
    }
}

void CALLBACK Server::Resume(ULONG_PTR param)
{
    std::unique_ptr<Job> job(reinterpret_cast<Job*>(param));
    Server* server = job->conn->server;
    --server->inService_;
    if (!job->carryOn || job->conn->ending) {
        server->End(job->conn);
        return;
    }
    job->conn->since = GetTickCount();
    server->IssueRead(job->conn);
}

void Server::End(Conn* conn)
{
    {
        Lock lock(lock_);
        for (auto* list : {&open_, &waiting_}) {
            for (size_t i = 0; i < list->size(); ++i) {
                if ((*list)[i] == conn) {
                    list->erase(list->begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            }
        }
    }
    UniqueFile pipe(conn->connection->Pipe());
    const size_t index = conn->connection->Index();
    delete conn;
    DisconnectNamedPipe(pipe.get());
    // The instance waits for the next client, so the pipe's name never goes away between
    // clients (a client's wait for an instance fails at once while no instance exists).
    if (WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
        auto spare = std::make_unique<Spare>();
        spare->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        Lock lock(lock_);
        if (spare->event && spares_.size() < options_.spareInstances) {
            spare->pipe = std::move(pipe);
            spares_.push_back(spare.release());
        }
    }
    pipe.reset();
    // After the disconnect, as a client sees it: what the handler lets go of here (a mapping
    // held for the connection) goes once the connection is gone. Last, so that whoever learns
    // of the end from the handler finds the instance already closed or waiting again.
    handler_->Ended(index);

    // A connection waiting for room takes it.
    for (;;) {
        Conn* next = nullptr;
        {
            Lock lock(lock_);
            if (waiting_.empty() || open_.size() >= options_.maxConnections)
                break;
            next = waiting_.front();
            waiting_.erase(waiting_.begin());
        }
        Activate(next);
    }
}

void Server::SweepIdle()
{
    if (options_.idleTimeoutMs == INFINITE)
        return;
    const DWORD now = GetTickCount();
    std::vector<Conn*> idle;
    std::vector<Conn*> stale;
    {
        Lock lock(lock_);
        for (Conn* c : open_) {
            if (c->reading && !c->ending && Elapsed(c->since, now, options_.idleTimeoutMs))
                idle.push_back(c);
        }
        for (Conn* c : waiting_) {
            if (Elapsed(c->since, now, options_.idleTimeoutMs))
                stale.push_back(c);
        }
    }
    // The read was issued by this thread, so CancelIo reaches it; it comes back aborted and
    // ends the connection.
    for (Conn* c : idle) {
        c->ending = true;
        CancelIo(c->connection->Pipe());
    }
    for (Conn* c : stale)
        End(c);
}

void Server::Drain()
{
    // A client that connected before the stop, but was not taken in yet, is taken in now and
    // ended with the open connections, so that the handler hears of every connection made. A
    // connect cancelled after it completed keeps its result.
    std::vector<Spare*> spares;
    {
        Lock lock(lock_);
        spares = spares_;
    }
    for (Spare* s : spares) {
        if (s->ov.hEvent && !s->connected) {
            CancelIo(s->pipe.get());
            DWORD ignored = 0;
            s->connected = GetOverlappedResult(s->pipe.get(), &s->ov, &ignored, TRUE) != 0;
        }
        if (s->connected)
            Accept(*s);
    }
    std::vector<Conn*> waiting;
    std::vector<Conn*> open;
    {
        Lock lock(lock_);
        spares.clear();
        spares.swap(spares_);
        waiting = waiting_;
        open = open_;
    }
    for (Spare* s : spares)
        delete s;
    for (Conn* c : waiting)
        End(c);
    for (Conn* c : open) {
        c->ending = true;
        if (c->reading)
            CancelIo(c->connection->Pipe());
    }
    // Reads come back aborted and workers hand their connections back, each as a completion
    // routine or an APC of this thread.
    for (;;) {
        {
            Lock lock(lock_);
            if (open_.empty() && waiting_.empty())
                break;
        }
        SleepEx(100, TRUE);
    }
    std::vector<UniqueHandle> workers;
    {
        Lock lock(lock_);
        workers.swap(workers_);
    }
    for (const UniqueHandle& w : workers)
        WaitForSingleObject(w.get(), INFINITE);
    // APCs queued by workers after the last connection ended (none are expected) run here.
    SleepEx(0, TRUE);
}

// ---------------------------------------------------------------------------------------
// The sample's duties
// ---------------------------------------------------------------------------------------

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

PipeSecurity::PipeSecurity()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    UniqueSid system, admins, interactive;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.put()) ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  admins.put()) ||
        !AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, interactive.put()))
        return;
    PACL acl = reinterpret_cast<PACL>(acl_);
    if (!InitializeAcl(acl, sizeof(acl_), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kCallerPipeRights, interactive.get()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
        return;
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
}

ImpersonatingClient::~ImpersonatingClient()
{
    if (active_ && !RevertToSelf())
        TerminateProcess(GetCurrentProcess(), ERROR_CANNOT_IMPERSONATE);
}

SampleDuties::SampleDuties() { InitializeCriticalSection(&lock_); }

SampleDuties::~SampleDuties()
{
    for (auto& held : held_)
        CloseHandle(held.second);
    DeleteCriticalSection(&lock_);
}

size_t SampleDuties::HeldMappings() const
{
    Lock lock(lock_);
    return held_.size();
}

void SampleDuties::Hold(size_t connection, UniqueHandle mapping)
{
    HANDLE old = nullptr;
    {
        Lock lock(lock_);
        for (auto& held : held_) {
            if (held.first == connection) {
                old = held.second;   // a second 0x0106 on one connection replaces the first
                held.second = mapping.release();
                break;
            }
        }
        if (mapping)
            held_.emplace_back(connection, mapping.release());
    }
    if (old)
        CloseHandle(old);
}

void SampleDuties::Drop(size_t connection)
{
    HANDLE h = nullptr;
    {
        Lock lock(lock_);
        for (size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].first == connection) {
                h = held_[i].second;
                held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    if (h)
        CloseHandle(h);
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
    const unsigned long long size = (static_cast<unsigned long long>(parsed.sizeHigh) << 32) | parsed.sizeLow;
    if (size == 0 || size > kMaxMappingSize)
        return Refuse(request.code, length, protocol::kStatusNoMapping);
    UniqueHandle mapping;
    const WORD status = CreateMapping(parsed, &mapping);
    if (status != 0)
        return Refuse(request.code, length, status);
    Hold(connection.Index(), std::move(mapping));
    return Acknowledge(request.code, request.payload.data(), length);
}

WORD SampleDuties::CreateMapping(const MappingRequest& request, UniqueHandle* mapping)
{
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    if (!MakeSharedObjectSecurityAttributes(&descriptor, &attributes))
        return protocol::kStatusNoMapping;
    mapping->reset(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, request.sizeHigh,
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
