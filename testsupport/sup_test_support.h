// Small helpers shared by the tests: services, unique names and scratch folders, reading a file,
// hex; child programs, this program's place and its helpers come from child_process.h.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "child_process.h"
#include "machine.h"
#include "unique.h"

namespace tarnwick::test {

// A service's current state as the service control manager reports it; 0 when it cannot say.
inline DWORD ServiceState(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Waits up to 30 s for the service to reach the state.
inline bool WaitForState(SC_HANDLE service, DWORD state)
{
    for (int i = 0; i < 3000; ++i) {
        if (ServiceState(service) == state)
            return true;
        Sleep(10);
    }
    return false;
}

// Stops the service, waiting up to 30 s for it to stop, and deletes it: what a test that
// registered a service does at its end, however it ended.
inline void StopAndDeleteService(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    if (ControlService(service, SERVICE_CONTROL_STOP, &status))
        WaitForState(service, SERVICE_STOPPED);
    DeleteService(service);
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
