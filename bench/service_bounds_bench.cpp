// service_bounds_bench [rounds] [full: 1 the loads below, 0 a tenth of each]
// The sample Tarnwick Service under the service control manager, with one process (this one)
// putting a load on it and a normal caller in another process (this program again, with
// --caller) making a plain call (0x0000) and a mapped call (CallServiceMapped0107) in every
// round; first alone, as the baseline, then beside each load:
//   kept-alive   1,100 connections held open
//   unread       64 connections that pipeline requests and never read a reply
//   mappings     300 mappings of 64 MiB asked for, one per connection, each held
// For each: the slowest plain and mapped call of the rounds and the calls that failed, the
// service's commit (private bytes) at its highest while the load held, what the load got, and
// the service's commit and handles once the load has ended. Exit code 1 only when the service
// could not be run or a figure could not be read; the figures are printed, never judged.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "protocol.h"
#include "service_client.h"
#include "unique.h"

namespace {

namespace protocol = tarnwick::protocol;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueService;
using tarnwick::bench::NowUs;

struct Service {
    UniqueService manager, service;
    DWORD process = 0;
};

DWORD StateOf(SC_HANDLE service, DWORD* process)
{
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &needed))
        return 0;
    if (process)
        *process = status.dwProcessId;
    return status.dwCurrentState;
}

bool WaitState(SC_HANDLE service, DWORD state)
{
    for (int i = 0; i < 3000; ++i) {
        if (StateOf(service, nullptr) == state)
            return true;
        Sleep(10);
    }
    return false;
}

std::string Beside(const char* relative)
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    std::string folder(path, n);
    folder.resize(folder.find_last_of('\\'));
    return folder + "\\" + relative;
}

// The sample service, built beside the benchmarks' folder, registered and started.
bool StartService(Service* s)
{
    s->manager.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!s->manager)
        return false;
    const std::string image = "\"" + Beside("..\\service_kit\\TarnwickService.exe") + "\"";
    s->service.reset(CreateServiceA(s->manager.get(), protocol::kServiceName, "Tarnwick Service", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                    image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s->service || !StartServiceA(s->service.get(), 0, nullptr) || !WaitState(s->service.get(), SERVICE_RUNNING))
        return false;
    StateOf(s->service.get(), &s->process);
    return s->process != 0;
}

void StopService(Service* s)
{
    if (!s->service)
        return;
    SERVICE_STATUS status = {};
    if (ControlService(s->service.get(), SERVICE_CONTROL_STOP, &status))
        WaitState(s->service.get(), SERVICE_STOPPED);
    DeleteService(s->service.get());
}

struct Usage {
    SIZE_T commit = 0;   // private bytes
    DWORD handles = 0;
    size_t threads = 0;
};

Usage UsageOf(DWORD process)
{
    Usage u;
    UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process));
    PROCESS_MEMORY_COUNTERS counters = {};
    if (h && GetProcessMemoryInfo(h.get(), &counters, sizeof(counters)))
        u.commit = counters.PagefileUsage;
    if (h)
        GetProcessHandleCount(h.get(), &u.handles);
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    if (snapshot && Thread32First(snapshot.get(), &entry)) {
        do {
            if (entry.th32OwnerProcessID == process)
                ++u.threads;
        } while (Thread32Next(snapshot.get(), &entry));
    }
    return u;
}

// ---------------------------------------------------------------------------------------
// The normal caller: one line per round, "plain-ms mapped-ms plain-ok mapped-ok".
int RunCaller(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        double start = NowUs();
        ServiceReply reply = {};
        const bool plain = CallService0000(nullptr, &reply) == 1 && reply.status == 0;
        const double plainMs = (NowUs() - start) / 1000;
        start = NowUs();
        DWORD result = 0;
        const bool mapped = CallServiceMapped0107(nullptr, "abcd", &result) == 1 && result == 4;
        const double mappedMs = (NowUs() - start) / 1000;
        printf("%.1f %.1f %d %d\n", plainMs, mappedMs, plain ? 1 : 0, mapped ? 1 : 0);
        fflush(stdout);
        Sleep(200);
    }
    return 0;
}

