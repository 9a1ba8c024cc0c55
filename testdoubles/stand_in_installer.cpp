// A stand-in for the Tarnwick Service's installer (SETUP.EXE). It records how it was started
// and, in installer mode, toggles the service registration the way the real installer does:
// present -> removed, absent -> installed.
//
// Environment:
//   TARNWICK_INSTALLER_LOG         log file (default: installer-log.txt in its own folder)
//   TARNWICK_INSTALLER_MODE        "record" (default) or "installer"
//   TARNWICK_INSTALLER_VERSION     hex Version word written when installing (default 00011E00)
//   TARNWICK_INSTALLER_HOLD_EVENT  named manual-reset event to wait for after recording
//   TARNWICK_INSTALLER_HOLD_MS     milliseconds to sleep after recording instead
//   TARNWICK_INSTALLER_EXIT        exit code (default 0)
//
// Each run appends one line to the log:
//   run cmdline=<hex of GetCommandLineA bytes> cwd=<hex of GetCurrentDirectoryA bytes> action=<a>
// followed by CRLF; hex is lowercase, two digits per byte. The action is "recorded",
// "installed", "removed", or "failed" when the registry could not be changed. A record that
// cannot be written is reported in <log>.failed, one line with the step and the system's
// error ("open error 32"), so that the test fails with the reason rather than a missing run.
// Exit code 2, with nothing logged or changed, when its own folder is unknown (a path the ANSI
// code page cannot carry, or too long).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;

constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService";
constexpr char kParametersSubkey[] = "Parameters";
constexpr char kDefaultLogName[] = "installer-log.txt";
constexpr DWORD kDefaultVersion = 0x00011E00;
constexpr int kExitOwnFolderUnknown = 2;

bool GetEnv(const char* name, std::string& value)
{
    char buffer[1024];
    DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
    if (n == 0 || n >= sizeof(buffer))
        return false;
    value.assign(buffer, n);
    return true;
}

// This executable's folder; empty when it is unknown (a cut or look-alike path names another).
std::string OwnFolder()
{
    // Room for any path a process can start from (MAX_PATH - 1 UTF-16 units), at up to three
    // bytes a character in the ANSI code page: a double-byte folder past 260 bytes is still one.
    char folder[3 * MAX_PATH];
    return GetModuleDirectory(folder, sizeof(folder)) > 0 ? std::string(folder) : std::string();
}

void AppendHex(std::string& out, const char* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
}

// The real installer leaves the TarnwickService key behind only when it holds something else.
void DeleteServiceKeyIfEmpty()
{
    UniqueKey service;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, service.put()) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyA(service.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    service.reset();
    if (subkeys == 0 && values == 0) {
        UniqueKey services;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_ALL_ACCESS,
                          services.put()) == ERROR_SUCCESS)
            RegDeleteKeyA(services.get(), "TarnwickService");
    }
}

const char* ToggleRegistration()
{
    UniqueKey existing;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, existing.put()) == ERROR_SUCCESS) {
        existing.reset();
        UniqueKey service;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, service.put()) != ERROR_SUCCESS)
            return "failed";
        if (RegDeleteKeyA(service.get(), kParametersSubkey) != ERROR_SUCCESS)
            return "failed";
        service.reset();
        DeleteServiceKeyIfEmpty();
        return "removed";
    }

    DWORD version = kDefaultVersion;
    std::string text;
    if (GetEnv("TARNWICK_INSTALLER_VERSION", text))
        version = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 16));
    const std::string folder = OwnFolder();

    UniqueKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return "failed";
    if (RegSetValueExA(key.get(), "Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                       sizeof(version)) != ERROR_SUCCESS)
        return "failed";
    if (RegSetValueExA(key.get(), "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>(folder.size() + 1)) != ERROR_SUCCESS)
        return "failed";
    return "installed";
}

// Appends "<step> error <code>" to <log>.failed; the log's own folder is the one place the test
// looks. A report that cannot be written either leaves the run missing from the log.
void ReportLogFailure(const std::string& logPath, const char* step, DWORD error)
{
    const std::string report = std::string(step) + " error " + std::to_string(error) + "\r\n";
    UniqueFile file(CreateFileA((logPath + ".failed").c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file)
        WriteFile(file.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
}

void AppendRecord(const char* action)
{
    std::string logPath;
    if (!GetEnv("TARNWICK_INSTALLER_LOG", logPath))
        logPath = OwnFolder() + "\\" + kDefaultLogName;

    const char* cmdline = GetCommandLineA();
    char cwd[MAX_PATH * 2] = {};
    DWORD cwdLength = GetCurrentDirectoryA(sizeof(cwd), cwd);
    if (cwdLength >= sizeof(cwd))
        cwdLength = 0;

    std::string line = "run cmdline=";
    AppendHex(line, cmdline, std::strlen(cmdline));
    line += " cwd=";
    AppendHex(line, cwd, cwdLength);
    line += " action=";
    line += action;
    line += "\r\n";

    // Append-only access makes every write land at the current end of the file, so concurrent
    // runs each add their whole line. Sharing violations from a run opening at the same
    // moment are retried briefly.
    UniqueFile log;
    for (int attempt = 0; attempt < 200; ++attempt) {
        log.reset(CreateFileA(logPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (log || GetLastError() != ERROR_SHARING_VIOLATION)
            break;
        Sleep(10);
    }
    if (!log) {
        ReportLogFailure(logPath, "open", GetLastError());
        return;
    }
    DWORD written = 0;
    if (!WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
        ReportLogFailure(logPath, "write", GetLastError());
    else if (written != line.size())
        ReportLogFailure(logPath, "short write", 0);
}

void Hold()
{
    std::string value;
    if (GetEnv("TARNWICK_INSTALLER_HOLD_EVENT", value)) {
        UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, value.c_str()));
        if (event)
            WaitForSingleObject(event.get(), INFINITE);
        return;
    }
    if (GetEnv("TARNWICK_INSTALLER_HOLD_MS", value))
        Sleep(static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)));
}

}  // namespace

// A window-subsystem program like the real installer, so no console is made for it.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // Its log and the InstallPath it registers live in its own folder: without it, nothing.
    if (OwnFolder().empty())
        return kExitOwnFolderUnknown;
    std::string mode;
    const char* action = "recorded";
    if (GetEnv("TARNWICK_INSTALLER_MODE", mode) && mode == "installer")
        action = ToggleRegistration();

    AppendRecord(action);
    Hold();

    std::string exitCode;
    if (GetEnv("TARNWICK_INSTALLER_EXIT", exitCode))
        return static_cast<int>(std::strtoul(exitCode.c_str(), nullptr, 0));
    return 0;
}
