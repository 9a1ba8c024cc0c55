// TarnwickService.exe: the sample Tarnwick Service, a Windows service named "TarnwickService"
// that serves the pipe "\\.\pipe\TarnwickPipe" the way the Tarnwick client relies on:
//  - an instance is always free for a new client, also while other clients hold connections
//    (a new instance is offered as soon as one is taken, without limit);
//  - each request is read as its six header bytes and exactly `length` payload bytes, however
//    the client divides them among its writes;
//  - each request is carried out first and then answered with one reply of fourteen bytes in a
//    single write, and the connection waits for the next request;
//  - 0x0106 makes the named mapping (shared-object security attributes, so the calling user may
//    open it for reading and writing) and keeps it until 0x0100 arrives on the same connection;
//    0x0107, 0x0207 and 0x0002 open the mapping by its name, write the result into it and let go
//    of it before the reply goes out.
// The answers themselves are in sample_protocol.h. The service control manager starts it; a
// stop (or shutdown) control ends every connection and the service reports itself stopped.
#include <windows.h>

#include <string.h>

#include <vector>

#include "sample_protocol.h"
#include "support.h"
#include "unique.h"

namespace {

using namespace tarnwick::sample;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueView;

constexpr char kServiceName[] = "TarnwickService";
constexpr char kPipeName[] = "\\\\.\\pipe\\TarnwickPipe";
constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kHeaderSize = 6;
constexpr DWORD kReplySize = 14;
// A mapping larger than this is refused: the paging file is shared by everyone.
constexpr unsigned long long kMaxMappingSize = 64ull << 20;

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stop = nullptr;   // manual-reset: set once, seen by every thread
DWORD g_checkPoint = 0;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++g_checkPoint;
    status.dwWaitHint = waitHint;
    SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
        SetEvent(g_stop);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Finishes an overlapped operation started on the pipe; false when it failed or the service
// is stopping (the operation is then cancelled before its buffer goes away).
bool Finish(HANDLE pipe, OVERLAPPED& ov, BOOL started, DWORD* done)
{
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    const HANDLE waits[] = {ov.hEvent, g_stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &ov, done, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe, &ov, done, FALSE) != FALSE;
}

// One client's connection: requests in, replies out, and the mapping it asked for.
class Connection {
public:
    explicit Connection(HANDLE pipe) : pipe_(pipe), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

    void Serve()
    {
        if (!event_)
            return;
        std::vector<BYTE> payload;
        for (;;) {
            BYTE header[kHeaderSize];
            if (!Read(header, kHeaderSize))
                return;   // the client went away, or the service stops
            const WORD code = static_cast<WORD>(header[0] | header[1] << 8);
            DWORD length;
            memcpy(&length, header + 2, sizeof(length));
            if (length > kMaxPayload)
                return;   // not a client of this protocol
            payload.resize(length);
            if (length != 0 && !Read(payload.data(), length))
                return;
            const Answer answer = CarryOut(code, payload.data(), length);
            if (!Write(answer))
                return;
        }
    }

private:
    // Exactly count bytes: a client may divide a request among any number of writes.
    bool Read(void* bytes, DWORD count)
    {
        BYTE* at = static_cast<BYTE*>(bytes);
        while (count != 0) {
            OVERLAPPED ov = {};
            ov.hEvent = event_.get();
            DWORD got = 0;
            if (!Finish(pipe_.get(), ov, ReadFile(pipe_.get(), at, count, nullptr, &ov), &got) || got == 0)
                return false;
            at += got;
            count -= got;
        }
        return true;
    }

    // The whole reply in one write: the client reads it with one read of fourteen bytes.
    bool Write(const Answer& answer)
    {
        BYTE reply[kReplySize];
        reply[0] = static_cast<BYTE>(answer.status);
        reply[1] = static_cast<BYTE>(answer.status >> 8);
        memcpy(reply + 2, answer.data, sizeof(answer.data));
        OVERLAPPED ov = {};
        ov.hEvent = event_.get();
        DWORD written = 0;
        return Finish(pipe_.get(), ov, WriteFile(pipe_.get(), reply, kReplySize, nullptr, &ov), &written) &&
               written == kReplySize;
    }

    Answer CarryOut(WORD code, const BYTE* payload, DWORD length)
    {
        if (!IsKnownCode(code))
            return Refuse(code, length, kStatusUnknownCode);
        if (!LayoutValid(code, payload, length))
            return Refuse(code, length, kStatusMalformed);
        switch (code) {
        case kCodeMakeMapping:
            return MakeMapping(payload, length);
        case kCodeRelease:
            held_.reset();   // the client holds its own handle by now
            return Acknowledge(code, payload, length);
        case kCodeText1:
        case kCodeText2:
        case kCodeBuffer:
            return Exchange(code, payload, length);
        default:
            return Acknowledge(code, payload, length);
        }
    }

