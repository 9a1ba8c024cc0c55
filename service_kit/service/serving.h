// The sample Tarnwick Service's serving code: pipe instances, reading each request as its six
// header bytes and exactly `length` payload bytes, answering, and the shared-memory duties.
// TarnwickService.exe runs it with the sample's handler (SampleDuties); the test programs run
// the same code with handlers of their own (the stand-in records and answers as a test says,
// the broken server breaks one duty).
//
// How it stays bounded whatever callers do:
//  - one thread does every read, with completion routines, so a connection that waits for its
//    request costs no thread; complete requests are carried out by at most `workers` threads
//    at once, the rest waiting in turn;
//  - at most `maxConnections` connections are read from at once; a client connected beyond
//    that waits, unread, until one ends, and instances are made only up to `maxInstances`;
//  - a connection without a complete request within `idleTimeoutMs` is closed;
//  - a request's payload buffer grows with the bytes that arrived (at most `readChunk` ahead of
//    them), so a header that announces much and sends nothing costs one chunk.
#pragma once

#include <windows.h>

#include <stddef.h>

#include <string>
#include <vector>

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
    HANDLE Pipe() const { return pipe_; }
    // One write of count bytes, finished or failed; false also when the server stops or the
    // client does not take the bytes within the server's idle time.
    bool Write(const void* bytes, DWORD count);
    // Waits ms (0: not at all); false when the server stops meanwhile.
    bool Pause(DWORD ms) const;
    // Waits for the event; false when the server stops first.
    bool WaitFor(HANDLE event) const;
    bool Stopping() const;
    // Bytes the client has written that are not read yet.
    DWORD BytesWaiting() const;

private:
    friend class Server;
    Connection(Server* server, HANDLE pipe, size_t index) : server_(server), pipe_(pipe), index_(index) {}
    Server* server_;
    HANDLE pipe_;
    size_t index_;
    UniqueHandle writeEvent_;
};

// How a connection's bytes become requests. The server calls Space for where the next read
// goes, then Arrived with what came.
class Framing {
public:
    enum Result { kMore, kRequest, kEnd };
    virtual ~Framing() = default;
    virtual BYTE* Space(DWORD* room) = 0;   // room: at least 1
    virtual Result Arrived(DWORD got) = 0;   // kRequest: Take() gives it
    virtual Request Take() = 0;
};

class Handler;

// The protocol's framing: six header bytes, then exactly `length` payload bytes, read in
// pieces of at most chunk bytes; headers announcing more than maxPayload end the connection.
// The handler's HeaderArrived may have it stop after fewer payload bytes (and end).
class RequestFraming : public Framing {
public:
    RequestFraming(Handler* handler, size_t connection, DWORD maxPayload, DWORD chunk);
    BYTE* Space(DWORD* room) override;
    Result Arrived(DWORD got) override;
    Request Take() override;

private:
    Handler* handler_;
    size_t connection_;
    DWORD maxPayload_;
    DWORD chunk_;
    size_t next_ = 0;          // index of the request being read
    BYTE header_[protocol::kHeaderSize];
    DWORD headerGot_ = 0;
    DWORD toRead_ = 0;         // payload bytes to read for this request
    bool cut_ = false;         // the handler ends the connection after them
    Request request_;
    DWORD payloadGot_ = 0;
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
    // A whole request: carry it out and answer with connection.Write. False ends the connection.
    virtual bool Serve(Connection& connection, Request& request) = 0;
    // The connection ended (the client went away, the server closed it, or the server stops).
    virtual void Ended(size_t /*connection*/) {}
    // The framing of a new connection; null: RequestFraming with the server's limits.
    virtual Framing* NewFraming(size_t /*connection*/) { return nullptr; }
};

struct ServerOptions {
    std::string pipeName = protocol::kDefaultPipeName;
    DWORD pipeInstanceLimit = PIPE_UNLIMITED_INSTANCES;   // CreateNamedPipeA's nMaxInstances
    DWORD maxInstances = 1028;       // instances this server holds at once, connected or not
    DWORD spareInstances = 4;        // instances waiting for a client at once
    DWORD maxConnections = 1024;     // connections read from and served at once
    DWORD workers = 64;              // requests carried out at once
    DWORD idleTimeoutMs = 30000;     // no complete request within this: the connection is closed
    DWORD maxPayload = sample::kMaxPayload;
    DWORD readChunk = 4096;
    DWORD pipeBufferSize = 4096;
    // The first instance is made with FILE_FLAG_FIRST_PIPE_INSTANCE: Start fails when another
    // process holds the name already.
    bool firstInstance = false;
    // Every instance's access (null: the system's default).
    SECURITY_ATTRIBUTES* security = nullptr;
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

