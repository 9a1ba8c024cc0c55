// Connection to the service's pipe and the framing shared by every request.
#include "pipe_exchange.h"

#include <winternl.h>

#include <unique.h>

namespace tarnwick {
namespace {

// An instance must be free within this time; the service guarantees it while it runs.
constexpr DWORD kPipeWaitMs = protocol::kInstanceWaitMs;

// No quality-of-service flags: the service acts as its caller (it makes mappings the caller
// may open, it asks whether the caller is an administrator), which an identification-level
// token would refuse. Which server gets that token is checked on the default pipe; see the header.
constexpr DWORD kConnectFlags = FILE_ATTRIBUTE_NORMAL;

// A system function looked up by name, so that the library still loads where it is missing.
template <typename Function>
Function SystemFunction(const char* module, const char* name)
{
    const HMODULE m = GetModuleHandleA(module);
    return m ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Vista and later.
using ServerProcessQuery = BOOL(WINAPI*)(HANDLE, PULONG);
// Vista and later: compares as the system compares names, with its own upper-case table.
using OrdinalCompare = int(WINAPI*)(const wchar_t*, int, const wchar_t*, int, BOOL);
// Every NT; an undocumented class of it, ObjectNameInformation, names a file's object.
using ObjectQuery = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
constexpr int kObjectNameInformation = 1;

// The default pipe as the system names its object: the pipe file system's device, then the
// pipe's name.
constexpr wchar_t kDefaultPipeObject[] = L"\\Device\\NamedPipe\\TarnwickPipe";
constexpr size_t kDefaultPipeObjectLength = sizeof(kDefaultPipeObject) / sizeof(wchar_t) - 1;

constexpr bool SamePipeAsTheDefaultName()
{
    constexpr size_t kDevice = 18, kLocalPipes = 9;   // "\Device\NamedPipe\", "\\.\pipe\"
    for (size_t i = 0;; ++i) {
        if (kDefaultPipeObject[kDevice + i] != static_cast<wchar_t>(kDefaultPipeName[kLocalPipes + i]))
            return false;
        if (kDefaultPipeName[kLocalPipes + i] == '\0')
            return true;
    }
}
static_assert(SamePipeAsTheDefaultName(), "the object names the pipe of the default name");

// Whether the connection is to the default pipe, whatever spelling reached it. Asked of the
// opened handle, since the system reaches one pipe through many spellings (\\?\pipe\, //./pipe/,
// "." and ".." components, trailing dots, any case), and a spelling that is not the default
// name's own must not open the default pipe unchecked. When the system cannot say, it counts
// as the default pipe: the check then applies.
bool OpensDefaultPipe(HANDLE pipe)
{
    const ObjectQuery query = SystemFunction<ObjectQuery>("ntdll.dll", "NtQueryObject");
    if (!query)
        return true;
    // A pipe's name is at most 256 characters; this holds it behind the device's name.
    union {
        UNICODE_STRING name;
        BYTE bytes[2048];
    } info = {};
    ULONG needed = 0;
    if (query(pipe, kObjectNameInformation, &info, sizeof(info), &needed) < 0 || !info.name.Buffer)
        return true;
    return IsDefaultPipeObjectName(info.name.Buffer, info.name.Length / sizeof(wchar_t));
}

// The service's registration and, while it runs, its process, as the SCM knows them now. The
// SCM keeps each service under this key, which only administrators may make: without it there
// is no such service, and the SCM (some milliseconds a call under Wine) need not be asked.
ServerFacts::Registration LookUpService(DWORD* process)
{
    *process = 0;
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, protocol::kServiceKey, 0, KEY_QUERY_VALUE, key.put()) == ERROR_FILE_NOT_FOUND)
        return ServerFacts::NotRegistered;
    key.reset();
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return ServerFacts::Unknown;
    UniqueService service(OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (!service)
        return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServerFacts::NotRegistered : ServerFacts::Unknown;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof(status), &needed))
        return ServerFacts::Unknown;
    *process = status.dwProcessId;   // 0 unless it runs
    return ServerFacts::Registered;
}

// Asked before the first byte goes out: a server may impersonate its client only once it has
// read from the pipe, so a refused server has neither the request nor the caller's token.
// nameGiven: the caller named a pipe, which is checked only when it turns out to be the default.
bool TrustedServer(HANDLE pipe, bool nameGiven)
{
    ServerFacts facts = {};
    const ServerProcessQuery serverProcess =
        SystemFunction<ServerProcessQuery>("kernel32.dll", "GetNamedPipeServerProcessId");
    facts.canAskServer = serverProcess != nullptr;
    if (facts.canAskServer && nameGiven && !OpensDefaultPipe(pipe))
        return true;   // a pipe of the caller's own: its to vouch for
    if (facts.canAskServer) {
        facts.service = LookUpService(&facts.serviceProcess);
        if (facts.service != ServerFacts::NotRegistered) {
            ULONG process = 0;
            facts.serverKnown = serverProcess(pipe, &process) != FALSE;
            facts.serverProcess = process;
        }
    }
    return ServerMayServe(facts);
}

}  // namespace

