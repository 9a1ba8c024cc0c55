#include "pipe_server.h"

#include <string.h>

#include <utility>

#include "request_framing.h"
#include "serving_security.h"

namespace tarnwick::serving {

// A connection as the server holds it: the handler's view, and what is in flight on it. Every
// read and write is issued and completed on the reading thread.
struct Server::Link : Connection {
    Link(Server* server, UniqueFile pipe, size_t index, DWORD clientProcess, std::string clientUser)
        : Connection(server, std::move(pipe), index, clientProcess, std::move(clientUser))
    {
    }
    OVERLAPPED readOv = {};     // hEvent points back to this record (ReadFileEx leaves it)
    OVERLAPPED writeOv = {};    // the same for WriteFileEx
    std::unique_ptr<Framing> framing;
    BYTE* readAt = nullptr;     // where the read in flight puts its bytes
    DWORD since = 0;            // tick of the connection or of its last complete request
    DWORD writeSince = 0;       // tick the write in flight was issued
    bool reading = false;       // a read is in flight
    bool serving = false;       // its request is with a worker, or waits for its process's turn
    bool writing = false;       // a write is in flight
    bool ending = false;        // cancelled, or to end once its writes are out
    std::vector<BYTE> inFlight;
    // Handed over by the worker, taken by the reading thread; under the server's lock.
    std::deque<std::vector<BYTE>> outgoing;
    bool writeFailed = false;   // under the server's lock
};

struct Server::ListeningInstance {
    UniqueFile pipe;
    UniqueHandle event;
    OVERLAPPED ov = {};
    bool connected = false;     // a client came before or at ConnectNamedPipe
};

struct Server::Job {
    Link* link = nullptr;
    Request request;
    bool carryOn = false;
};

namespace {

// Whether the tick `now` is at least ms past `since` (ticks wrap after 49 days).
bool Elapsed(DWORD since, DWORD now, DWORD ms) { return ms != INFINITE && now - since >= ms; }

// Small stacks: the workers only carry requests out.
constexpr DWORD kThreadStack = 256 * 1024;

template <typename T>
std::unique_ptr<T> TakeFrom(std::vector<std::unique_ptr<T>>& list, T* item)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].get() == item) {
            std::unique_ptr<T> taken = std::move(list[i]);
            list.erase(list.begin() + static_cast<ptrdiff_t>(i));
            return taken;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------------------

Connection::Connection(Server* server, UniqueFile pipe, size_t index, DWORD clientProcess, std::string clientUser)
    : server_(server), pipe_(std::move(pipe)), index_(index), clientProcess_(clientProcess),
      clientUser_(std::move(clientUser))
{
}

bool Connection::Stopping() const { return server_->Stopping(); }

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
    return PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &waiting, nullptr) ? waiting : 0;
}

bool Connection::Write(const void* bytes, DWORD count)
{
    if (Stopping())
        return false;
    Server::Link* link = static_cast<Server::Link*>(this);
    {
        LockGuard lock(server_->lock_);
        if (link->writeFailed)
            return false;
        const BYTE* from = static_cast<const BYTE*>(bytes);
        link->outgoing.emplace_back(from, from + count);
    }
    // The reading thread writes it: a client that does not read holds no worker. APCs run in
    // the order queued, so this one runs before the worker hands the connection back.
    return QueueUserAPC(&Server::WriteQueued, server_->io_.get(), reinterpret_cast<ULONG_PTR>(link)) != 0;
}

// ---------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler* handler) : options_(std::move(options)), handler_(handler)
{
    if (options_.spareInstances == 0)
        options_.spareInstances = 1;
    if (options_.spareInstances > MAXIMUM_WAIT_OBJECTS - 1)
        options_.spareInstances = MAXIMUM_WAIT_OBJECTS - 1;
    for (DWORD* least : {&options_.maxInstances, &options_.maxConnections, &options_.workers,
                         &options_.connectionsPerProcess, &options_.connectionsPerUser, &options_.requestsPerProcess,
                         &options_.requestsPerUser}) {
        if (*least == 0)
            *least = 1;
    }
}

Server::~Server() { Stop(); }