    struct Figures {
        size_t open = 0;       // connections read from or served
        size_t waiting = 0;    // connected beyond maxConnections, unread
        size_t spares = 0;
        size_t workers = 0;    // worker threads made so far
    };
    Figures Now() const;

private:
    friend class Connection;
    struct Conn;
    struct Spare;
    struct Job;
    static DWORD WINAPI IoThread(void* self);
    static DWORD WINAPI WorkerThread(void* self);
    static void CALLBACK ReadDone(DWORD error, DWORD got, OVERLAPPED* ov);
    static void CALLBACK Resume(ULONG_PTR job);
    void RunIo();
    void RunWorker();
    HANDLE NewInstance(bool first);
    void FillSpares();
    void Accept(Spare& spare);
    void Activate(Conn* conn);
    void IssueRead(Conn* conn);
    void Arrived(Conn* conn, DWORD error, DWORD got);
    void End(Conn* conn);
    void Dispatch(Conn* conn, Request request);
    void SweepIdle();
    void Drain();

    ServerOptions options_;
    Handler* handler_;
    UniqueHandle stop_;
    UniqueHandle io_;
    DWORD ioThreadId_ = 0;
    std::vector<Spare*> spares_;
    std::vector<Conn*> open_;
    std::vector<Conn*> waiting_;
    size_t accepted_ = 0;
    bool started_ = false;
    size_t inService_ = 0;           // connections a worker holds (IO thread's count)

    // The workers' queue.
    mutable CRITICAL_SECTION lock_;
    UniqueHandle queued_;            // semaphore: one count per job
    std::vector<Job*> jobs_;
    std::vector<UniqueHandle> workers_;
    size_t idleWorkers_ = 0;
};

// ---------------------------------------------------------------------------------------
// The sample's duties, as a handler. Each step is a virtual function so that a test program
// can break one duty and keep the rest (the service itself overrides nothing).
// ---------------------------------------------------------------------------------------
class SampleDuties : public Handler {
public:
    SampleDuties();
    ~SampleDuties() override;
    bool Serve(Connection& connection, Request& request) override;
    void Ended(size_t connection) override;

    size_t HeldMappings() const;

protected:
    // The answer to a request, carried out.
    virtual sample::Answer CarryOut(Connection& connection, const Request& request);
    // The fourteen reply bytes in one write.
    virtual bool SendReply(Connection& connection, const Request& request, const sample::Answer& answer);
    // 0x0106: makes the mapping and holds it for the connection.
    virtual sample::Answer MakeMapping(Connection& connection, const Request& request);
    // Creates the requested mapping (its name already of the client's form); a status other
    // than 0 says why not.
    virtual WORD CreateMapping(const sample::MappingRequest& request, UniqueHandle* mapping);
    // 0x0100: lets go of the connection's mapping.
    virtual sample::Answer ReleaseMapping(Connection& connection, const Request& request);
    // 0x0107, 0x0207, 0x0002: opens the named mapping as the caller, checks the view and
    // carries the exchange out on it. OpenMapping: kStatusRefused when the caller may not open
    // it for reading and writing (or cannot be impersonated), kStatusNoMapping when there is none.
    virtual sample::Answer Exchange(Connection& connection, const Request& request);
    virtual WORD OpenMapping(Connection& connection, const sample::ExchangeRequest& request,
                             UniqueHandle* mapping);
    virtual WORD CarryOutOnView(const sample::ExchangeRequest& request, BYTE* view, SIZE_T size);

    void Hold(size_t connection, UniqueHandle mapping);
    void Drop(size_t connection);

private:
    mutable CRITICAL_SECTION lock_;
    std::vector<std::pair<size_t, HANDLE>> held_;
};

// How many bytes from view on are committed pages of that view that may be read and written:
// the view's usable size for an exchange (0 when none).
SIZE_T UsableViewSize(const void* view);

// The pipe's access: LocalSystem and Administrators everything; interactive users may read and
// write requests and replies but not make instances of their own. On a pipe GENERIC_WRITE
// includes FILE_CREATE_PIPE_INSTANCE, with which any of them could serve the name beside the
// service and read the next caller's requests, so they get the write rights without it.
inline constexpr DWORD kCallerPipeRights = FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE);

class PipeSecurity {
public:
    PipeSecurity();
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;
    // Null when the access list could not be made.
    SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    BYTE acl_[256];
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
    bool ready_ = false;
};

// Impersonates the pipe's client for its lifetime; reverts on every path out. When reverting
// fails the thread would go on with the caller's rights, so the process ends instead.
class ImpersonatingClient {
public:
    explicit ImpersonatingClient(HANDLE pipe) : active_(ImpersonateNamedPipeClient(pipe) != FALSE) {}
    ~ImpersonatingClient();
    ImpersonatingClient(const ImpersonatingClient&) = delete;
    ImpersonatingClient& operator=(const ImpersonatingClient&) = delete;
    bool Active() const { return active_; }

private:
    bool active_;
};

}  // namespace tarnwick::serving
