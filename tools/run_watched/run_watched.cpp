// run_watched.exe: starts a program and reports, from outside, what it shows and what it starts:
// every message box of the program and of every program it starts (caption and text, answered
// with the box's default button unless --observe), and every program started under it, at any
// depth (path, command line, exit code). The program runs inside a job object whose completion
// port announces each new process and each exit, so the programs watched need no help of their
// own. A program started with CREATE_BREAKAWAY_FROM_JOB may leave the job (as it may on a user's
// system); it is found by its parent, reported as having left and waited for by its handle. The
// system's crash handler (the AeDebug debugger), started by a program that crashed, is not one
// of the programs: it is named under the program that crashed.
//
//   run_watched.exe [--observe] [--timeout <ms>] -- <command line of the program to start>
//   run_watched.exe --help
//
// Output (UTF-8), in the order things happened:
//   time limit: <s> s, or "time limit: none"   (first: the bound of the whole run)
//   message box "<caption>" / ["  shown by: <path>"] / "  | <text line>" ... / "  [<button> pressed]"
//                                    ("shown by" for a box of a program other than the one started)
//   still running after <s> s: <path>, <path>...   (every 15 s while anything runs)
//   program <n>: <path>              (when it has ended, or when the time ran out)
//     started by: <path of the program that started it>
//     command line: <its command line>, or "(not readable: <why>)"
//     left the job: CREATE_BREAKAWAY_FROM_JOB   (it runs outside the job; waited for all the same)
//     exit code: <code>              (decimal, as the system gives it)
//     crash handler: <its command line>   (the system's, started when this program crashed)
//     still running: <s> s           (instead of the exit code: the time ran out; it was ended)
//     window: "<title>"              (a visible window it had open then)
//   exit code <code>                  (of the program started)
//   still running: <s> s              (instead: the program started was still running)
// Exits with the program's exit code once every process of the job, and every one that left
// it, has ended. Exit 2: bad usage or start failed; exit 3: the time ran out (every process of
// the job, and every one that left it, is then ended).
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "box_watcher.h"
#include "help.h"
#include "unique.h"

namespace {

using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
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

// The system's crash handler: the AeDebug debugger's command line, with %ld (and the like) where
// the system puts the crashed process's id and an event handle. Either registry view may hold
// it, for a 32-bit and a 64-bit program that crashed.
std::vector<std::wstring> CrashHandlerCommands()
{
    std::vector<std::wstring> commands;
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        UniqueKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", 0,
                          KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS)
            continue;
        wchar_t value[1024] = {};
        DWORD size = sizeof(value) - sizeof(wchar_t);   // room for the NUL the value may lack
        DWORD type = 0;
        if (RegQueryValueExW(key.get(), L"Debugger", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && value[0] != L'\0')
            commands.push_back(value);
    }
    return commands;
}

// Whether a command line is `pattern` with its printf fields (%ld, %lu, %d, %x, ...) filled in
// with numbers, as the system starts the crash handler.
bool FillsPattern(const std::wstring& commandLine, const std::wstring& pattern)
{
    size_t at = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != L'%' || i + 1 >= pattern.size()) {
            if (at >= commandLine.size() || commandLine[at] != pattern[i])
                return false;
            ++at;
            continue;
        }
        while (i + 1 < pattern.size() && wcschr(L"l0123456789", pattern[i + 1]))
            ++i;
        if (i + 1 >= pattern.size() || !wcschr(L"duxX", pattern[++i]))
            return false;
        const size_t digits = at;
        while (at < commandLine.size() && iswxdigit(commandLine[at]))
            ++at;
        if (at == digits)
            return false;
    }
    // The system may add a blank at the end.
    while (at < commandLine.size() && commandLine[at] == L' ')
        ++at;
    return at == commandLine.size();
}

