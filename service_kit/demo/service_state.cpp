// service_state.exe: the Tarnwick Service as the support library and the service control
// manager see it, for the demo:
//   IsServiceRunning("TarnwickService") = 1
//   service process 0x... (SCM state 4)          or: no service "TarnwickService" (error 1060)
//   registration: Version 0x00011E00, InstallPath C:\...   or: registration: none
// Exit code 0 when the service runs, 1 when it does not.
#include <windows.h>

#include <stdio.h>

#include "help.h"
#include "support.h"
#include "unique.h"

int main(int argc, char** argv)
{
    if (tarnwick::AnswerHelp(argc, argv,
                             "usage: service_state.exe\n"
                             "The Tarnwick Service as the support library and the service control manager see it:\n"
                             "whether it runs, its process and its registration. Exit code 0 when it runs, 1 when not.\n"))
        return 0;
    constexpr char kServiceName[] = "TarnwickService";
    const int running = IsServiceRunning(kServiceName);
    printf("IsServiceRunning(\"%s\") = %d\n", kServiceName, running);

    tarnwick::UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    tarnwick::UniqueService service(
        manager ? OpenServiceA(manager.get(), kServiceName, SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS_PROCESS status = {};
    DWORD size = 0;
    if (!service)
        printf("no service \"%s\" in the service control manager (error %lu)\n", kServiceName, GetLastError());
    else if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof(status), &size))
        printf("service \"%s\": state %lu, process 0x%04lX\n", kServiceName, status.dwCurrentState,
               status.dwProcessId);

    BYTE path[MAX_PATH] = {};
    DWORD pathSize = sizeof(path);
    if (IsServiceRegistered()) {
        if (!GetServiceInstallPath(path, &pathSize))
            path[0] = '\0';
        printf("registration: Version 0x%08lX, InstallPath %s\n", GetServiceVersion(),
               reinterpret_cast<const char*>(path));
    } else {
        printf("registration: none\n");
    }
    return running ? 0 : 1;
}
