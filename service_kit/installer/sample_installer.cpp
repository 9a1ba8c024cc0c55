// SETUP.EXE of the sample: installs the sample Tarnwick Service for real, or removes it, as the
// setup launcher expects of the service's installer:
//  - started while the service is registered (its Parameters key exists), it removes it: stops
//    and deletes the service, deletes the Parameters key (and the service's key when nothing
//    else is left in it) and the installed program;
//  - otherwise it installs version 1.30: copies TarnwickService.exe from its own folder to
//    Tarnwick in the system's Program Files folder (as the shell knows it, not as an inherited
//    environment says), creates the service "TarnwickService" (own process, started
//    automatically, as LocalSystem), writes "Version" (0x00011E00) and "InstallPath" (that
//    folder) to the Parameters key and starts the service, waiting until it runs.
// A failed install is undone. Exit code 0 when it did what it set out to do, 1 when it failed;
// an install that cannot tell its own folder (a path the ANSI code page cannot carry, or too
// long) gives 2 and one that cannot tell the Program Files folder 3, both before anything is
// copied or registered.
// Exit code 4: installed and registered, but the service did not start because another process
// holds its pipe's name "\\.\pipe\TarnwickPipe" (the service tries for 20 s). This install is
// not undone: while the service is registered, the client refuses any other server of that
// name, whereas with nothing registered it would take that process for a stand-in. End the
// process that holds the name, then start the service (sc start TarnwickService, or restart
// the machine: it starts automatically).
#include <windows.h>
#include <shlobj.h>

#include <string.h>

#include <string>

#include "protocol.h"
#include "sample_protocol.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueKey;
using tarnwick::UniqueService;

using tarnwick::protocol::kServiceName;
constexpr char kDisplayName[] = "Tarnwick Service";
constexpr char kProgramName[] = "TarnwickService.exe";
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
using tarnwick::protocol::kServiceKey;
constexpr const char* kParametersKey = tarnwick::protocol::kServiceParametersKey;
constexpr char kInstallFolderName[] = "Tarnwick";
constexpr DWORD kVersion = tarnwick::protocol::kRequiredVersion;   // 1.30.0
constexpr DWORD kStateWaitMs = 30000;

enum ExitCode : int {
    kDone = 0,
    kFailed = 1,
    kOwnFolderUnknown = 2,
    kProgramFilesUnknown = 3,
    kPipeNameTaken = 4,
};

// This executable's folder; empty when it is unknown (a cut or look-alike path names another).
std::string OwnFolder()
{
    // Room for any path a process can start from (MAX_PATH - 1 UTF-16 units), at up to three
    // bytes a character in the ANSI code page: a double-byte folder past 260 bytes is still one.
    char folder[3 * MAX_PATH];
    return GetModuleDirectory(folder, sizeof(folder)) > 0 ? std::string(folder) : std::string();
}

// Program Files as the shell knows it (the known folder from Vista on); empty when unknown.
std::string ProgramFilesFolder()
{
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return std::string();
    return std::string(folder, strnlen(folder, sizeof(folder)));
}

bool IsRegistered()
{
    UniqueKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::string RegisteredInstallPath()
{
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::string();
    char path[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH;
    DWORD type = 0;
    if (RegQueryValueExA(key.get(), tarnwick::protocol::kInstallPathValue, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::string();
    return std::string(path, strnlen(path, size));
}

// Until the service is in state. A service that is starting or stopping reports progress (a
// new checkpoint within its wait hint); the wait lasts as long as the progress does.
bool WaitForState(SC_HANDLE service, DWORD state)
{
    DWORD checkPoint = 0;
    DWORD progressAt = GetTickCount();
    for (;;) {
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(service, &status))
            return false;
        if (status.dwCurrentState == state)
            return true;
        if (state == SERVICE_RUNNING && status.dwCurrentState == SERVICE_STOPPED)
            return false;   // it gave up while starting
        const DWORD now = GetTickCount();
        if (status.dwCheckPoint != checkPoint) {
            checkPoint = status.dwCheckPoint;
            progressAt = now;
        } else if (now - progressAt >= (status.dwWaitHint > kStateWaitMs ? status.dwWaitHint : kStateWaitMs)) {
            return false;
        }
        Sleep(50);
    }
}

// Whether the service stopped because another process holds its pipe's name: its own exit code
// says so, or, where the service control manager does not keep that code (Wine 8), a pipe of
// that name is there while the service is not.
bool PipeNameTaken(SC_HANDLE service)
{
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState != SERVICE_STOPPED)
        return false;
    if (status.dwWin32ExitCode != NO_ERROR)
        return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR &&
               status.dwServiceSpecificExitCode == tarnwick::sample::kExitPipeNameTaken;
    return tarnwick::sample::PipeExists(tarnwick::protocol::kDefaultPipeName);
}

// The service's process may still be ending when it reports itself stopped: its program file
// stays in use for that moment.
void DeleteProgram(const std::string& folder)
{
    if (folder.empty())
        return;
    const std::string program = folder + "\\" + kProgramName;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (DeleteFileA(program.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND)
            break;
        Sleep(50);
    }
    RemoveDirectoryA(folder.c_str());   // only when nothing else is left in it
}

void DeleteServiceKeyIfEmpty()
{
    UniqueKey service;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, service.put()) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyA(service.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
        subkeys != 0 || values != 0)
        return;
    service.reset();
    UniqueKey services;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, services.put()) == ERROR_SUCCESS)
        RegDeleteKeyA(services.get(), kServiceName);
}

