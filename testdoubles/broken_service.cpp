// broken_service.exe --break=<duty> [--ready-event NAME] [--stop-event NAME]
// A pipe server on "\\.\pipe\TarnwickPipe" that does what the service does (the stand-in's
// answers and shared-memory duties) except for one duty, for tarnwick-check's tests:
//   split-reply          every reply in two writes with a pause between them
//   single-instance      one pipe instance only: no second client while one is connected
//   close-after-reply    a second request on a connection is read and the connection closed
//   mapping-not-made     0x0106 answered with status 0, but no mapping is made
//   mapping-held         0x0107, 0x0207 and 0x0002 keep a handle of the mapping after the reply
//   misread              each read is taken as one whole request, so a request written in
//                        pieces is misread (each piece answered as a malformed request)
// Signals the ready event once clients may connect; ends when the stop event is signalled (or
// when killed). Exit code 1 when the pipe could not be made, 2 on a bad command line.
#include <windows.h>

#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_mapping.h"
#include "stand_in_service.h"

namespace {

using namespace tarnwick::test;

constexpr char kPipe[] = "\\\\.\\pipe\\TarnwickPipe";
constexpr WORD kMisread = 0x0E02;

std::mutex g_heldMutex;
std::vector<HANDLE> g_held;   // mapping-held: never closed while the program runs

void HoldMapping(const StandInRequest& r)
{
    const size_t fixed = r.code == 0x0002 ? 36 : 16;
    if (r.payload.size() < fixed)
        return;
    DWORD nameLength;
    memcpy(&nameLength, r.payload.data() + 12, 4);
    if (r.payload.size() < fixed + nameLength)
        return;
    const std::string name(reinterpret_cast<const char*>(r.payload.data() + fixed), nameLength);
    if (HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str())) {
        std::lock_guard<std::mutex> lock(g_heldMutex);
        g_held.push_back(h);
    }
}

// misread: one blocking instance per thread; every ReadFile is answered as a request of its own.
void ServeMisreading(StandInMapping& duties, HANDLE pipe, size_t connection)
{
    for (;; connection += 64) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
            continue;
        BYTE bytes[4096];
        DWORD got = 0;
        for (size_t index = 0; ReadFile(pipe, bytes, sizeof(bytes), &got, nullptr) && got != 0; ++index) {
            StandInRequest request;
            request.connection = connection;
            request.index = index;
            request.code = static_cast<WORD>(got >= 2 ? bytes[0] | bytes[1] << 8 : 0);
            DWORD length = 0;
            if (got >= 6)
                memcpy(&length, bytes + 2, 4);
            StandInAnswer answer;
            if (got < 6 || length != got - 6) {
                const BYTE data[12] = {};
                answer = StandInAnswer::WithStatus(kMisread, data);
            } else {
                request.payload.assign(bytes + 6, bytes + got);
                answer = duties.Answer(0, request);
            }
            DWORD written = 0;
            if (!WriteFile(pipe, answer.reply, kStandInReplySize, &written, nullptr))
                break;
        }
        duties.ConnectionEnded(0, connection);
        DisconnectNamedPipe(pipe);
    }
}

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
    HANDLE stop = stopName ? CreateEventA(nullptr, TRUE, FALSE, stopName) : nullptr;
    if (stopName && !stop)
        return 2;

    StandInOptions options;
    options.pipeName = kPipe;
    StandInMappingOptions mappingOptions;
    if (duty == "single-instance") {
        options.maxInstances = 1;
        options.listeners = 1;
    } else if (duty == "mapping-not-made") {
        mappingOptions.setUpWithoutMapping = true;
    } else if (duty != "split-reply" && duty != "close-after-reply" && duty != "mapping-held" &&
               duty != "misread") {
        return 2;
    }
    StandInMapping duties(mappingOptions);   // outlives the service, whose hooks use it
    duties.Attach(options);
    const StandInRequestHook carried = options.onRequest;
    options.onRequest = [carried, duty](const StandInRequest& r) {
        if (duty == "close-after-reply" && r.index > 0) {
            StandInAnswer closing;
            closing.action = StandInAction::CloseWithoutReply;
            return closing;
        }
        StandInAnswer answer = carried(r);
        if (duty == "mapping-held" && (r.code == 0x0107 || r.code == 0x0207 || r.code == 0x0002))
            HoldMapping(r);
        if (duty == "split-reply")
            answer.action = StandInAction::SplitReply;
        return answer;
    };

    StandInService service(std::move(options));
    if (duty == "misread") {
        for (size_t i = 0; i < 4; ++i) {
            HANDLE pipe = CreateNamedPipeA(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                           PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
                return 1;
            std::thread([&duties, pipe, i] { ServeMisreading(duties, pipe, i); }).detach();
        }
    } else if (!service.Start()) {
        return 1;
    }
    if (readyName) {
        if (HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName)) {
            SetEvent(ready);
            CloseHandle(ready);
        }
    }
    WaitForSingleObject(stop ? stop : GetCurrentProcess(), INFINITE);
    // The misreading threads block in the pipe calls: end the process without waiting for them.
    if (duty == "misread")
        ExitProcess(0);
    service.Stop();
    return 0;
}
