// box_watcher.exe: prints every message box of a process (caption and text, UTF-8) and answers
// each with OK, or only observes and leaves the boxes to the user.
//
//   box_watcher.exe [--observe] [--timeout <ms>] --pid <process id>
//   box_watcher.exe [--observe] [--timeout <ms>] -- <command line of the program to start>
//
// The second form starts the program with the rest of the command line exactly as written,
// watches it until it ends and exits with its exit code. Exit 2: bad usage or start failed;
// exit 3: the time ran out (a program it started is then ended).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "box_watcher.h"
#include "help.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::test::BoxWatcher;
using tarnwick::test::CommandAfterSeparator;
using tarnwick::test::MessageBoxSeen;
using tarnwick::test::Print;
using tarnwick::test::PrintBox;
using tarnwick::test::ToUtf8;

constexpr DWORD kDefaultTimeoutMs = 60000;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

constexpr char kUsage[] =
    "usage: box_watcher.exe [--observe] [--timeout <ms>] --pid <id>\n"
    "       box_watcher.exe [--observe] [--timeout <ms>] -- <command line>\n"
    "Prints every message box of a process (caption and text, UTF-8) and answers each with OK;\n"
    "with --observe it leaves them to the user. The second form starts the program and exits with\n"
    "its exit code. Exit 2: bad usage or start failed; 3: the time ran out (60 s by default).\n";

int Usage()
{
    fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tarnwick::AnswerHelp(argc, argv, kUsage))
        return 0;
    bool observe = false;
    DWORD timeoutMs = kDefaultTimeoutMs;
    bool timeoutGiven = false;
    DWORD pid = 0;
    bool run = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--observe") == 0) {
            observe = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeoutMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
            timeoutGiven = true;
        } else if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
            pid = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--") == 0) {
            run = true;
            break;
        } else {
            return Usage();
        }
    }
    // A person answering the boxes takes as long as they take.
    if (observe && !timeoutGiven)
        timeoutMs = INFINITE;

    UniqueHandle process;
    if (run) {
        std::wstring command = CommandAfterSeparator();
        if (command.empty())
            return Usage();
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            Print("could not start the program, error " + std::to_string(GetLastError()) + "\n");
            return kExitUsage;
        }
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
        pid = info.dwProcessId;
    } else if (pid != 0) {
        process.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid));
        if (!process) {
            Print("no such process\n");
            return kExitUsage;
        }
    } else {
        return Usage();
    }

    BoxWatcher watcher(pid, !observe);
    watcher.SetOnBox([observe](const MessageBoxSeen& box) { PrintBox(box, observe); });
    if (!watcher.WatchUntilExit(process.get(), timeoutMs)) {
        Print("time ran out\n");
        if (run)
            TerminateProcess(process.get(), 1);
        return kExitTimeout;
    }
    if (watcher.boxes().empty())
        Print("(no message box)\n");
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    if (!run)
        return 0;
    Print("exit code " + std::to_string(exitCode) + "\n");
    return static_cast<int>(exitCode);
}