bool Server::Stopping() const { return WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }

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
    jobsQueued_.reset(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
    if (!stop_ || !jobsQueued_)
        return false;
    // The first instances exist before Start returns, so a client may connect at once.
    const DWORD count = options_.spareInstances < options_.maxInstances ? options_.spareInstances : options_.maxInstances;
    for (DWORD i = 0; i < count; ++i) {
        auto instance = std::make_unique<ListeningInstance>();
        instance->pipe.reset(NewInstance(i == 0 && options_.firstInstance));
        // Taken before CreateEventA, whose success clears it: the caller needs the pipe's own
        // refusal (a name another process holds) to tell it from other failures.
        const DWORD pipeError = instance->pipe ? NO_ERROR : GetLastError();
        instance->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!instance->pipe || !instance->event) {
            if (i == 0) {
                const DWORD error = instance->pipe ? GetLastError() : pipeError;
                listening_.clear();
                SetLastError(error);
                return false;
            }
            break;
        }
        listening_.push_back(std::move(instance));
    }
    io_.reset(CreateThread(nullptr, kThreadStack, &IoThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!io_) {
        listening_.clear();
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

ServerCounts Server::Counts() const
{
    LockGuard lock(lock_);
    ServerCounts c = tally_;
    c.open = open_.size();
    c.waiting = waiting_.size();
    c.listening = listening_.size();
    c.workers = workers_.size();
    return c;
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

// Starts the instance's wait for a client. False when it could not be started (the instance
// is gone then).
bool Server::Listen(std::unique_ptr<ListeningInstance> instance)
{
    ListeningInstance* l = instance.get();
    l->ov = OVERLAPPED{};
    l->ov.hEvent = l->event.get();
    ResetEvent(l->event.get());
    if (ConnectNamedPipe(l->pipe.get(), &l->ov)) {
        l->connected = true;
        SetEvent(l->event.get());
    } else {
        const DWORD error = GetLastError();
        // A client that connected before the call counts as connected, and so does one that
        // has already closed again: what it wrote is still to be read.
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            l->connected = true;
            SetEvent(l->event.get());
        } else if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    LockGuard lock(lock_);
    listening_.push_back(std::move(instance));
    return true;
}

void Server::FillListening()
{
    // Instances made by Start have no ConnectNamedPipe yet.
    std::vector<std::unique_ptr<ListeningInstance>> fresh;
    {
        LockGuard lock(lock_);
        for (size_t i = 0; i < listening_.size();) {
            if (!listening_[i]->ov.hEvent) {
                fresh.push_back(std::move(listening_[i]));
                listening_.erase(listening_.begin() + static_cast<ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (auto& instance : fresh)
        Listen(std::move(instance));
    for (;;) {
        {
            LockGuard lock(lock_);
            if (listening_.size() >= options_.spareInstances ||
                listening_.size() + open_.size() + waiting_.size() >= options_.maxInstances)
                return;
        }
        auto instance = std::make_unique<ListeningInstance>();
        instance->pipe.reset(NewInstance(false));
        instance->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        // Out of instances or resources: tried again after the next wake.
        if (!instance->pipe || !instance->event || !Listen(std::move(instance)))
            return;
    }
}

// Completion routines and the workers' APCs only note what came; the work is done here, once
// the wait has returned. A completion routine that issued the next read itself could keep the
// wait delivering completions for as long as a client sends, and the clients that connected
// meanwhile would wait unseen until it stopped.
void Server::Defer(std::function<void()> work) { deferred_.push_back(std::move(work)); }

void Server::RunDeferred()
{
    while (!deferred_.empty()) {
        std::vector<std::function<void()>> now;
        now.swap(deferred_);
        for (auto& work : now)
            work();
    }
}

void Server::RunIo()
{
    while (!Stopping()) {
        FillListening();
        HANDLE waits[MAXIMUM_WAIT_OBJECTS];
        ListeningInstance* which[MAXIMUM_WAIT_OBJECTS] = {};
        DWORD n = 0;
        waits[n++] = stop_.get();
        {
            LockGuard lock(lock_);
            for (const auto& l : listening_) {
                if (n == MAXIMUM_WAIT_OBJECTS)
                    break;
                which[n] = l.get();
                waits[n++] = l->event.get();
            }
        }
        // Wakes at least every second to close idle connections and to make instances that
        // could not be made before; reads, writes and workers' hand-backs run meanwhile.
        DWORD r = WaitForMultipleObjectsEx(n, waits, FALSE, 1000, TRUE);
        // Under load the wait may end for completion routines every time; a client that
        // connected meanwhile is taken in all the same, rather than when the load lets up.
        if (r == WAIT_IO_COMPLETION)
            r = WaitForMultipleObjects(n, waits, FALSE, 0);
        RunDeferred();
        if (r == WAIT_OBJECT_0)
            break;
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n)
            Accept(which[r - WAIT_OBJECT_0]);
        SweepIdle();
    }
    Drain();
}

// The instance waits for the next client, so the pipe's name never goes away between clients
// (a client's wait for an instance fails at once while no instance exists).
void Server::Recycle(UniqueFile pipe)
{
    DisconnectNamedPipe(pipe.get());
    if (Stopping())
        return;
    {
        LockGuard lock(lock_);
        if (listening_.size() >= options_.spareInstances)
            return;
    }
    auto instance = std::make_unique<ListeningInstance>();
    instance->event.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!instance->event)
        return;
    instance->pipe = std::move(pipe);
    Listen(std::move(instance));
}

void Server::Accept(ListeningInstance* instance)
{
    DWORD ignored = 0;
    const bool connected =
        instance->connected || GetOverlappedResult(instance->pipe.get(), &instance->ov, &ignored, FALSE);
    std::unique_ptr<ListeningInstance> taken;
    {
        LockGuard lock(lock_);
        taken = TakeFrom(listening_, instance);
    }
    if (!taken || !connected)
        return;   // the instance goes; FillListening makes another

    // A process (or user) past its share is let go at once: what it holds already is all it
    // gets, and the instance goes back to waiting for someone else.
    const DWORD process = ClientProcessOf(taken->pipe.get());
    std::string user = process ? ProcessUserSid(process) : std::string();
    bool overShare = false;
    {
        LockGuard lock(lock_);
        const auto p = byProcess_.find(process);
        const auto u = byUser_.find(user);
        overShare = (process && p != byProcess_.end() && p->second.connections >= options_.connectionsPerProcess) ||
                    (!user.empty() && u != byUser_.end() && u->second.connections >= options_.connectionsPerUser);
        if (overShare) {
            ++tally_.refusedConnections;
        } else {
            if (process)
                ++byProcess_[process].connections;
            if (!user.empty())
                ++byUser_[user].connections;
        }
    }
    if (overShare) {
        Recycle(std::move(taken->pipe));
        return;
    }

    const size_t index = accepted_++;
    auto owned = std::make_unique<Link>(this, std::move(taken->pipe), index, process, std::move(user));
    Link* link = owned.get();
    link->since = GetTickCount();
    const bool welcome = handler_->Connected(index);
    bool room = false;
    {
        LockGuard lock(lock_);
        room = !welcome || open_.size() < options_.maxConnections;
        (room ? open_ : waiting_).push_back(std::move(owned));
    }
    if (!welcome)
        End(link);
    else if (room)
        Activate(link);
}

void Server::Activate(Link* link)
{
    Framing* framing = handler_->NewFraming(link->Index());
    link->framing.reset(framing ? framing
                                : new RequestFraming(handler_, link->Index(), options_.maxPayload, options_.readChunk));
    link->since = GetTickCount();
    IssueRead(link);
}

void Server::IssueRead(Link* link)
{
    if (Stopping()) {
        End(link);
        return;
    }
    DWORD room = 0;
    link->readAt = link->framing->Space(&room);
    link->readOv = OVERLAPPED{};
    link->readOv.hEvent = link;
    if (!ReadFileEx(link->Pipe(), link->readAt, room, &link->readOv, &ReadDone)) {
        End(link);
        return;
    }
    link->reading = true;
}

void CALLBACK Server::ReadDone(DWORD error, DWORD got, OVERLAPPED* ov)
{
    Link* link = static_cast<Link*>(ov->hEvent);
    link->server_->Defer([link, error, got] { link->server_->Arrived(link, error, got); });
}

void Server::Arrived(Link* link, DWORD error, DWORD got)
{
    link->reading = false;
    if (error != 0 || got == 0 || link->ending) {
        End(link);
        return;
    }
    handler_->BytesRead(link->Index(), link->readAt, got);
    switch (link->framing->Arrived(got)) {
    case Framing::kMore:
        IssueRead(link);
        return;
    case Framing::kTooLong:
        {
            LockGuard lock(lock_);
            ++tally_.tooLong;
        }
        End(link);
        return;
    case Framing::kEnd:
        End(link);
        return;
    case Framing::kRequest:
        Dispatch(link, link->framing->Take());
        return;
    }
}

void Server::Dispatch(Link* link, Request request)
{
    auto job = std::make_unique<Job>();
    job->link = link;
    job->request = std::move(request);
    link->serving = true;
    const DWORD process = link->ClientProcessId();
    {
        LockGuard lock(lock_);
        if (process && !MayStart(link)) {
            // Its turn comes when one of its process's or its user's requests is done; it holds
            // no worker meanwhile.
            byProcess_[process].queued.push_back(job.release());
            ++tally_.queued;
            return;
        }
    }
    StartJob(job.release());
}

bool Server::MayStart(const Link* link) const
{
    const auto p = byProcess_.find(link->ClientProcessId());
    if (p != byProcess_.end() && p->second.serving >= options_.requestsPerProcess)
        return false;
    const auto u = byUser_.find(link->ClientUser());
    return u == byUser_.end() || u->second.serving < options_.requestsPerUser;
}

// The first queued request of the user's processes that may start now, taken off its queue.
Server::Job* Server::NextQueued(const std::string& user)
{
    for (auto& entry : byProcess_) {
        ClientShare& share = entry.second;
        if (share.queued.empty() || share.queued.front()->link->ClientUser() != user ||
            !MayStart(share.queued.front()->link))
            continue;
        Job* next = share.queued.front();
        share.queued.pop_front();
        --tally_.queued;
        return next;
    }
    return nullptr;
}

void Server::StartJob(Job* job)
{
    const DWORD process = job->link->ClientProcessId();
    bool more = false;
    {
        LockGuard lock(lock_);
        if (process)
            ++byProcess_[process].serving;
        if (!job->link->ClientUser().empty())
            ++byUser_[job->link->ClientUser()].serving;
        ++tally_.serving;
        jobs_.push_back(job);
        more = idleWorkers_ == 0 && workers_.size() < options_.workers;
    }
    if (more) {
        HANDLE worker =
            CreateThread(nullptr, kThreadStack, &WorkerThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (worker) {
            LockGuard lock(lock_);
            workers_.emplace_back(worker);
        }
    }
    ReleaseSemaphore(jobsQueued_.get(), 1, nullptr);
}

void Server::RunWorker()
{
    for (;;) {
        {
            LockGuard lock(lock_);
            ++idleWorkers_;
        }
        const HANDLE waits[] = {jobsQueued_.get(), stop_.get()};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        // Stopping: what is queued is still handed back, so the reading thread sees every
        // connection end.
        if (r != WAIT_OBJECT_0)
            r = WaitForSingleObject(jobsQueued_.get(), 0);
        {
            LockGuard lock(lock_);
            --idleWorkers_;
        }
        if (r != WAIT_OBJECT_0)
            return;
        Job* job = nullptr;
        {
            LockGuard lock(lock_);
            job = jobs_.front();
            jobs_.pop_front();
        }
        job->carryOn = handler_->Serve(*job->link, job->request);
        if (!QueueUserAPC(&Served, io_.get(), reinterpret_cast<ULONG_PTR>(job)))
            delete job;   // only when the reading thread is gone, which it is not before Drain ends
    }
}

void CALLBACK Server::Served(ULONG_PTR param)
{
    Job* done = reinterpret_cast<Job*>(param);
    Server* server = done->link->server_;
    server->Defer([server, done] { server->FinishJob(done); });
}

void Server::FinishJob(Job* done)
{
    std::unique_ptr<Job> job(done);
    Link* link = job->link;
    Server* server = this;
    const DWORD process = link->ClientProcessId();
    Job* next = nullptr;
    {
        LockGuard lock(server->lock_);
        --server->tally_.serving;
        if (process)
            --server->byProcess_[process].serving;
        if (!link->ClientUser().empty())
            --server->byUser_[link->ClientUser()].serving;
        if (process && !server->Stopping())
            next = server->NextQueued(link->ClientUser());
    }
    if (next)
        server->StartJob(next);
    link->serving = false;
    if (!job->carryOn)
        link->ending = true;
    if (!link->writing)
        server->AfterWrites(link);   // else when the last write is out
}

void CALLBACK Server::WriteQueued(ULONG_PTR param)
{
    Link* link = reinterpret_cast<Link*>(param);
    link->server_->Defer([link] { link->server_->IssueWrite(link); });
}

void Server::IssueWrite(Link* link)
{
    if (link->writing)
        return;   // the next one goes when this one is out
    {
        LockGuard lock(lock_);
        if (link->outgoing.empty())
            return;
        link->inFlight = std::move(link->outgoing.front());
        link->outgoing.pop_front();
    }
    link->writeOv = OVERLAPPED{};
    link->writeOv.hEvent = link;
    link->writeSince = GetTickCount();
    if (!WriteFileEx(link->Pipe(), link->inFlight.data(), static_cast<DWORD>(link->inFlight.size()), &link->writeOv,
                     &WriteDone)) {
        {
            LockGuard lock(lock_);
            link->writeFailed = true;
            link->outgoing.clear();
        }
        if (!link->serving)
            AfterWrites(link);
        return;
    }
    link->writing = true;
    LockGuard lock(lock_);
    ++tally_.writing;
}

void CALLBACK Server::WriteDone(DWORD error, DWORD put, OVERLAPPED* ov)
{
    Link* link = static_cast<Link*>(ov->hEvent);
    link->server_->Defer([link, error, put] { link->server_->Written(link, error, put); });
}

void Server::Written(Link* link, DWORD error, DWORD put)
{
    Server* server = this;
    link->writing = false;
    const bool whole = error == 0 && put == link->inFlight.size();
    link->inFlight.clear();
    bool more = false;
    {
        LockGuard lock(server->lock_);
        --server->tally_.writing;
        if (!whole) {
            link->writeFailed = true;
            link->outgoing.clear();
        }
        more = !link->outgoing.empty();
    }
    if (more) {
        server->IssueWrite(link);
        if (link->writing)
            return;
    }
    if (!link->serving)
        server->AfterWrites(link);
}

// The request is done and its bytes are out: the next request is read, or the connection ends.
void Server::AfterWrites(Link* link)
{
    bool failed = false;
    {
        LockGuard lock(lock_);
        failed = link->writeFailed;
    }
    if (failed || link->ending) {
        End(link);
        return;
    }
    link->since = GetTickCount();
    IssueRead(link);
}

std::unique_ptr<Server::Link> Server::TakeOut(Link* link)
{
    LockGuard lock(lock_);
    std::unique_ptr<Link> owned = TakeFrom(open_, link);
    if (!owned)
        owned = TakeFrom(waiting_, link);
    if (!owned)
        return nullptr;
    const DWORD process = owned->ClientProcessId();
    const auto p = byProcess_.find(process);
    if (p != byProcess_.end() && --p->second.connections == 0 && p->second.serving == 0 && p->second.queued.empty())
        byProcess_.erase(p);
    const auto u = byUser_.find(owned->ClientUser());
    if (u != byUser_.end() && --u->second.connections == 0 && u->second.serving == 0)
        byUser_.erase(u);
    return owned;
}

// The one way a connection ends: out of the lists, its instance back to waiting, the handler
// told. Called only when nothing is in flight on it and no worker has it.
void Server::End(Link* link)
{
    std::unique_ptr<Link> owned = TakeOut(link);
    if (!owned)
        return;
    const size_t index = owned->Index();
    UniqueFile pipe = std::move(owned->pipe_);
    owned.reset();
    Recycle(std::move(pipe));
    // After the disconnect, as a client sees it: what the handler lets go of here (a mapping
    // held for the connection) goes once the connection is gone. Last, so that whoever learns
    // of the end from the handler finds the instance already closed or waiting again.
    handler_->Ended(index);

    // A connection waiting for room takes it.
    for (;;) {
        Link* next = nullptr;
        {
            LockGuard lock(lock_);
            if (waiting_.empty() || open_.size() >= options_.maxConnections)
                break;
            next = waiting_.front().get();
            open_.push_back(std::move(waiting_.front()));
            waiting_.erase(waiting_.begin());
        }
        Activate(next);
    }
}

void Server::SweepIdle()
{
    const DWORD now = GetTickCount();
    std::vector<Link*> cancel;
    std::vector<Link*> stale;
    {
        LockGuard lock(lock_);
        for (const auto& l : open_) {
            if (l->ending)
                continue;
            if (l->reading && Elapsed(l->since, now, options_.idleTimeoutMs)) {
                ++tally_.idleClosed;
                cancel.push_back(l.get());
            } else if (l->writing && Elapsed(l->writeSince, now, options_.writeWaitMs)) {
                ++tally_.writesAbandoned;
                cancel.push_back(l.get());
            }
        }
        for (const auto& l : waiting_) {
            if (Elapsed(l->since, now, options_.idleTimeoutMs)) {
                ++tally_.idleClosed;
                stale.push_back(l.get());
            }
        }
    }
    // The read or write was issued by this thread, so CancelIo reaches it; it comes back
    // aborted and ends the connection.
    for (Link* l : cancel) {
        l->ending = true;
        CancelIo(l->Pipe());
    }
    for (Link* l : stale)
        End(l);
}

void Server::Drain()
{
    // A client that connected before the stop, but was not taken in yet, is taken in now and
    // ended with the open connections, so that the handler hears of every connection made. A
    // connect cancelled after it completed keeps its result.
    std::vector<ListeningInstance*> instances;
    {
        LockGuard lock(lock_);
        for (const auto& l : listening_)
            instances.push_back(l.get());
    }
    for (ListeningInstance* l : instances) {
        if (l->ov.hEvent && !l->connected) {
            CancelIo(l->pipe.get());
            DWORD ignored = 0;
            l->connected = GetOverlappedResult(l->pipe.get(), &l->ov, &ignored, TRUE) != 0;
        }
        if (l->connected)
            Accept(l);
    }
    std::vector<Job*> queued;
    {
        LockGuard lock(lock_);
        listening_.clear();
        for (auto& share : byProcess_) {
            queued.insert(queued.end(), share.second.queued.begin(), share.second.queued.end());
            share.second.queued.clear();
        }
        tally_.queued = 0;
    }
    // Requests still waiting for their process's turn are not carried out.
    for (Job* job : queued) {
        Link* link = job->link;
        delete job;
        link->serving = false;
        link->ending = true;
        if (!link->writing)
            End(link);
    }
    std::vector<Link*> waiting;
    std::vector<Link*> open;
    {
        LockGuard lock(lock_);
        for (const auto& l : waiting_)
            waiting.push_back(l.get());
        for (const auto& l : open_)
            open.push_back(l.get());
    }
    for (Link* l : waiting)
        End(l);
    for (Link* l : open) {
        l->ending = true;
        if (l->reading || l->writing)
            CancelIo(l->Pipe());
    }
    // Reads and writes come back aborted and workers hand their connections back, each as a
    // completion routine or an APC of this thread.
    for (;;) {
        {
            LockGuard lock(lock_);
            if (open_.empty() && waiting_.empty())
                break;
        }
        SleepEx(100, TRUE);
        RunDeferred();
    }
    std::vector<UniqueHandle> workers;
    {
        LockGuard lock(lock_);
        workers.swap(workers_);
    }
    for (const UniqueHandle& w : workers)
        WaitForSingleObject(w.get(), INFINITE);
    // APCs queued by workers after the last connection ended (none are expected) run here.
    SleepEx(0, TRUE);
    RunDeferred();
}

}  // namespace tarnwick::serving