    Answer MakeMapping(const BYTE* payload, DWORD length)
    {
        MappingRequest request;
        if (!ParseMappingRequest(payload, length, &request))
            return Refuse(kCodeMakeMapping, length, kStatusMalformed);
        const unsigned long long size = (static_cast<unsigned long long>(request.sizeHigh) << 32) | request.sizeLow;
        if (size == 0 || size > kMaxMappingSize)
            return Refuse(kCodeMakeMapping, length, kStatusNoMapping);

        SECURITY_DESCRIPTOR descriptor;
        SECURITY_ATTRIBUTES attributes;
        if (!MakeSharedObjectSecurityAttributes(&descriptor, &attributes))
            return Refuse(kCodeMakeMapping, length, kStatusNoMapping);
        UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE,
                                                request.sizeHigh, request.sizeLow, request.name.c_str()));
        // A mapping of that name that exists already is someone else's: its size and its access
        // are not this service's to vouch for.
        if (!mapping || GetLastError() == ERROR_ALREADY_EXISTS)
            return Refuse(kCodeMakeMapping, length, kStatusNoMapping);
        held_ = std::move(mapping);   // a second 0x0106 on one connection replaces the first
        return Acknowledge(kCodeMakeMapping, payload, length);
    }

    // The mapping is opened, used and let go of before the reply goes out: the client's next
    // exchange within the same second makes the same name and needs a new mapping.
    Answer Exchange(WORD code, const BYTE* payload, DWORD length)
    {
        ExchangeRequest request;
        if (!ParseExchangeRequest(code, payload, length, &request))
            return Refuse(code, length, kStatusMalformed);
        UniqueHandle mapping(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, request.name.c_str()));
        if (!mapping)
            return Refuse(code, length, kStatusNoMapping);
        UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
        MEMORY_BASIC_INFORMATION info;
        if (!view || VirtualQuery(view.get(), &info, sizeof(info)) != sizeof(info))
            return Refuse(code, length, kStatusNoMapping);
        const WORD status = CarryOutExchange(request, static_cast<BYTE*>(view.get()), info.RegionSize);
        return status == 0 ? Acknowledge(code, payload, length) : Refuse(code, length, status);
    }

    UniqueFile pipe_;
    UniqueHandle event_;
    UniqueHandle held_;   // the mapping made by 0x0106, until 0x0100 or the end of the connection
};

DWORD WINAPI ServeConnection(void* pipe)
{
    Connection(static_cast<HANDLE>(pipe)).Serve();
    return 0;
}

// One more instance of the pipe, for the next client. Interactive users write requests to it,
// so it takes the shared-object attributes like the mappings do.
HANDLE CreateInstance()
{
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    if (!MakeSharedObjectSecurityAttributes(&descriptor, &attributes))
        return INVALID_HANDLE_VALUE;
    return CreateNamedPipeA(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                            kPipeBufferSize, kPipeBufferSize, 0, &attributes);
}

// Waits for a client on the instance; false when the service stops first.
bool WaitForClient(HANDLE pipe, HANDLE event, bool* connected)
{
    OVERLAPPED ov = {};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD ignored = 0;
    if (ConnectNamedPipe(pipe, &ov)) {
        *connected = true;
        return true;
    }
    const DWORD error = GetLastError();
    // A client that connected before the call, or that already wrote and closed again, is
    // connected all the same: what it wrote is still to be read.
    if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        *connected = true;
        return true;
    }
    *connected = Finish(pipe, ov, FALSE, &ignored);
    return WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0;
}

// Offers instances until the service stops; each connection is served by a thread of its own.
void Listen(UniqueFile first)
{
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::vector<UniqueHandle> workers;
    UniqueFile next = std::move(first);
    while (event && WaitForSingleObject(g_stop, 0) != WAIT_OBJECT_0) {
        if (!next) {
            next.reset(CreateInstance());
            if (!next) {
                WaitForSingleObject(g_stop, 100);   // out of resources: try again shortly
                continue;
            }
        }
        bool connected = false;
        if (!WaitForClient(next.get(), event.get(), &connected))
            break;
        if (!connected) {
            next.reset();
            continue;
        }
        // The next client's instance comes first: while it is being made, the connected one
        // keeps the pipe's name in existence, so a client that waits for a free instance
        // never finds no pipe at all.
        HANDLE pipe = next.release();
        next.reset(CreateInstance());
        HANDLE worker = CreateThread(nullptr, 0, &ServeConnection, pipe, 0, nullptr);
        if (!worker) {
            CloseHandle(pipe);
            continue;
        }
        // Keep the handles of the workers still running, to wait for them when stopping.
        for (size_t i = workers.size(); i-- > 0;) {
            if (WaitForSingleObject(workers[i].get(), 0) == WAIT_OBJECT_0)
                workers.erase(workers.begin() + static_cast<ptrdiff_t>(i));
        }
        workers.emplace_back(worker);
    }
    for (const UniqueHandle& worker : workers)
        WaitForSingleObject(worker.get(), INFINITE);
}

void WINAPI ServiceMain(DWORD, char**)
{
    g_statusHandle = RegisterServiceCtrlHandlerExA(kServiceName, &Control, nullptr);
    if (!g_statusHandle)
        return;
    UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_stop = stop.get();
    Report(SERVICE_START_PENDING, NO_ERROR, 5000);

    // The first instance exists before the service reports itself running, so a client that
    // sees it running finds the pipe.
    UniqueFile first(stop ? CreateInstance() : INVALID_HANDLE_VALUE);
    if (!first) {
        Report(SERVICE_STOPPED, GetLastError());
        return;
    }
    Report(SERVICE_RUNNING);
    Listen(std::move(first));
    Report(SERVICE_STOPPED);
}

}  // namespace

int main()
{
    char name[sizeof(kServiceName)];
    memcpy(name, kServiceName, sizeof(name));
    SERVICE_TABLE_ENTRYA table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
    // Fails at once when started by hand rather than by the service control manager.
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
