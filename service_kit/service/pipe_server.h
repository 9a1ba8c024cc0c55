// A general overlapped pipe server: it offers instances of one pipe, takes clients in, reads
// their bytes with completion routines on one thread, hands complete requests to a small pool
// of workers and writes the replies back on the reading thread. What a request means is a
// handler's affair (pipe_server.h knows nothing of the Tarnwick protocol but its framing).
//
// How it stays bounded whatever callers do:
//  - one thread does every read and every write, with completion routines, so a connection that
//    waits for its request, or for its client to take a reply, costs no thread; complete
//    requests are carried out by at most `workers` threads at once, the rest waiting in turn;
//  - a worker never waits on a client: Connection::Write hands the bytes to the reading thread
//    and returns; a client that does not take a reply within `writeWaitMs` loses the connection;
//  - at most `maxConnections` connections are read from at once; a client connected beyond that
//    waits, unread, until one ends, and instances are made only up to `maxInstances`;
//  - one client process holds at most `connectionsPerProcess` connections, and one user at most
//    `connectionsPerUser` (a connection beyond them is closed at once, so its instance serves the
//    next client); one process has at most `requestsPerProcess` requests carried out at once,
//    and one user `requestsPerUser`, their further complete requests waiting without a worker;
//  - a connection without a complete request within `idleTimeoutMs` is closed;
//  - a request's payload buffer grows with the bytes that arrived (at most `readChunk` ahead of
//    them), so a header that announces much and sends nothing costs one chunk; a header that
//    announces more than `maxPayload` ends the connection.
#pragma once

#include <windows.h>

#include <stddef.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "critical_section.h"
#include "protocol.h"
#include "sample_protocol.h"
#include "unique.h"

