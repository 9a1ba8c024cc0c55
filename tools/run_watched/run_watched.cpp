// run_watched.exe: starts a program and reports, from outside, what it shows and what it starts:
// every message box of the program (caption and text, answered with OK unless --observe), and
// every program started under it, at any depth (path, command line, exit code). The program runs
// inside a job object whose completion port announces each new process and each exit, so the
// programs watched need no help of their own.
//
//   run_watched.exe [--observe] [--timeout <ms>] -- <command line of the program to start>
//
// Output (UTF-8), in the order things happened:
//   message box "<caption>" / "  | <text line>" ... / "  [OK pressed]"
//   still running after <s> s: <path>, <path>...   (every 15 s while anything runs)
//   program <n>: <path>              (when it has ended, or when the time ran out)
//     started by: <path of the program that started it>
//     command line: <its command line>, or "(not readable: <why>)"
//     exit code: <code>
//     still running: <s> s           (instead of the exit code: the time ran out; it was ended)
//     window: "<title>"              (a visible window it had open then)
//   exit code <code>                  (of the program started)
//   still running: <s> s              (instead: the program started was still running)
// Exits with the program's exit code once every process of the job has ended. Exit 2: bad usage
// or start failed; exit 3: the time ran out (every process of the job is then ended).
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box_watcher.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::test::BoxWatcher;
using tarnwick::test::CommandAfterSeparator;
using tarnwick::test::MessageBoxSeen;
using tarnwick::test::Print;
using tarnwick::test::PrintBox;
using tarnwick::test::ToUtf8;

constexpr DWORD kDefaultTimeoutMs = 120000;
constexpr DWORD kPollMs = 20;
constexpr DWORD kProgressMs = 15000;
// A new process fills in its command line as it starts; on a loaded machine that can take a
// while after the job announces it. It is read again every millisecond for this long.
constexpr DWORD kCommandLineWaitMs = 5000;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr PROCESSINFOCLASS kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryProcess NtQuery()
{
    static QueryProcess query = reinterpret_cast<QueryProcess>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    return query;
}

// A command line never holds a NUL: one read while the new process was still copying its
// parameters in comes back as zeros, and is read again later.
bool IsWhole(const std::wstring& commandLine)
{
    return !commandLine.empty() && commandLine.find(L'\0') == std::wstring::npos;
}

// The command line as the process itself has it: from the system where it tells (Windows 8.1 on),
// else from the process's parameter block (same bitness only; empty until the process has set up).
bool ReadCommandLine(HANDLE process, std::wstring& out)
{
    QueryProcess query = NtQuery();
    if (!query)
        return false;
    std::vector<BYTE> buffer(64 * 1024);
    ULONG length = 0;
    if (query(process, kProcessCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length) >= 0) {
        const UNICODE_STRING* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
        out.assign(text->Buffer, text->Length / sizeof(wchar_t));
        return IsWhole(out);
    }
    PROCESS_BASIC_INFORMATION basic = {};
    if (query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0 || !basic.PebBaseAddress)
        return false;
    PEB peb = {};
    RTL_USER_PROCESS_PARAMETERS params = {};
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof(peb), &got) || !peb.ProcessParameters)
        return false;
    if (!ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof(params), &got) ||
        !params.CommandLine.Buffer || params.CommandLine.Length == 0)
        return false;
    std::wstring text(params.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process, params.CommandLine.Buffer, &text[0], params.CommandLine.Length, &got))
        return false;
    out = text;
    return IsWhole(out);
}

// The program's file as a Win32 path; the call is Vista's, the build targets older headers.
std::wstring ImagePath(HANDLE process)
{
    using QueryImageName = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
    static QueryImageName query = reinterpret_cast<QueryImageName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "QueryFullProcessImageNameW")));
    std::vector<wchar_t> path(32768);
    DWORD n = static_cast<DWORD>(path.size());
    return query && query(process, 0, path.data(), &n) ? std::wstring(path.data(), n) : std::wstring();
}

// PROCESS_BASIC_INFORMATION with the parent's id under its own name.
struct BasicInformation {
    NTSTATUS exitStatus;
    PVOID peb;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
};

DWORD ParentId(HANDLE process)
{
    QueryProcess query = NtQuery();
    BasicInformation basic = {};
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0)
        return 0;
    return static_cast<DWORD>(basic.inheritedFromUniqueProcessId);
}

struct Program {
    DWORD id = 0;
    DWORD parent = 0;
    UniqueHandle handle;
    std::wstring path;
    std::wstring commandLine;
    bool haveCommandLine = false;
    std::string commandLineWhy;   // why it could not be read
    bool reported = false;
};

