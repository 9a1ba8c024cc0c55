/*
 * Checks that the test program builds and runs under Wine.
 */
#include <gtest/gtest.h>
#include <windows.h>
TEST(Bench, RunsUnderWine) { EXPECT_NE(GetVersion(), 0u); }