namespace tarnwick::serving {

inline constexpr DWORD kWholeRequest = MAXDWORD;

struct Request {
    size_t connection = 0;   // connections are numbered from 0 in the order they were accepted
    size_t index = 0;        // position of the request on its connection
    WORD code = 0;
    DWORD length = 0;        // the header's
    std::vector<BYTE> payload;
};

class Server;

// One client's connection, as a handler sees it while it carries out a request.
class Connection {
public:
    size_t Index() const { return index_; }
    HANDLE Pipe() const { return pipe_.get(); }
    // The client's process (GetNamedPipeClientProcessId); 0 where the system cannot tell.
    DWORD ClientProcessId() const { return clientProcess_; }
    // The client process's user SID as bytes (empty where it could not be read).
    const std::string& ClientUser() const { return clientUser_; }
    // Hands count bytes to the server's reading thread, which puts them on the pipe in one write,
    // after the ones handed before; returns at once. False when the server stops or a write on
    // this connection failed or was not taken by the client within the server's write wait.
    bool Write(const void* bytes, DWORD count);
    // Waits ms (0: not at all); false when the server stops meanwhile.
    bool Pause(DWORD ms) const;
    // Waits for the event; false when the server stops first.
    bool WaitFor(HANDLE event) const;
    bool Stopping() const;
    // Bytes the client has written that are not read yet.
    DWORD BytesWaiting() const;

protected:
    Connection(Server* server, UniqueFile pipe, size_t index, DWORD clientProcess, std::string clientUser);

private:
    friend class Server;
    Server* server_;
    UniqueFile pipe_;
    size_t index_;
    DWORD clientProcess_;
    std::string clientUser_;
};

// How a connection's bytes become requests. The server calls Space for where the next read
// goes, then Arrived with what came.
class Framing {
public:
    // kEnd: the connection ends; kTooLong: it ends because a request announced more than the
    // server takes.
    enum Result { kMore, kRequest, kEnd, kTooLong };
    virtual ~Framing() = default;
    virtual BYTE* Space(DWORD* room) = 0;   // room: at least 1
    virtual Result Arrived(DWORD got) = 0;   // kRequest: Take() gives it
    virtual Request Take() = 0;
};

// What a server does with its connections. Called on the server's reading thread: Connected,
// HeaderArrived, BytesRead, Ended; on a worker thread: Serve.
class Handler {
public:
    virtual ~Handler() = default;
    // A client connected; false closes the connection before anything is read.
    virtual bool Connected(size_t /*connection*/) { return true; }
    // A request's header is in (request.payload empty): kWholeRequest to read and serve it, or
    // how many of its payload bytes to read (at most its length) before the connection ends.
    virtual DWORD HeaderArrived(const Request& /*request*/) { return kWholeRequest; }
    // Bytes as each read brought them, header bytes included.
    virtual void BytesRead(size_t /*connection*/, const BYTE* /*bytes*/, DWORD /*count*/) {}
    // A whole request: carry it out and answer with connection.Write. False ends the connection
    // (once what was written has gone out).
    virtual bool Serve(Connection& connection, Request& request) = 0;
    // The connection ended (the client went away, the server closed it, or the server stops).
    virtual void Ended(size_t /*connection*/) {}
    // The framing of a new connection; null: RequestFraming with the server's limits.
    virtual Framing* NewFraming(size_t /*connection*/) { return nullptr; }
};

// The defaults are the sample service's bounds.
struct ServerOptions {
    std::string pipeName = protocol::kDefaultPipeName;
    DWORD pipeInstanceLimit = PIPE_UNLIMITED_INSTANCES;   // CreateNamedPipeA's nMaxInstances
    DWORD maxInstances = 1028;       // instances this server holds at once, connected or not
    DWORD spareInstances = 4;        // instances waiting for a client at once
    DWORD maxConnections = 1024;     // connections read from and served at once
    DWORD workers = 64;              // requests carried out at once
    // One client process's share: room for a busy caller's 200 mapped calls at once (each holds
    // two connections), and still half the connections left for everyone else.
    DWORD connectionsPerProcess = 512;
    DWORD connectionsPerUser = 768;  // the processes of one user together
    DWORD requestsPerProcess = 8;    // carried out at once for one client process
    DWORD requestsPerUser = 32;      // for the processes of one user together
    DWORD idleTimeoutMs = 30000;     // no complete request within this: the connection is closed
    DWORD writeWaitMs = 10000;       // a reply not taken within this: the connection is closed
    DWORD maxPayload = sample::kMaxPayload;
    DWORD readChunk = 4096;
    DWORD pipeBufferSize = 4096;
    // The first instance is made with FILE_FLAG_FIRST_PIPE_INSTANCE: Start fails when another
    // process holds the name already.
    bool firstInstance = false;
    // Every instance's access (null: the system's default).
    SECURITY_ATTRIBUTES* security = nullptr;
};

// What the server holds and what its bounds did, for tests and benchmarks.
struct ServerCounts {
    size_t open = 0;             // connections read from, served or answered
    size_t waiting = 0;          // connected beyond maxConnections, unread
    size_t listening = 0;        // instances waiting for a client
    size_t workers = 0;          // worker threads made so far
    size_t serving = 0;          // requests a worker carries out now
    size_t queued = 0;           // requests waiting for their process's turn
    size_t writing = 0;          // connections whose reply is on its way to the client
    size_t refusedConnections = 0;   // closed at once: their process or user held its share
    size_t idleClosed = 0;           // closed without a complete request within idleTimeoutMs
    size_t writesAbandoned = 0;      // closed: a reply not taken within writeWaitMs
    size_t tooLong = 0;              // ended: a request announced more than maxPayload
};

class Server {
public:
    Server(ServerOptions options, Handler* handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Makes the first instances before it returns, so clients may connect at once. False (with
    // GetLastError set) when the first instance could not be made.
    bool Start();
    // Ends every connection and waits for the threads. Called again, does nothing.
    void Stop();
    HANDLE StopEvent() const { return stop_.get(); }
    bool Stopping() const;

    ServerCounts Counts() const;

private:
    friend class Connection;
    struct Link;                // a connection with the server's state of it
    struct ListeningInstance;   // an instance waiting for a client
    struct Job;                 // a complete request on its way to a worker and back
    struct ClientShare {        // what one client process holds
        size_t connections = 0;
        size_t serving = 0;
        std::deque<Job*> queued;
    };
    static DWORD WINAPI IoThread(void* self);
    static DWORD WINAPI WorkerThread(void* self);
    static void CALLBACK ReadDone(DWORD error, DWORD got, OVERLAPPED* ov);
    static void CALLBACK WriteDone(DWORD error, DWORD put, OVERLAPPED* ov);
    static void CALLBACK Served(ULONG_PTR job);
    static void CALLBACK WriteQueued(ULONG_PTR link);
    void RunIo();
    void RunWorker();
    void Defer(std::function<void()> work);
    void RunDeferred();
    void FinishJob(Job* job);
    void Written(Link* link, DWORD error, DWORD put);
    HANDLE NewInstance(bool first);
    bool Listen(std::unique_ptr<ListeningInstance> instance);
    void FillListening();
    void Accept(ListeningInstance* instance);
    void Recycle(UniqueFile pipe);
    void Activate(Link* link);
    void IssueRead(Link* link);
    void Arrived(Link* link, DWORD error, DWORD got);
    void Dispatch(Link* link, Request request);
    void StartJob(Job* job);
    bool MayStart(const Link* link) const;   // under lock_
    Job* NextQueued(const std::string& user);   // under lock_
    void IssueWrite(Link* link);
    void AfterWrites(Link* link);
    void End(Link* link);
    std::unique_ptr<Link> TakeOut(Link* link);
    void SweepIdle();
    void Drain();

    ServerOptions options_;
    Handler* handler_;
    UniqueHandle stop_;
    UniqueHandle io_;
    bool started_ = false;
    size_t accepted_ = 0;
    std::vector<std::function<void()>> deferred_;   // the reading thread's own

    // Touched by the reading thread; read under lock_ by Counts.
    mutable CriticalSection lock_;
    std::vector<std::unique_ptr<ListeningInstance>> listening_;
    std::vector<std::unique_ptr<Link>> open_;
    std::vector<std::unique_ptr<Link>> waiting_;
    std::map<DWORD, ClientShare> byProcess_;
    struct UserShare {          // what the processes of one user hold together
        size_t connections = 0;
        size_t serving = 0;
    };
    std::map<std::string, UserShare> byUser_;
    ServerCounts tally_;   // the running totals (refused, idle closed, ...)

    // The workers' queue.
    UniqueHandle jobsQueued_;   // semaphore: one count per job
    std::deque<Job*> jobs_;
    std::vector<UniqueHandle> workers_;
    size_t idleWorkers_ = 0;
};

}  // namespace tarnwick::serving