struct Calls {
    double plainMaxMs = 0, mappedMaxMs = 0;
    int rounds = 0, failed = 0, slow = 0;   // slow: a call over 1 s
    SIZE_T commitPeak = 0;
};

// Runs the caller in another process for the rounds, reading the service's commit meanwhile.
Calls CallBeside(int rounds, DWORD service)
{
    Calls c;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return c;
    UniqueHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    std::string line = "\"" + std::string(self) + "\" --caller " + std::to_string(rounds);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return c;
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    writer.reset();
    std::string out;
    char buffer[256];
    DWORD got = 0;
    for (;;) {
        const SIZE_T commit = UsageOf(service).commit;
        if (commit > c.commitPeak)
            c.commitPeak = commit;
        DWORD available = 0;
        if (PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            if (ReadFile(reader.get(), buffer, sizeof(buffer) - 1, &got, nullptr) && got > 0)
                out.append(buffer, got);
            continue;
        }
        if (WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0 &&
            (!PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0))
            break;
    }
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string one = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        double plainMs = 0, mappedMs = 0;
        int plain = 0, mapped = 0;
        if (sscanf(one.c_str(), "%lf %lf %d %d", &plainMs, &mappedMs, &plain, &mapped) != 4)
            continue;
        ++c.rounds;
        c.plainMaxMs = plainMs > c.plainMaxMs ? plainMs : c.plainMaxMs;
        c.mappedMaxMs = mappedMs > c.mappedMaxMs ? mappedMs : c.mappedMaxMs;
        c.failed += (plain ? 0 : 1) + (mapped ? 0 : 1);
        c.slow += (plainMs > 1000 ? 1 : 0) + (mappedMs > 1000 ? 1 : 0);
    }
    c.failed += 2 * (rounds - c.rounds);   // rounds that never reported
    return c;
}

// ---------------------------------------------------------------------------------------
// The loads, each made by this process and held until released.

UniqueFile Connect(DWORD flags = 0)
{
    if (!WaitNamedPipeA(protocol::kDefaultPipeName, 2000))
        return UniqueFile();
    return UniqueFile(CreateFileA(protocol::kDefaultPipeName, GENERIC_READ | FILE_WRITE_DATA, 0, nullptr,
                                  OPEN_EXISTING, flags, nullptr));
}

// Whether the service still keeps this connection.
bool Kept(HANDLE pipe)
{
    DWORD waiting = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) != FALSE;
}

struct Load {
    std::vector<UniqueFile> pipes;
    std::vector<std::vector<BYTE>> buffers;   // what the unread connections' writes send
    std::vector<OVERLAPPED> writes;
    std::vector<UniqueHandle> events;
    std::string got;                          // what the load got, in words
};

void KeptAlive(int count, Load* load)
{
    int made = 0;
    for (int i = 0; i < count; ++i) {
        UniqueFile pipe = Connect();
        if (!pipe)
            continue;
        ++made;
        load->pipes.push_back(std::move(pipe));
    }
    Sleep(500);
    int kept = 0;
    for (const UniqueFile& p : load->pipes)
        kept += Kept(p.get()) ? 1 : 0;
    load->got = std::to_string(made) + " of " + std::to_string(count) + " connected, " + std::to_string(kept) +
                " kept by the service";
}

void Unread(int count, Load* load)
{
    // Back-to-back 0x0000 requests, far more than the pipe's buffers hold, in one pending write.
    const DWORD requests = 16384;
    load->writes.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        UniqueFile pipe = Connect(FILE_FLAG_OVERLAPPED);
        if (!pipe)
            continue;
        load->buffers.emplace_back(requests * protocol::kHeaderSize, BYTE(0));
        load->events.emplace_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED& ov = load->writes[load->pipes.size()];
        ov = OVERLAPPED{};
        ov.hEvent = load->events.back().get();
        WriteFile(pipe.get(), load->buffers.back().data(), static_cast<DWORD>(load->buffers.back().size()), nullptr,
                  &ov);
        load->pipes.push_back(std::move(pipe));
    }
    Sleep(500);
    load->got = std::to_string(load->pipes.size()) + " of " + std::to_string(count) + " writing unread";
}

