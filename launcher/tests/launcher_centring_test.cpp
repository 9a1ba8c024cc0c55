// Where the minimised main dialog draws its icon.
#include <gtest/gtest.h>

#include "TarnwickSetupDlg.h"

TEST(Centring, IconOffsetRoundsHalfUpAndTruncatesTowardZero)
{
    struct Case {
        int client, icon, expected;
    };
    // Differences of both signs and parities pin down the rounding: 33 - 32 = 1 moves the icon by
    // 1, 31 - 32 = -1 and 30 - 32 = -2 by 0, and 28 - 32 = -4 by -1.
    const Case kCases[] = {
        {36, 32, 2},     // (36 - 32 + 1) / 2 = 5 / 2
        {28, 32, -1},    // -3 / 2 truncates toward zero, not to -2
        {32, 32, 0},     // 1 / 2
        {33, 32, 1},     // 2 / 2
        {31, 32, 0},     // 0 / 2
        {30, 32, 0},     // -1 / 2
        {27, 32, -2},    // -4 / 2
        {26, 32, -2},    // -5 / 2
        {0, 32, -15},    // -31 / 2
        {100, 48, 26},   // 53 / 2
        {160, 32, 64},   // 129 / 2
    };
    for (const Case& c : kCases)
        EXPECT_EQ(c.expected, CenteredIconOffset(c.client, c.icon)) << c.client << " - " << c.icon;
}