// Reads the command line of a process that has just been announced, again and again until it
// is whole, the process has ended or the bound has passed.
void ReadCommandLineOfNew(Program& p)
{
    const DWORD begun = GetTickCount();
    for (;;) {
        if (ReadCommandLine(p.handle.get(), p.commandLine)) {
            p.haveCommandLine = true;
            return;
        }
        if (WaitForSingleObject(p.handle.get(), 0) == WAIT_OBJECT_0) {
            if (ReadCommandLine(p.handle.get(), p.commandLine)) {
                p.haveCommandLine = true;
                return;
            }
            p.commandLineWhy = "it ended before its command line could be read";
            return;
        }
        if (GetTickCount() - begun >= kCommandLineWaitMs) {
            p.commandLineWhy = "not filled in " + std::to_string(kCommandLineWaitMs / 1000) + " s after it started";
            return;
        }
        Sleep(1);
    }
}

struct WindowsOf {
    DWORD processId;
    std::vector<std::wstring>* titles;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM param)
{
    auto* context = reinterpret_cast<WindowsOf*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != context->processId || !IsWindowVisible(window))
        return TRUE;
    wchar_t title[256] = {};
    DWORD_PTR copied = 0;
    // Marshalled to the owner, which may be hung: bounded.
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(title), SMTO_ABORTIFHUNG, 1000, &copied))
        title[0] = L'\0';
    context->titles->push_back(title);
    return TRUE;
}

// The visible top-level windows of a process, by their titles.
std::vector<std::wstring> WindowTitles(DWORD processId)
{
    std::vector<std::wstring> titles;
    WindowsOf context = {processId, &titles};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&context));
    return titles;
}

std::string Seconds(DWORD ms)
{
    return std::to_string((ms + 500) / 1000);
}

class Programs {
public:
    explicit Programs(DWORD rootId) : rootId_(rootId) {}

    void Started(DWORD id)
    {
        if (id == rootId_)
            return;
        Program p;
        p.id = id;
        p.handle.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ |
                                       SYNCHRONIZE, FALSE, id));
        if (p.handle) {
            p.path = ImagePath(p.handle.get());
            p.parent = ParentId(p.handle.get());
            ReadCommandLineOfNew(p);
        } else {
            p.commandLineWhy = "the process could not be opened, error " + std::to_string(GetLastError());
        }
        programs_.push_back(std::move(p));
    }

    // A process that was too new to read may have set itself up by now.
    void CatchUp()
    {
        for (Program& p : programs_) {
            if (!p.handle || p.reported)
                continue;
            if (!p.haveCommandLine)
                p.haveCommandLine = ReadCommandLine(p.handle.get(), p.commandLine);
            if (p.path.empty())
                p.path = ImagePath(p.handle.get());
        }
    }

    void Ended(DWORD id) { Report(id, 0); }

    // Reports a program that ended, or, with runningMs, one still running after that long
    // (with the windows it has open), which the caller then ends.
    void Report(DWORD id, DWORD runningMs)
    {
        for (size_t i = 0; i < programs_.size(); ++i) {
            Program& p = programs_[i];
            if (p.id != id || p.reported)
                continue;
            p.reported = true;
            DWORD code = 0;
            if (p.path.empty() && p.handle)
                p.path = ImagePath(p.handle.get());
            std::string out = "program " + std::to_string(++reportedCount_) + ": " +
                              (p.path.empty() ? std::string("(path not readable)") : ToUtf8(p.path)) + "\n";
            if (p.parent != rootId_)
                out += "  started by: " + ParentPath(p.parent, i) + "\n";
            out += "  command line: " +
                   (p.haveCommandLine ? ToUtf8(p.commandLine) : "(not readable: " + p.commandLineWhy + ")") + "\n";
            if (runningMs) {
                out += "  still running: " + Seconds(runningMs) + " s\n";
                for (const std::wstring& title : WindowTitles(p.id))
                    out += "  window: \"" + ToUtf8(title) + "\"\n";
            } else if (p.handle && GetExitCodeProcess(p.handle.get(), &code)) {
                out += "  exit code: " + std::to_string(code) + "\n";
            } else {
                out += "  exit code: (not readable)\n";
            }
            Print(out);
            return;
        }
    }

    // Every program not yet reported, as still running after that long.
    void ReportRunning(DWORD runningMs)
    {
        for (Program& p : programs_) {
            if (!p.reported && p.handle && WaitForSingleObject(p.handle.get(), 0) != WAIT_OBJECT_0)
                Report(p.id, runningMs);
            else if (!p.reported)
                Ended(p.id);
        }
    }

    // The paths of the programs still running, for the progress line.
    std::string Running() const
    {
        std::string out;
        for (const Program& p : programs_) {
            if (p.reported || !p.handle || WaitForSingleObject(p.handle.get(), 0) == WAIT_OBJECT_0)
                continue;
            out += (out.empty() ? "" : ", ") + (p.path.empty() ? "process " + std::to_string(p.id) : ToUtf8(p.path));
        }
        return out;
    }

    // Processes that ended without an exit message (some systems do not send every one).
    void EndAll()
    {
        for (Program& p : programs_) {
            if (!p.reported && p.handle && WaitForSingleObject(p.handle.get(), 0) == WAIT_OBJECT_0)
                Ended(p.id);
        }
    }

    bool AllEnded() const
    {
        for (const Program& p : programs_) {
            if (!p.reported && p.handle && WaitForSingleObject(p.handle.get(), 0) != WAIT_OBJECT_0)
                return false;
        }
        return true;
    }

