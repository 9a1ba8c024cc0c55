#include <gtest/gtest.h>
#include <windows.h>

#include "support.h"

TEST(SharedObjectAttributes, FillsAttributes)
{
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&sd, &sa), 1);
    EXPECT_EQ(sa.nLength, sizeof(sa));
    EXPECT_EQ(sa.lpSecurityDescriptor, &sd);
    EXPECT_EQ(sa.bInheritHandle, FALSE);
}
