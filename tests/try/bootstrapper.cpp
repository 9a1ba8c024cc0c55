// Installers as makers ship them, for make try's tests: SETUP.EXE on a test medium, with the
// project's stand-in installer beside it as Tarnwick\install.exe doing the work.
// TARNWICK_TRY_BOOTSTRAP says how it behaves:
//   question   asks in a message box first (Yes, the default, goes on; No ends with 1602)
//   breakaway  starts install.exe with CREATE_BREAKAWAY_FROM_JOB, outside the job of whoever
//              started it, and exits at once with 0, as a bootstrapper does that hands over to
//              its real installer: whoever waits for the installation must wait for that one
//   crash      crashes with an access violation before doing anything
// Otherwise it starts install.exe, waits for it and exits with its exit code.
#include <windows.h>

#include <string>

namespace {

constexpr DWORD kUserCancelled = 1602;

std::wstring Mode()
{
    wchar_t mode[32] = {};
    const DWORD n = GetEnvironmentVariableW(L"TARNWICK_TRY_BOOTSTRAP", mode, 32);
    return n > 0 && n < 32 ? std::wstring(mode, n) : std::wstring();
}

std::wstring InstallerBeside()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n < MAX_PATH ? n : 0);
    return self.substr(0, self.find_last_of(L'\\') + 1) + L"install.exe";
}

DWORD RunInstaller(bool handOver)
{
    std::wstring command = L"\"" + InstallerBeside() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, handOver ? CREATE_BREAKAWAY_FROM_JOB : 0, nullptr,
                        nullptr, &startup, &info))
        return GetLastError();
    CloseHandle(info.hThread);
    if (handOver) {
        CloseHandle(info.hProcess);
        return 0;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const std::wstring mode = Mode();
    if (mode == L"crash") {
        int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    if (mode == L"question" &&
        MessageBoxW(nullptr, L"Install the Tarnwick Service now?", L"Example Setup", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return kUserCancelled;
    return static_cast<int>(RunInstaller(mode == L"breakaway"));
}