void EndUnread(Load* load)
{
    for (size_t i = 0; i < load->pipes.size(); ++i) {
        CancelIo(load->pipes[i].get());
        DWORD ignored = 0;
        GetOverlappedResult(load->pipes[i].get(), &load->writes[i], &ignored, TRUE);
    }
}

void Mappings(int count, Load* load)
{
    int made = 0, refused = 0, noMapping = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        UniqueFile pipe = Connect();
        if (!pipe) {
            ++other;
            continue;
        }
        char name[64];
        snprintf(name, sizeof(name), "Global\\%.8lX%.8lX-BOUNDS%d", GetCurrentThreadId(),
                 static_cast<unsigned long>(time(nullptr)), i);
        ServiceReply reply = {};
        if (RequestServiceMapping(pipe.get(), name, 0, 64u << 20, &reply) != 1)
            ++other;
        else if (reply.status == 0)
            ++made;
        else if (reply.status == protocol::kStatusRefused)
            ++refused;
        else if (reply.status == protocol::kStatusNoMapping)
            ++noMapping;
        else
            ++other;
        load->pipes.push_back(std::move(pipe));
    }
    load->got = std::to_string(made) + " of " + std::to_string(count) + " made, " + std::to_string(noMapping) +
                " refused for the share, " + std::to_string(refused + other) + " otherwise";
}

void Print(const char* what, const Calls& c, const Usage& after, const std::string& got)
{
    printf("%-11s %6d %9.1f %10.1f %6d %6d %10lu %10lu %8lu %8zu  %s\n", what, c.rounds, c.plainMaxMs,
           c.mappedMaxMs, c.failed, c.slow, static_cast<unsigned long>(c.commitPeak >> 10),
           static_cast<unsigned long>(after.commit >> 10), static_cast<unsigned long>(after.handles), after.threads,
           got.c_str());
    fflush(stdout);
}

// The service's figures once a load has gone: read until its commit holds still for half a
// second (at most 5 s), so that what it lets go of late is counted as let go.
Usage Settled(DWORD service)
{
    Usage u = UsageOf(service);
    for (int i = 0; i < 10; ++i) {
        Sleep(500);
        const Usage next = UsageOf(service);
        const bool still = next.commit == u.commit && next.handles == u.handles;
        u = next;
        if (still)
            break;
    }
    return u;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "--caller") == 0)
        return RunCaller(atoi(argv[2]));
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    const bool full = argc > 2 ? atoi(argv[2]) != 0 : true;
    const int scale = full ? 1 : 10;

    Service service;
    if (!StartService(&service)) {
        fprintf(stderr, "the sample service did not start (error %lu)\n", GetLastError());
        StopService(&service);
        return 1;
    }
    const Usage before = UsageOf(service.process);
    printf("sample service: %lu KiB committed, %lu handles, %zu threads before the loads\n",
           static_cast<unsigned long>(before.commit >> 10), static_cast<unsigned long>(before.handles), before.threads);
    printf("%-11s %6s %9s %10s %6s %6s %10s %10s %8s %8s  %s\n", "load", "rounds", "plain ms", "mapped ms", "failed",
           "over1s", "peak KiB", "after KiB", "handles", "threads", "what the load got");

    Print("alone", CallBeside(rounds, service.process), Settled(service.process), "");

    {
        Load load;
        KeptAlive(1100 / scale, &load);
        const Calls c = CallBeside(rounds, service.process);
        load.pipes.clear();
        Print("kept-alive", c, Settled(service.process), load.got);
    }
    {
        Load load;
        Unread(64 / scale > 0 ? 64 / scale : 1, &load);
        const Calls c = CallBeside(rounds, service.process);
        EndUnread(&load);
        load.pipes.clear();
        Print("unread", c, Settled(service.process), load.got);
    }
    {
        Load load;
        Mappings(300 / scale, &load);
        const Calls c = CallBeside(rounds, service.process);
        load.pipes.clear();
        Print("mappings", c, Settled(service.process), load.got);
    }
    Print("alone", CallBeside(rounds, service.process), Settled(service.process), "(again)");
    StopService(&service);
    return 0;
}
