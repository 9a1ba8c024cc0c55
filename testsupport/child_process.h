// The test program's own place, the helper programs beside it or in the bench's folder, and the
// child programs a test starts: their command line,
// current folder, show state, token and captured output, and a bounded wait that fails the
// test with the command line it waited for.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support.h"
#include "unique.h"

namespace tarnwick::test {

// This test program's full path.
inline std::string ThisProgram()
{
    std::string path(32768, '\0');
    const DWORD n = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n < path.size() ? n : 0);
    return path;
}

// The folder of this test program, without a closing backslash: the library's own lookup.
inline std::string ThisFolder()
{
    std::string folder(32768, '\0');
    const int n = GetModuleDirectory(&folder[0], static_cast<int>(folder.size()));
    folder.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return folder;
}

// A file in this test program's own folder, where the child programs of a test are built.
inline std::string BesideThisProgram(const char* name) { return ThisFolder() + "\\" + name; }

// A host path that CTest passed in the environment variable, in the DOS form (Z:\...) that
// Windows programs take under Wine; empty when the variable is not set.
inline std::string PathFromEnvironment(const char* variable)
{
    char value[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableA(variable, value, sizeof(value));
    if (n == 0 || n >= sizeof(value))
        return std::string();
    using ToDos = WCHAR*(CDECL*)(const char*);
    auto toDos = reinterpret_cast<ToDos>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (value[0] != '/' || toDos == nullptr)
        return value;
    WCHAR* wide = toDos(value);
    if (wide == nullptr)
        return value;
    char dos[MAX_PATH * 2] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, dos, sizeof(dos), nullptr, nullptr);
    HeapFree(GetProcessHeap(), 0, wide);
    return dos;
}

// A program or file a test starts or loads: beside the test program, where the test bundle keeps
// them all; else in the bench's copy of the bundle's folder (TARNWICK_TEST_HELPERS), where the
// build puts every helper the bundle takes. A helper left out of the bundle is thus missed on
// the bench first.
inline std::string Helper(const char* exeName)
{
    const std::string beside = BesideThisProgram(exeName);
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
        return beside;
    const std::string folder = PathFromEnvironment("TARNWICK_TEST_HELPERS");
    return folder.empty() ? beside : folder + "\\" + exeName;
}

