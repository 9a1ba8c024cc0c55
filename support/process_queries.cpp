// The file and service-state queries, kept in their own file so that a program which does not
// call them (the launcher) imports neither GetFileAttributesA nor the service manager's calls.
#include "support.h"
#include "unique.h"

using tarnwick::UniqueService;

extern "C" {

int IsFileExisting(const char* path, int* isFolder)
{
    if (path == nullptr)
        return 0;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 0;
    if (isFolder != nullptr)
        *isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
    return 1;
}

int IsServiceRunning(const char* serviceName)
{
    if (serviceName == nullptr)
        return 0;
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager)
        return 0;
    UniqueService service(OpenServiceA(manager.get(), serviceName, SERVICE_QUERY_STATUS));
    if (!service)
        return 0;

    SERVICE_STATUS status = {};
    const BOOL queried = QueryServiceStatus(service.get(), &status);
    manager.reset();   // the manager first, then the service
    service.reset();
    // Pending and paused states all count as not running.
    return queried && status.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
}

}  // extern "C"