bool IsDefaultPipeObjectName(const wchar_t* name, size_t length)
{
    if (!name || length != kDefaultPipeObjectLength)
        return false;
    const OrdinalCompare compare = SystemFunction<OrdinalCompare>("kernel32.dll", "CompareStringOrdinal");
    // Missing only before Vista, where no pipe's server can be asked anyway.
    return compare && compare(name, static_cast<int>(length), kDefaultPipeObject,
                              static_cast<int>(kDefaultPipeObjectLength), TRUE) == CSTR_EQUAL;
}

bool ServerMayServe(const ServerFacts& facts)
{
    if (!facts.canAskServer || facts.service == ServerFacts::NotRegistered)
        return true;
    return facts.service == ServerFacts::Registered && facts.serviceProcess != 0 && facts.serverKnown &&
           facts.serverProcess == facts.serviceProcess;
}

bool PayloadLength(const PayloadPart* parts, size_t count, DWORD* length)
{
    DWORD sum = 0;
    for (size_t i = 0; i < count; ++i) {
        if ((parts[i].size != 0 && !parts[i].bytes) || !detail::AddSize32(&sum, parts[i].size))
            return false;
    }
    *length = sum;
    return true;
}

int ExchangeRequest(HANDLE pipe, WORD code, const PayloadPart* parts, size_t count,
                    ServiceReply* reply)
{
    // Refused before a byte goes out, so the service never waits for bytes that do not come
    // and never reads a later request's bytes as this one's.
    DWORD length = 0;
    if (!reply || !PayloadLength(parts, count, &length))
        return 0;

    ServiceRequestHeader header;
    header.code = code;
    header.length = length;
    if (!SendRequestHeader(pipe, &header)) {
        reply->status = PIPE_STATUS_SEND_FAILED;
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].size != 0 && !WritePipeExact(pipe, parts[i].bytes, parts[i].size))
            return 0;
    }
    return ReceiveReply(pipe, reply);
}

}  // namespace tarnwick

extern "C" {

HANDLE ConnectServicePipe(const char* pipeName)
{
    const char* name = pipeName ? pipeName : tarnwick::kDefaultPipeName;
    for (;;) {
        if (!WaitNamedPipeA(name, tarnwick::kPipeWaitMs))
            return INVALID_HANDLE_VALUE;   // no such pipe, or no instance freed in time
        tarnwick::UniqueFile pipe(CreateFileA(name, tarnwick::protocol::kClientPipeAccess, 0, nullptr,
                                              OPEN_EXISTING, tarnwick::kConnectFlags, nullptr));
        if (pipe) {
            if (!tarnwick::TrustedServer(pipe.get(), pipeName != nullptr))
                return INVALID_HANDLE_VALUE;   // closed unwritten, as if no service answered
            return pipe.release();
        }
        if (GetLastError() != ERROR_PIPE_BUSY)
            return INVALID_HANDLE_VALUE;
        // Another client took the instance between the wait and the open: wait again.
    }
}

int WritePipeExact(HANDLE pipe, const void* bytes, DWORD count)
{
    DWORD written = 0;
    return WriteFile(pipe, bytes, count, &written, nullptr) && written == count ? 1 : 0;
}

int ReadPipeExact(HANDLE pipe, void* buffer, DWORD count)
{
    DWORD read = 0;
    return ReadFile(pipe, buffer, count, &read, nullptr) && read == count ? 1 : 0;
}

int SendRequestHeader(HANDLE pipe, const ServiceRequestHeader* header)
{
    return WritePipeExact(pipe, header, sizeof(*header));
}

// The read has no time-out: a service that accepts and never answers holds the caller. Bounding
// it without overlapped I/O or a thread means polling PeekNamedPipe with sleeps, and the 1 ms
// granularity of Sleep more than doubled a round trip when measured; so the read blocks.
int ReceiveReply(HANDLE pipe, ServiceReply* reply)
{
    if (!reply)
        return 0;   // nowhere to put it: the reply stays on the pipe
    if (ReadPipeExact(pipe, reply, sizeof(*reply)))
        return 1;
    reply->status = PIPE_STATUS_RECEIVE_FAILED;
    return 0;
}

}  // extern "C"
