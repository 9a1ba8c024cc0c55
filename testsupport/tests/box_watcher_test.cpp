// The box watcher against a child process that shows known boxes: this same program, started
// with --show-boxes, shows three boxes one after the other and exits with the buttons pressed as
// digits, so the parent sees both what was read and which button closed each box.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "box_watcher.h"
#include "child_process.h"

namespace {

using tarnwick::test::BoxWatcher;
using tarnwick::test::MessageBoxSeen;

const wchar_t kCaptionW[] = L"Tarnwickサービスセットアップ";
const wchar_t kFirstTextW[] = L"現在のバージョン : 1.20\nsecond line,  two blanks";
const char kSecondCaptionA[] = "Plain caption";
const char kSecondTextA[] = "This software does not support the current OS.";

int ShowBoxes()
{
    int first = MessageBoxW(nullptr, kFirstTextW, kCaptionW, MB_OK | MB_ICONWARNING);
    int second = MessageBoxA(nullptr, kSecondTextA, kSecondCaptionA, MB_OK | MB_ICONERROR);
    // An installer's question whose default is No: the watcher presses the default, not OK.
    int third = MessageBoxA(nullptr, "Restart now?", "Example Setup", MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION);
    return first * 100 + second * 10 + third;
}

// This program again, showing its boxes (see main).
struct Child : tarnwick::test::ChildProcess {
    bool Start() { return ChildProcess::Start("", "\"" + tarnwick::test::ThisProgram() + "\" --show-boxes"); }
};

TEST(BoxWatcher, ReadsEachBoxInOrderAndPressesItsDefaultButton)
{
    Child child;
    ASSERT_TRUE(child.Start());
    BoxWatcher watcher(child.id());
    ASSERT_TRUE(watcher.WatchUntilExit(child.handle(), 30000));

    const auto& boxes = watcher.boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, kCaptionW);
    EXPECT_EQ(boxes[0].text, kFirstTextW);
    EXPECT_EQ(boxes[1].captionAnsi, kSecondCaptionA);
    EXPECT_EQ(boxes[1].textAnsi, kSecondTextA);
    EXPECT_EQ(boxes[1].text, L"This software does not support the current OS.");
    EXPECT_EQ(boxes[0].defaultButton, IDOK);
    EXPECT_EQ(boxes[2].defaultButton, IDNO);
    EXPECT_STREQ(tarnwick::test::ButtonName(boxes[2].defaultButton), "No");
    for (const MessageBoxSeen& box : boxes)
        EXPECT_TRUE(box.answered);

    DWORD exitCode = 0;
    GetExitCodeProcess(child.handle(), &exitCode);
    // OK, OK and No: not Cancel, not a failed box, not OK on a box that has none.
    EXPECT_EQ(exitCode, static_cast<DWORD>(IDOK * 100 + IDOK * 10 + IDNO));
}

TEST(BoxWatcher, ObservingLeavesTheBoxOpen)
{
    Child child;
    ASSERT_TRUE(child.Start());
    BoxWatcher observer(child.id(), false);
    ASSERT_TRUE(observer.WaitForBoxes(child.handle(), 1, 30000));
    ASSERT_EQ(observer.boxes().size(), 1u);
    EXPECT_FALSE(observer.boxes()[0].answered);
    // Still the same one box: nothing answered it, and a second look records nothing new.
    EXPECT_EQ(observer.Poll(), 0u);
    EXPECT_EQ(observer.OpenBoxes().size(), 1u);
    EXPECT_EQ(WaitForSingleObject(child.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    BoxWatcher presser(child.id());
    ASSERT_TRUE(presser.WatchUntilExit(child.handle(), 30000));
    EXPECT_EQ(presser.boxes().size(), 3u);
}

TEST(BoxWatcher, SeesNoBoxOfOtherProcesses)
{
    Child child;
    ASSERT_TRUE(child.Start());
    BoxWatcher mine(child.id(), false);
    ASSERT_TRUE(mine.WaitForBoxes(child.handle(), 1, 30000));
    EXPECT_TRUE(tarnwick::test::FindMessageBoxes(GetCurrentProcessId()).empty());
    BoxWatcher presser(child.id());
    ASSERT_TRUE(presser.WatchUntilExit(child.handle(), 30000));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--show-boxes") == 0)
        return ShowBoxes();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
