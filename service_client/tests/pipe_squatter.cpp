// pipe_squatter <pipe> <ready event> <stop event> [instances]
// Another program serving a pipe it does not own, as a squatter would: the stand-in's serving
// code on that name (at most `instances` of it, default unlimited), from the ready event's
// signal until the stop event's. It then prints
// "connections=N bytes=M", what every client that reached it sent, and exits 0; 2 on a bad
// command line or an event it cannot open, 1 when the pipe could not be made.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "stand_in_service.h"
#include "unique.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;
    tarnwick::UniqueHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]));
    tarnwick::UniqueHandle stop(OpenEventA(SYNCHRONIZE, FALSE, argv[3]));
    if (!ready || !stop)
        return 2;
    tarnwick::test::StandInOptions options;
    options.pipeName = argv[1];
    if (argc == 5) {
        options.maxInstances = strtoul(argv[4], nullptr, 10);
        if (options.maxInstances == 0)
            return 2;
    }
    tarnwick::test::StandInService service(std::move(options));
    if (!service.Start())
        return 1;
    SetEvent(ready.get());
    WaitForSingleObject(stop.get(), INFINITE);   // the test ends this program when it gives up
    service.Stop();
    size_t bytes = 0;
    const size_t connections = service.ConnectionCount();
    for (size_t i = 0; i < connections; ++i)
        bytes += service.Connection(i).bytes.size();
    printf("connections=%lu bytes=%lu\n", static_cast<unsigned long>(connections), static_cast<unsigned long>(bytes));
    return 0;
}