private:
    std::string ParentPath(DWORD parent, size_t before) const
    {
        for (size_t i = before; i-- > 0;) {
            if (programs_[i].id == parent)
                return ToUtf8(programs_[i].path);
        }
        return "process " + std::to_string(parent);
    }

    DWORD rootId_;
    std::vector<Program> programs_;
    int reportedCount_ = 0;
};

int Usage()
{
    Print("usage: run_watched.exe [--observe] [--timeout <ms>] -- <command line>\n");
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    bool observe = false;
    DWORD timeoutMs = kDefaultTimeoutMs;
    bool timeoutGiven = false;
    bool run = false;
    for (int i = 1; i < argc && !run; ++i) {
        if (std::strcmp(argv[i], "--observe") == 0) {
            observe = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeoutMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
            timeoutGiven = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            run = true;
        } else {
            return Usage();
        }
    }
    std::wstring command = CommandAfterSeparator();
    if (!run || command.empty())
        return Usage();
    if (observe && !timeoutGiven)
        timeoutMs = INFINITE;

    // Wine starts its desktop process (explorer.exe) for the first program that needs the
    // desktop, and ends it a little after the last one leaves: asking for it here starts it
    // outside the job and keeps it for as long as this program runs, so it is never reported
    // as a program the watched one started.
    GetDesktopWindow();

    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {};
    link.CompletionKey = job.get();
    link.CompletionPort = port.get();
    if (!job || !port || !SetInformationJobObject(job.get(), JobObjectAssociateCompletionPortInformation, &link, sizeof(link))) {
        Print("could not make the job object, error " + std::to_string(GetLastError()) + "\n");
        return kExitUsage;
    }

    // Suspended until it is in the job, so nothing it starts escapes.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
        Print("could not start the program, error " + std::to_string(GetLastError()) + "\n");
        return kExitUsage;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        Print("could not put the program into a job, error " + std::to_string(GetLastError()) + "\n");
        TerminateProcess(process.get(), 1);
        return kExitUsage;
    }
    ResumeThread(thread.get());

    BoxWatcher watcher(info.dwProcessId, !observe);
    watcher.SetOnBox([observe](const MessageBoxSeen& box) { PrintBox(box, observe); });
    Programs programs(info.dwProcessId);
    const DWORD started = GetTickCount();
    DWORD nextProgress = kProgressMs;
    const std::wstring rootPath = ImagePath(process.get());
    bool rootEnded = false;
    bool allEnded = false;
    while (!allEnded) {
        const DWORD elapsed = GetTickCount() - started;
        if (timeoutMs != INFINITE && elapsed > timeoutMs) {
            // What was still running is said, as it was, before it is ended.
            Print("time ran out after " + Seconds(elapsed) + " s: ending every program still running\n");
            programs.ReportRunning(elapsed);
            if (watcher.boxes().empty())
                Print("(no message box)\n");
            if (!rootEnded)
                Print("still running: " + Seconds(elapsed) + " s\n");
            TerminateJobObject(job.get(), 1);
            return kExitTimeout;
        }
        if (elapsed >= nextProgress) {
            std::string running = programs.Running();
            if (!rootEnded)
                running = ToUtf8(rootPath) + (running.empty() ? "" : ", " + running);
            if (!running.empty())
                Print("still running after " + Seconds(elapsed) + " s: " + running + "\n");
            nextProgress += kProgressMs;
        }
        if (!rootEnded)
            watcher.Poll();
        programs.CatchUp();
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED data = nullptr;
        if (GetQueuedCompletionStatus(port.get(), &message, &key, &data, kPollMs)) {
            DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
            switch (message) {
            case JOB_OBJECT_MSG_NEW_PROCESS:
                programs.Started(id);
                break;
            case JOB_OBJECT_MSG_EXIT_PROCESS:
            case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
                programs.Ended(id);
                break;
            case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO:
                allEnded = true;
                break;
            default:
                break;
            }
        }
        if (!rootEnded && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            rootEnded = true;
            watcher.Poll();
        }
        if (rootEnded && programs.AllEnded()) {
            // Drain what the port still holds, then stop even without the last message.
            while (GetQueuedCompletionStatus(port.get(), &message, &key, &data, kPollMs)) {
                DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
                if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS)
                    programs.Ended(id);
            }
            allEnded = true;
        }
    }
    programs.EndAll();
    if (watcher.boxes().empty())
        Print("(no message box)\n");
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    Print("exit code " + std::to_string(exitCode) + "\n");
    return static_cast<int>(exitCode);
}