// An ANSI path in UTF-16, for the wide calls (the bundle may sit in a folder such as "Prüfung").
inline std::wstring WidePath(const std::string& ansi)
{
    std::wstring wide(ansi.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return wide;
}

// How a child is started; the defaults are CreateProcess's.
struct ChildOptions {
    const char* folder = nullptr;   // its current folder; null: this program's
    int show = -1;                  // the show state it is handed; < 0: none
    HANDLE token = nullptr;         // a primary token it runs with; null: this program's
    bool captureOutput = false;     // its standard output on a pipe that ReadLine/ReadAll read
    bool captureErrors = false;     // with captureOutput: its standard error on the same pipe
    DWORD creationFlags = 0;        // CREATE_SUSPENDED, say (then ResumeThread(thread()))
};

// A child program of a test. One still running when the object goes is ended.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&& o)
    {
        if (this != &o) {
            EndIfRunning();
            process_ = std::move(o.process_);
            thread_ = std::move(o.thread_);
            output_ = std::move(o.output_);
            id_ = o.id_;
            error_ = o.error_;
            commandLine_ = std::move(o.commandLine_);
        }
        return *this;
    }
    ~ChildProcess() { EndIfRunning(); }

    // Starts program (empty: the first word of commandLine names it) with exactly commandLine.
    bool Start(const std::string& program, const std::string& commandLine, const ChildOptions& options = {})
    {
        EndIfRunning();
        *this = ChildProcess();
        commandLine_ = commandLine;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        if (options.show >= 0) {
            si.dwFlags |= STARTF_USESHOWWINDOW;
            si.wShowWindow = static_cast<WORD>(options.show);
        }
        UniqueHandle writer;
        if (options.captureOutput) {
            SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
            HANDLE readEnd = nullptr, writeEnd = nullptr;
            if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
                return false;
            output_.reset(readEnd);
            writer.reset(writeEnd);
            SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
            si.dwFlags |= STARTF_USESTDHANDLES;
            si.hStdOutput = writeEnd;
            si.hStdError = options.captureErrors ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        }
        const char* application = program.empty() ? nullptr : program.c_str();
        std::string line = commandLine;
        PROCESS_INFORMATION pi = {};
        const BOOL inherit = options.captureOutput ? TRUE : FALSE;
        const BOOL started =
            options.token
                ? CreateProcessAsUserA(options.token, application, &line[0], nullptr, nullptr, inherit,
                                       options.creationFlags, nullptr, options.folder, &si, &pi)
                : CreateProcessA(application, &line[0], nullptr, nullptr, inherit, options.creationFlags, nullptr,
                                 options.folder, &si, &pi);
        if (!started) {
            error_ = GetLastError();
            output_.reset();
            return false;
        }
        Adopt(pi.hProcess, pi.hThread, pi.dwProcessId, commandLine);
        return true;   // our copy of the pipe's write end goes with `writer`, so its end is seen
    }

    // Takes over a child started another way.
    void Adopt(HANDLE process, HANDLE thread, DWORD id, const std::string& commandLine)
    {
        process_.reset(process);
        thread_.reset(thread);
        id_ = id;
        commandLine_ = commandLine;
    }

    // True when it ended within ms; else a test failure naming what was waited for, and it is ended.
    bool Wait(DWORD ms)
    {
        if (!process_) {
            ADD_FAILURE() << commandLine_ << " was not started (error " << error_ << ")";
            return false;
        }
        if (WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0)
            return true;
        ADD_FAILURE() << commandLine_ << " did not end within " << ms / 1000.0 << " s";
        TerminateProcess(process_.get(), 0xFFFFFFFF);
        WaitForSingleObject(process_.get(), 10000);
        return false;
    }

    // True when it ended within ms; no failure either way (for a child that should still run).
    bool EndsWithin(DWORD ms) const { return process_ && WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }

    bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

    // STILL_ACTIVE while it runs; 0xFFFFFFFF when it was never started.
    DWORD exitCode() const
    {
        DWORD code = 0xFFFFFFFF;
        if (process_)
            GetExitCodeProcess(process_.get(), &code);
        return code;
    }

    // Its captured output until the text holds a whole line, or the output ends.
    std::string ReadLine() { return Read(true); }

    // Its captured output to the end.
    std::string ReadAll() { return Read(false); }

    explicit operator bool() const { return static_cast<bool>(process_); }
    HANDLE handle() const { return process_.get(); }
    HANDLE thread() const { return thread_.get(); }
    DWORD id() const { return id_; }
    DWORD startError() const { return error_; }
    const std::string& commandLine() const { return commandLine_; }

private:
    void EndIfRunning()
    {
        if (running()) {
            TerminateProcess(process_.get(), 0xFFFFFFFF);
            WaitForSingleObject(process_.get(), 10000);
        }
    }

    std::string Read(bool oneLine)
    {
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (output_ && !(oneLine && text.find('\n') != std::string::npos) &&
               ReadFile(output_.get(), buffer, sizeof(buffer), &got, nullptr) && got)
            text.append(buffer, got);
        return text;
    }

    UniqueHandle process_, thread_, output_;
    DWORD id_ = 0;
    DWORD error_ = 0;
    std::string commandLine_;
};

// Runs program with exactly cmdline to its end (30 s at most, else a test failure); its exit
// code, or 0xFFFFFFFF when it did not start or end.
inline DWORD RunChild(const std::string& program, const std::string& cmdline, const char* cwd = nullptr,
                      DWORD ms = 30000)
{
    ChildProcess child;
    ChildOptions options;
    options.folder = cwd;
    if (!child.Start(program, cmdline, options) || !child.Wait(ms))
        return 0xFFFFFFFF;
    return child.exitCode();
}

}  // namespace tarnwick::test
