// A real service for the support library's tests, run by the service control manager:
//   test_service.exe run           reports START_PENDING, then RUNNING at once
//   test_service.exe hold <event>  stays START_PENDING until the named event is signalled
// Either way it stops when asked. The service name is whatever the test registered.
#include <windows.h>

#include <cstring>

#include "unique.h"

namespace {

using tarnwick::UniqueHandle;

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
HANDLE g_stopEvent = nullptr;
const char* g_holdEvent = nullptr;
DWORD g_checkPoint = 0;

void Report(DWORD state, DWORD waitHint = 0)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_START_PENDING ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = NO_ERROR;
    status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++g_checkPoint;
    status.dwWaitHint = waitHint;
    SetServiceStatus(g_statusHandle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 5000);
        SetEvent(g_stopEvent);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char** argv)
{
    g_statusHandle = RegisterServiceCtrlHandlerExA(argv[0], &Control, nullptr);
    if (g_statusHandle == nullptr)
        return;
    UniqueHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    g_stopEvent = stop.get();
    Report(SERVICE_START_PENDING, 60000);

    if (g_holdEvent != nullptr) {
        UniqueHandle hold(CreateEventA(nullptr, TRUE, FALSE, g_holdEvent));
        HANDLE waits[] = {stop.get(), hold.get()};
        DWORD count = hold ? 2 : 1;
        if (WaitForMultipleObjects(count, waits, FALSE, 120000) != WAIT_OBJECT_0 + 1) {
            Report(SERVICE_STOPPED);
            return;
        }
    }

    Report(SERVICE_RUNNING);
    WaitForSingleObject(stop.get(), 120000);
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0)
        g_holdEvent = argv[2];
    else if (argc < 2 || std::strcmp(argv[1], "run") != 0)
        return 2;

    char name[] = "";   // an own-process service may leave its name empty here
    SERVICE_TABLE_ENTRYA table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