// Stops and deletes the service, then its registration and its program. Each part that is
// missing already is skipped, so this also undoes a half-done install.
bool Remove()
{
    bool ok = true;
    const std::string folder = RegisteredInstallPath();
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
        return false;
    UniqueService service(OpenServiceA(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (service) {
        SERVICE_STATUS status = {};
        if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
            ok = WaitForState(service.get(), SERVICE_STOPPED) && ok;
        else if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            ok = false;
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        ok = false;
    }

    UniqueKey serviceKey;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_ALL_ACCESS, serviceKey.put()) == ERROR_SUCCESS) {
        const LONG deleted = RegDeleteKeyA(serviceKey.get(), "Parameters");
        ok = (deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) && ok;
        serviceKey.reset();
    }
    if (service && !DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        ok = false;
    service.reset();
    DeleteProgram(folder);
    DeleteServiceKeyIfEmpty();
    return ok;
}

bool WriteParameters(const std::string& folder)
{
    UniqueKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD version = kVersion;
    return RegSetValueExA(key.get(), tarnwick::protocol::kVersionValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                          sizeof(version)) == ERROR_SUCCESS &&
           RegSetValueExA(key.get(), tarnwick::protocol::kInstallPathValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                          static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
}

enum class Outcome { kInstalled, kFailed, kPipeNameTaken };

Outcome InstallSteps(const std::string& ownFolder, const std::string& folder)
{
    const std::string source = ownFolder + "\\" + kProgramName;
    const std::string target = folder + "\\" + kProgramName;
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return Outcome::kFailed;
    if (!CopyFileA(source.c_str(), target.c_str(), FALSE))
        return Outcome::kFailed;

    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager)
        return Outcome::kFailed;
    const std::string image = "\"" + target + "\"";
    UniqueService service(CreateServiceA(manager.get(), kServiceName, kDisplayName,
                                         SERVICE_START | SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
    // The registration comes before the start, so that whoever sees the service finds it too;
    // and it is written even when the service was there already, which Remove then undoes.
    if (!WriteParameters(folder) || !service)
        return Outcome::kFailed;
    if (StartServiceA(service.get(), 0, nullptr) && WaitForState(service.get(), SERVICE_RUNNING))
        return Outcome::kInstalled;
    return PipeNameTaken(service.get()) ? Outcome::kPipeNameTaken : Outcome::kFailed;
}

// A failed install is undone, so a later run starts from nothing; one whose service cannot
// claim its pipe's name stays, registered and stopped. Without its own folder or Program Files
// it does nothing at all.
int Install()
{
    const std::string ownFolder = OwnFolder();
    if (ownFolder.empty())
        return kOwnFolderUnknown;
    const std::string programFiles = ProgramFilesFolder();
    if (programFiles.empty())
        return kProgramFilesUnknown;
    switch (InstallSteps(ownFolder, programFiles + "\\" + kInstallFolderName)) {
    case Outcome::kInstalled:
        return kDone;
    case Outcome::kPipeNameTaken:
        return kPipeNameTaken;
    case Outcome::kFailed:
        break;
    }
    Remove();
    return kFailed;
}

}  // namespace

// A window-subsystem program, as installers are: no console is made for it.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (IsRegistered())
        return Remove() ? kDone : kFailed;
    return Install();
}
