// CreateSharedMemory when the shared-object security attributes cannot be made. This program
// links the stand-in below in place of the support library's function, which fails only when
// the platform cannot build a descriptor: the product code runs unchanged.
#include <gtest/gtest.h>

#include <stdio.h>

#include <support.h>

#include "service_client.h"

namespace {
LONG g_attributeCalls = 0;
}

extern "C" int MakeSharedObjectSecurityAttributes(SECURITY_DESCRIPTOR*, SECURITY_ATTRIBUTES*)
{
    InterlockedIncrement(&g_attributeCalls);
    return 0;
}

namespace {

TEST(Attributes, NotMadeGivesInvalidHandleAndNoMapping)
{
    char name[96];
    snprintf(name, sizeof(name), "Global\\tarnwick-test-noattr-%lu", GetCurrentProcessId());
    const LONG before = g_attributeCalls;
    EXPECT_EQ(CreateSharedMemory(name, 0, 4096), INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_attributeCalls, before + 1) << "the support library's function ran instead";
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    EXPECT_EQ(h, nullptr) << "a mapping was made all the same";
    if (h)
        CloseHandle(h);
}

}  // namespace