FILETIME Created(HANDLE process, FILETIME* exited = nullptr)
{
    FILETIME created = {}, ended = {}, kernel = {}, user = {};
    GetProcessTimes(process, &created, &ended, &kernel, &user);
    if (exited)
        *exited = ended;
    return created;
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
    bool leftJob = false;         // started with CREATE_BREAKAWAY_FROM_JOB: outside the job
    bool crashHandler = false;    // the system's, for a program that crashed: not listed
    std::wstring crashHandlerCommand;   // of the one this program started when it crashed
    std::optional<BoxWatcher> boxes;

    bool Running() const { return handle && WaitForSingleObject(handle.get(), 0) != WAIT_OBJECT_0; }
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
    Programs(DWORD rootId, HANDLE root, HANDLE job, bool observe)
        : rootId_(rootId), root_(root), job_(job), observe_(observe), crashHandlers_(CrashHandlerCommands())
    {
    }

    // A process the job announced.
    void Started(DWORD id)
    {
        if (id == rootId_ || Unreported(id))
            return;
        UniqueHandle handle(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                            PROCESS_VM_READ | SYNCHRONIZE, FALSE, id));
        Add(id, std::move(handle), false);
    }

    // Children of the programs that left the job: the job does not announce them, the system's
    // process list shows them with their parent.
    void FindThoseThatLeft()
    {
        UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot)
            return;
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            const DWORD id = entry.th32ProcessID;
            if (id == rootId_ || Unreported(id) || !HasId(entry.th32ParentProcessID))
                continue;
            UniqueHandle handle(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                                PROCESS_VM_READ | SYNCHRONIZE, FALSE, id));
            BOOL inJob = TRUE;
            // One still in the job is announced by the port, maybe a moment later.
            if (!handle || !IsProcessInJob(handle.get(), job_, &inJob) || inJob)
                continue;
            if (!StartedBy(handle.get(), entry.th32ParentProcessID))
                continue;
            Add(id, std::move(handle), true);
        }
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

    // Looks once at the boxes of every program still running.
    void PollBoxes()
    {
        for (Program& p : programs_) {
            if (p.reported || p.crashHandler || !p.Running())
                continue;
            if (!p.boxes) {
                const DWORD id = p.id;
                p.boxes.emplace(id, !observe_);
                p.boxes->SetOnBox([this, id](const MessageBoxSeen& box) { PrintBox(box, observe_, PathOf(id)); });
            }
            p.boxes->Poll();
        }
    }

    size_t BoxCount() const
    {
        size_t count = 0;
        for (const Program& p : programs_)
            count += p.boxes ? p.boxes->boxes().size() : 0;
        return count;
    }

    void Ended(DWORD id)
    {
        if (Program* p = Unreported(id))
            Report(*p, 0);
    }

    // Every program not yet reported, as still running after that long; each is ended.
    void ReportRunning(DWORD runningMs)
    {
        for (Program& p : programs_) {
            if (p.reported)
                continue;
            if (p.Running()) {
                Report(p, runningMs);
                TerminateProcess(p.handle.get(), 1);   // one that left the job too
            } else {
                Report(p, 0);
            }
        }
    }

    // The paths of the programs still running, for the progress line.
    std::string Running() const
    {
        std::string out;
        for (const Program& p : programs_) {
            if (p.reported || p.crashHandler || !p.Running())
                continue;
            out += (out.empty() ? "" : ", ") + (p.path.empty() ? "process " + std::to_string(p.id) : ToUtf8(p.path));
        }
        return out;
    }

    // Reports those that ended without an exit message: the job sends none for a program that
    // left it, and some systems do not send every one.
    void ReportEnded(bool leftOnly)
    {
        bool any = false;
        for (const Program& p : programs_)
            any = any || (!p.reported && (p.leftJob || !leftOnly) && !p.Running());
        if (!any)
            return;
        // What it started before it ended is found while its id is still its own.
        FindThoseThatLeft();
        for (Program& p : programs_) {
            if (!p.reported && (p.leftJob || !leftOnly) && !p.Running())
                Report(p, 0);
        }
    }

    // Whether programs that left the job still run: the job's own end does not wait for them.
    bool AnyLeftRunning() const
    {
        for (const Program& p : programs_) {
            if (p.leftJob && p.Running())
                return true;
        }
        return false;
    }

    bool AllEnded() const
    {
        for (const Program& p : programs_) {
            if (!p.reported && p.Running())
                return false;
        }
        return true;
    }

