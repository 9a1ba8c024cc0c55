// A C++ program against the installed libraries, built with the compiler's defaults: COsInfo
// on the heap and through its virtual destructor, and the client's calls.
#include <tarnwick/service_client.h>
#include <tarnwick/support.h>

int main()
{
    COsInfo* info = new COsInfo;
    const DWORD major = info->GetMajorVersion();
    delete info;
    ServiceReply reply = {};
    const int answered = CallService0000("\\\\.\\pipe\\TarnwickNobodyServes", &reply);
    return major == OsInfoGetMajorVersion() && !answered ? 0 : 1;
}
