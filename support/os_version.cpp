// The platform call that reads the version record, in a file of its own so that a test
// program can link another definition in its place.
#include "os_info_detail.h"

BOOL tarnwick::osinfo::ReadVersionRecord(OSVERSIONINFOA* record)
{
    return GetVersionExA(record);
}
