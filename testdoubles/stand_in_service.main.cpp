// stand_in_service.exe [pipe name] [--stop-event NAME] [--ready-event NAME] [--mapping]
// Serves the pipe (default "\\.\pipe\TarnwickPipe") until killed or until the named stop event
// is signalled; signals the ready event once clients may connect. With --mapping it also makes,
// keeps and fills named shared memory as the service does for the shared-memory exchanges.
// Exit code 1 when the pipe could not be created, 2 on a bad command line.
#include <string.h>

#include "stand_in_mapping.h"
#include "stand_in_service.h"

namespace {
constexpr char kDefaultPipe[] = "\\\\.\\pipe\\TarnwickPipe";
}

int main(int argc, char** argv)
{
    using namespace tarnwick::testdoubles;
    StandInOptions options;
    options.pipeName = kDefaultPipe;
    const char* stopName = nullptr;
    const char* readyName = nullptr;
    bool mapping = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--stop-event") == 0 && i + 1 < argc)
            stopName = argv[++i];
        else if (strcmp(argv[i], "--ready-event") == 0 && i + 1 < argc)
            readyName = argv[++i];
        else if (strcmp(argv[i], "--mapping") == 0)
            mapping = true;
        else if (argv[i][0] != '-')
            options.pipeName = argv[i];
        else
            return 2;
    }

    HANDLE stop = nullptr;
    if (stopName && !(stop = CreateEventA(nullptr, TRUE, FALSE, stopName)))
        return 2;
    StandInMapping duties;   // outlives the service, whose hooks use it
    if (mapping)
        duties.Attach(options);
    StandInService service(std::move(options));
    if (!service.Start())
        return 1;
    if (readyName) {
        if (HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, readyName)) {
            SetEvent(ready);
            CloseHandle(ready);
        }
    }
    if (stop) {
        WaitForSingleObject(stop, INFINITE);
        CloseHandle(stop);
    } else {
        Sleep(INFINITE);
    }
    service.Stop();
    return 0;
}
