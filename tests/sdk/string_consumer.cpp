// A C++ program that uses nothing of the C++ library but std::string beside the client, built
// with the compiler's defaults: the static C++ library then reaches for the threads library
// (libwinpthread-1.dll) although the program starts no thread.
#include <tarnwick/service_client.h>

#include <string>

int main(int argc, char** argv)
{
    std::string pipe = "\\\\.\\pipe\\TarnwickNobodyServes";
    pipe += argc > 1 ? argv[1] : "";
    ServiceReply reply = {};
    return CallService0000(pipe.c_str(), &reply) == 0 && pipe.size() >= 29 ? 0 : 1;
}
