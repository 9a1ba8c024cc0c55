// stand_in_service.exe [pipe name] [--stop-event NAME] [--ready-event NAME] [--mapping]
//                      [--status N]
// Serves the pipe (default "\\.\pipe\TarnwickPipe") until killed or until the named stop event
// is signalled; signals the ready event once clients may connect. With --mapping it also makes,
// keeps and fills named shared memory as the service does for the shared-memory exchanges.
// With --status N it answers the plain requests with that status (decimal or 0x-hex) instead of 0.
// Prints one line on stdout once clients may connect, and the usage for --help.
// Exit code 1 when the pipe could not be created, 2 on a bad command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "protocol.h"
#include "stand_in_mapping.h"
#include "stand_in_service.h"

namespace {
using tarnwick::protocol::kDefaultPipeName;

void PrintUsage(FILE* to)
{
    fputs("usage: stand_in_service [PIPE] [--mapping] [--status N] [--ready-event NAME]\n"
          "                        [--stop-event NAME]\n"
          "A stand-in for the Tarnwick Service, for tests and trials: serves PIPE (default\n"
          "\\\\.\\pipe\\TarnwickPipe) and answers every request with status 0 and data that\n"
          "echo it (the code, the payload length, then 5a bytes), until it is killed (Ctrl+C)\n"
          "or the stop event is signalled.\n"
          "  --mapping           also make and fill shared memory, as the service does for\n"
          "                      0107, 0207 and 0002 (on the default pipe)\n"
          "  --status N          answer the plain requests with status N (decimal or 0x-hex)\n"
          "  --ready-event NAME  signal this event once clients may connect\n"
          "  --stop-event NAME   end when this event is signalled\n",
          to);
}
}  // namespace

int main(int argc, char** argv)
{
    using namespace tarnwick::test;
    StandInOptions options;
    options.pipeName = kDefaultPipeName;
    const char* stopName = nullptr;
    const char* readyName = nullptr;
    bool mapping = false;
    long status = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--stop-event") == 0 && i + 1 < argc)
            stopName = argv[++i];
        else if (strcmp(argv[i], "--ready-event") == 0 && i + 1 < argc)
            readyName = argv[++i];
        else if (strcmp(argv[i], "--mapping") == 0)
            mapping = true;
        else if (strcmp(argv[i], "--status") == 0 && i + 1 < argc)
            status = strtol(argv[++i], nullptr, 0);
        else if (argv[i][0] != '-')
            options.pipeName = argv[i];
        else {
            fprintf(stderr, "stand_in_service: unknown option '%s'\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }

    HANDLE stop = nullptr;
    if (stopName && !(stop = CreateEventA(nullptr, TRUE, FALSE, stopName)))
        return 2;
    if (status < 0 || status > 0xFFFF) {
        fprintf(stderr, "stand_in_service: --status takes 0 to 0xFFFF\n");
        return 2;
    }
    if (status != 0) {
        options.onRequest = [status](const StandInRequest& r) {
            StandInAnswer a = DefaultAnswer(r);
            a.reply[0] = static_cast<BYTE>(status & 0xFF);
            a.reply[1] = static_cast<BYTE>(status >> 8);
            return a;
        };
    }
    StandInMapping duties;   // outlives the service, whose hooks use it
    if (mapping)
        duties.Attach(options, 0, options.onRequest);
    const std::string pipeName = options.pipeName;
    StandInService service(std::move(options));
    if (!service.Start()) {
        fprintf(stderr, "stand_in_service: cannot serve %s (error %lu)\n", pipeName.c_str(),
                GetLastError());
        return 1;
    }
    printf("stand_in_service: ready on %s%s\n", pipeName.c_str(),
           mapping ? ", with the shared-memory duties" : "");
    fflush(stdout);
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