private:
    // The program of that id not yet reported: ids are given out again once a process has gone.
    Program* Unreported(DWORD id)
    {
        for (Program& p : programs_) {
            if (p.id == id && !p.reported)
                return &p;
        }
        return nullptr;
    }

    bool HasId(DWORD id) const
    {
        if (id == rootId_)
            return true;
        for (const Program& p : programs_) {
            if (p.id == id)
                return true;
        }
        return false;
    }

    // Whether a process was started by the root or one of the programs with id parentId: its
    // parent's id alone may be one given out again, so it must have begun while that one ran.
    bool StartedBy(HANDLE child, DWORD parentId) const
    {
        if (parentId == rootId_ && Began(child, root_))
            return true;
        for (const Program& p : programs_) {
            if (p.id == parentId && p.handle && Began(child, p.handle.get()))
                return true;
        }
        return false;
    }

    static bool Began(HANDLE child, HANDLE whileThisRan)
    {
        FILETIME exited = {};
        const FILETIME parentCreated = Created(whileThisRan, &exited);
        const FILETIME created = Created(child);
        if (CompareFileTime(&created, &parentCreated) < 0)
            return false;
        return WaitForSingleObject(whileThisRan, 0) != WAIT_OBJECT_0 || CompareFileTime(&created, &exited) <= 0;
    }

    void Add(DWORD id, UniqueHandle handle, bool leftJob)
    {
        Program p;
        p.id = id;
        p.leftJob = leftJob;
        p.handle = std::move(handle);
        if (p.handle) {
            p.path = ImagePath(p.handle.get());
            p.parent = ParentId(p.handle.get());
            ReadCommandLineOfNew(p);
        } else {
            p.commandLineWhy = "the process could not be opened, error " + std::to_string(GetLastError());
        }
        if (p.haveCommandLine && p.parent != rootId_) {
            for (const std::wstring& handler : crashHandlers_) {
                Program* parent = Unreported(p.parent);
                if (parent && FillsPattern(p.commandLine, handler)) {
                    p.crashHandler = true;
                    parent->crashHandlerCommand = p.commandLine;
                    break;
                }
            }
        }
        programs_.push_back(std::move(p));
    }

    std::string PathOf(DWORD id)
    {
        Program* p = Unreported(id);
        return p && !p->path.empty() ? ToUtf8(p->path) : "process " + std::to_string(id);
    }

    // Reports a program that ended, or, with runningMs, one still running after that long (with
    // the windows it has open), which the caller then ends.
    void Report(Program& p, DWORD runningMs)
    {
        p.reported = true;
        if (p.crashHandler)
            return;   // named under the program that crashed
        if (p.path.empty() && p.handle)
            p.path = ImagePath(p.handle.get());
        std::string out = "program " + std::to_string(++reportedCount_) + ": " +
                          (p.path.empty() ? std::string("(path not readable)") : ToUtf8(p.path)) + "\n";
        if (p.parent != rootId_)
            out += "  started by: " + ParentPath(p) + "\n";
        out += "  command line: " +
               (p.haveCommandLine ? ToUtf8(p.commandLine) : "(not readable: " + p.commandLineWhy + ")") + "\n";
        if (p.leftJob)
            out += "  left the job: CREATE_BREAKAWAY_FROM_JOB\n";
        DWORD code = 0;
        if (runningMs) {
            out += "  still running: " + Seconds(runningMs) + " s\n";
            for (const std::wstring& title : WindowTitles(p.id))
                out += "  window: \"" + ToUtf8(title) + "\"\n";
        } else if (p.handle && GetExitCodeProcess(p.handle.get(), &code)) {
            out += "  exit code: " + std::to_string(code) + "\n";
        } else {
            out += "  exit code: (not readable)\n";
        }
        if (!p.crashHandlerCommand.empty())
            out += "  crash handler: " + ToUtf8(p.crashHandlerCommand) + "\n";
        Print(out);
    }

    std::string ParentPath(const Program& child) const
    {
        for (const Program& p : programs_) {
            if (&p == &child)
                break;
            if (p.id == child.parent)
                return ToUtf8(p.path);
        }
        return "process " + std::to_string(child.parent);
    }

    DWORD rootId_;
    HANDLE root_;
    HANDLE job_;
    bool observe_;
    std::vector<std::wstring> crashHandlers_;
    std::vector<Program> programs_;
    int reportedCount_ = 0;
};

