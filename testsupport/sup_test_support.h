// Small helpers shared by the support library's tests: where the helper programs are,
// unique scratch folders, starting a child and waiting for it, and hex.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "unique.h"

namespace tarnwick::test {

// Folder of the helper programs, given by the test's environment as SUP_TESTDOUBLES. CTest
// passes a host path; under Wine it is turned into the DOS form (Z:\...) the programs need.
inline std::string HelperFolder()
{
    char value[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableA("SUP_TESTDOUBLES", value, sizeof(value));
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

// A file in this test program's own folder, where the child programs of a test are built.
inline std::string BesideThisProgram(const char* name)
{
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string beside(path, n < MAX_PATH ? n : 0);
    beside.erase(beside.find_last_of('\\') + 1);
    return beside + name;
}

// A program the test starts: beside the test program when it is built there, else in the
// stand-ins' folder (SUP_TESTDOUBLES).
inline std::string Helper(const char* exeName)
{
    const std::string beside = BesideThisProgram(exeName);
    if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
        return beside;
    return HelperFolder() + "\\" + exeName;
}

inline std::string UniqueName(const char* tag)
{
    static LONG counter = 0;
    return std::string("sup-") + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount()) + "-" + std::to_string(InterlockedIncrement(&counter));
}

// A fresh folder under the temp folder.
inline std::string ScratchFolder(const char* tag)
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string dir = std::string(temp) + UniqueName(tag);
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

// Starts program with exactly cmdline; the child's process handle, or an empty one.
inline tarnwick::UniqueHandle StartChild(const std::string& program, std::string cmdline, const char* cwd = nullptr)
{
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(program.c_str(), &cmdline[0], nullptr, nullptr, FALSE, 0, nullptr, cwd, &si, &pi))
        return tarnwick::UniqueHandle();
    CloseHandle(pi.hThread);
    return tarnwick::UniqueHandle(pi.hProcess);
}

// Runs it to its end (30 s at most); its exit code, or 0xFFFFFFFF when it did not start or end.
inline DWORD RunChild(const std::string& program, const std::string& cmdline, const char* cwd = nullptr)
{
    tarnwick::UniqueHandle process = StartChild(program, cmdline, cwd);
    if (!process || WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0)
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

inline std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

inline std::string ReadWholeFile(const std::string& path)
{
    tarnwick::UniqueFile f(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
    if (!f)
        return std::string();
    std::string text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(f.get(), chunk, sizeof(chunk), &n, nullptr) && n > 0)
        text.append(chunk, n);
    return text;
}

// The value of "key=" in a line of "key=value" words separated by blanks.
inline std::string Field(const std::string& line, const std::string& key)
{
    const std::string token = key + "=";
    size_t at = 0;
    while ((at = line.find(token, at)) != std::string::npos) {
        if (at == 0 || line[at - 1] == ' ') {
            size_t start = at + token.size();
            size_t end = line.find_first_of(" \r\n", start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        at += token.size();
    }
    return std::string();
}

// The id of the running process with that executable name, or 0.
inline DWORD FindProcess(const std::string& exeName)
{
    tarnwick::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
        if (lstrcmpiA(entry.szExeFile, exeName.c_str()) == 0)
            return entry.th32ProcessID;
    }
    return 0;
}

}  // namespace tarnwick::test
