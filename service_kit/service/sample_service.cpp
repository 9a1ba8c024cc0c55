// TarnwickService.exe: the sample Tarnwick Service, a Windows service named "TarnwickService"
// that serves the pipe "\\.\pipe\TarnwickPipe" the way the Tarnwick client relies on. The
// serving itself (instances, framing, replies, the shared-memory duties and the bounds that keep
// it standing) is in serving.h; the answers are in sample_protocol.h. This file is the service
// around them: the service control manager starts it; a stop (or shutdown) control ends every
// connection and the service reports itself stopped.
#include <windows.h>

#include <string.h>

#include "help.h"
#include "protocol.h"
#include "serving.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
namespace protocol = tarnwick::protocol;
namespace serving = tarnwick::serving;

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stop = nullptr;   // manual-reset: set once, seen by every thread
DWORD g_checkPoint = 0;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0, DWORD serviceExitCode = 0)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = serviceExitCode;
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

void WINAPI ServiceMain(DWORD, char**)
{
    g_statusHandle = RegisterServiceCtrlHandlerExA(protocol::kServiceName, &Control, nullptr);
    if (!g_statusHandle)
        return;
    UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_stop = stop.get();
    Report(SERVICE_START_PENDING, NO_ERROR, 5000);

    // Interactive users may talk to the service but not serve its pipe themselves.
    serving::PipeSecurity security;
    if (!stop || !security.Attributes()) {
        Report(SERVICE_STOPPED, GetLastError());
        return;
    }
    serving::ServerOptions options;
    options.security = security.Attributes();
    // The first instance claims the name: a process that made an instance before the service
    // started (a squatter waiting for callers) makes the service refuse to start rather than
    // serve beside it.
    options.firstInstance = true;
    serving::SampleDuties duties;
    serving::Server server(options, &duties);
    // The first instances exist before the service reports itself running, so a client that
    // sees it running finds the pipe.
    if (!server.Start()) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
            Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, tarnwick::sample::kExitPipeNameTaken);
        else
            Report(SERVICE_STOPPED, error);
        return;
    }
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    server.Stop();
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv)
{
    if (tarnwick::AnswerHelp(argc, argv,
                             "usage: TarnwickService.exe (started by the service control manager)\n"
                             "The sample Tarnwick Service: serves the pipe \\\\.\\pipe\\TarnwickPipe as the Tarnwick client\n"
                             "relies on. Its installer, Tarnwick\\SETUP.EXE of the sample, registers and starts it;\n"
                             "started by hand it ends at once with exit code 1.\n"))
        return 0;
    char name[sizeof(protocol::kServiceName)];
    memcpy(name, protocol::kServiceName, sizeof(name));
    SERVICE_TABLE_ENTRYA table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
    // Fails at once when started by hand rather than by the service control manager.
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