struct Options {
    bool observe = false;
    DWORD timeoutMs = kDefaultTimeoutMs;
    std::wstring command;
};

constexpr char kUsage[] =
    "usage: run_watched.exe [--observe] [--timeout <ms>] -- <command line>\n"
    "Starts the program in a job object and reports what it shows and starts: the message boxes of\n"
    "every program (answered with their default button, or left to the user with --observe) and\n"
    "every program started under it with its command line and exit code. Exits with the program's\n"
    "exit code; 2: bad usage or start failed; 3: the time ran out (120 s by default, none with\n"
    "--observe).\n";

// The options, or the exit code of a run that ends here (usage asked for or wrong).
std::optional<int> ParseOptions(int argc, char** argv, Options& options)
{
    bool timeoutGiven = false;
    bool run = false;
    if (tarnwick::AnswerHelp(argc, argv, kUsage))
        return 0;
    for (int i = 1; i < argc && !run; ++i) {
        if (std::strcmp(argv[i], "--observe") == 0) {
            options.observe = true;
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            options.timeoutMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
            timeoutGiven = true;
        } else if (std::strcmp(argv[i], "--") == 0) {
            run = true;
        } else {
            fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    options.command = CommandAfterSeparator();
    if (!run || options.command.empty()) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    // A person answering the boxes takes as long as they take.
    if (options.observe && !timeoutGiven)
        options.timeoutMs = INFINITE;
    return std::nullopt;
}

struct Job {
    UniqueHandle job;
    UniqueHandle port;
};

// A job whose port announces each process; a child may leave it (CREATE_BREAKAWAY_FROM_JOB), as
// it may outside make try, rather than fail to start.
bool MakeJob(Job& out)
{
    out.job.reset(CreateJobObjectW(nullptr, nullptr));
    out.port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link = {};
    link.CompletionKey = out.job.get();
    link.CompletionPort = out.port.get();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!out.job || !out.port ||
        !SetInformationJobObject(out.job.get(), JobObjectAssociateCompletionPortInformation, &link, sizeof(link)) ||
        !SetInformationJobObject(out.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        Print("could not make the job object, error " + std::to_string(GetLastError()) + "\n");
        return false;
    }
    return true;
}

// Started suspended until it is in the job, so nothing it starts escapes unannounced.
bool StartInJob(const Job& job, std::wstring command, UniqueHandle& process, DWORD& processId)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
        Print("could not start the program, error " + std::to_string(GetLastError()) + "\n");
        return false;
    }
    process.reset(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job.job.get(), process.get())) {
        Print("could not put the program into a job, error " + std::to_string(GetLastError()) + "\n");
        TerminateProcess(process.get(), 1);
        return false;
    }
    processId = info.dwProcessId;
    ResumeThread(thread.get());
    return true;
}

// One run watched: the program started, its boxes, the programs it starts, until all have ended
// or the time has run out.
class Watch {
public:
    Watch(const Job& job, HANDLE root, DWORD rootId, const Options& options)
        : job_(job), root_(root), options_(options), rootBoxes_(rootId, !options.observe),
          programs_(rootId, root, job.job.get(), options.observe), rootPath_(ImagePath(root))
    {
        const bool observe = options.observe;
        rootBoxes_.SetOnBox([observe](const MessageBoxSeen& box) { PrintBox(box, observe); });
    }

    int Run()
    {
        Print(options_.timeoutMs == INFINITE ? std::string("time limit: none\n")
                                             : "time limit: " + Seconds(options_.timeoutMs) + " s\n");
        const DWORD started = GetTickCount();
        DWORD nextProgress = kProgressMs;
        DWORD nextLook = 0;
        while (!done_) {
            const DWORD elapsed = GetTickCount() - started;
            if (options_.timeoutMs != INFINITE && elapsed > options_.timeoutMs)
                return TimeRanOut(elapsed);
            if (elapsed >= nextProgress) {
                SayWhatRuns(elapsed);
                nextProgress += kProgressMs;
            }
            if (elapsed >= nextLook) {
                programs_.FindThoseThatLeft();
                nextLook = elapsed + kLeftLookMs;
            }
            LookAtBoxes();
            programs_.CatchUp();
            programs_.ReportEnded(true);
            TakeMessage();
            CheckEnd();
        }
        return Finish();
    }

private:
    static constexpr DWORD kLeftLookMs = 100;

    void LookAtBoxes()
    {
        if (!rootEnded_)
            rootBoxes_.Poll();
        programs_.PollBoxes();
    }

    size_t BoxCount() const { return rootBoxes_.boxes().size() + programs_.BoxCount(); }

    void SayWhatRuns(DWORD elapsed)
    {
        std::string running = programs_.Running();
        if (!rootEnded_)
            running = ToUtf8(rootPath_) + (running.empty() ? "" : ", " + running);
        if (!running.empty())
            Print("still running after " + Seconds(elapsed) + " s: " + running + "\n");
    }

    // One message of the job's port, if one comes within the poll's time.
    void TakeMessage()
    {
        DWORD message = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED data = nullptr;
        if (!GetQueuedCompletionStatus(job_.port.get(), &message, &key, &data, kPollMs))
            return;
        const DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
        switch (message) {
        case JOB_OBJECT_MSG_NEW_PROCESS:
            programs_.Started(id);
            break;
        case JOB_OBJECT_MSG_EXIT_PROCESS:
        case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
            // A child it started outside the job just before it ended is found now, before the
            // job's end could be taken for the end of everything.
            programs_.FindThoseThatLeft();
            programs_.Ended(id);
            break;
        case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO:
            jobEmpty_ = true;
            break;
        default:
            break;
        }
    }

    void CheckEnd()
    {
        if (!rootEnded_ && WaitForSingleObject(root_, 0) == WAIT_OBJECT_0) {
            rootEnded_ = true;
            rootBoxes_.Poll();
        }
        // Before taking anything for the end: a last look for what left the job.
        if (jobEmpty_ && !programs_.AnyLeftRunning()) {
            programs_.FindThoseThatLeft();
            done_ = !programs_.AnyLeftRunning();
        } else if (rootEnded_ && programs_.AllEnded()) {
            programs_.FindThoseThatLeft();
            if (!programs_.AllEnded())
                return;
            // Drain what the port still holds, then stop even without the last message.
            DWORD message = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED data = nullptr;
            while (GetQueuedCompletionStatus(job_.port.get(), &message, &key, &data, kPollMs)) {
                const DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(data));
                if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS)
                    programs_.Ended(id);
            }
            done_ = true;
        }
    }

    // What was still running is said, as it was, before it is ended.
    int TimeRanOut(DWORD elapsed)
    {
        Print("time ran out after " + Seconds(elapsed) + " s: ending every program still running\n");
        programs_.ReportRunning(elapsed);
        if (BoxCount() == 0)
            Print("(no message box)\n");
        if (!rootEnded_)
            Print("still running: " + Seconds(elapsed) + " s\n");
        TerminateJobObject(job_.job.get(), 1);
        return kExitTimeout;
    }

    int Finish()
    {
        programs_.ReportEnded(false);
        if (BoxCount() == 0)
            Print("(no message box)\n");
        DWORD exitCode = 0;
        GetExitCodeProcess(root_, &exitCode);
        Print("exit code " + std::to_string(exitCode) + "\n");
        return static_cast<int>(exitCode);
    }

    const Job& job_;
    HANDLE root_;
    const Options& options_;
    BoxWatcher rootBoxes_;
    Programs programs_;
    const std::wstring rootPath_;
    bool rootEnded_ = false;
    bool jobEmpty_ = false;
    bool done_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> exitCode = ParseOptions(argc, argv, options))
        return *exitCode;

    // Wine starts its desktop process (explorer.exe) for the first program that needs the
    // desktop, and ends it a little after the last one leaves: asking for it here starts it
    // outside the job and keeps it for as long as this program runs, so it is never reported
    // as a program the watched one started.
    GetDesktopWindow();

    Job job;
    UniqueHandle process;
    DWORD processId = 0;
    if (!MakeJob(job) || !StartInJob(job, options.command, process, processId))
        return kExitUsage;
    return Watch(job, process.get(), processId, options).Run();
}
