// The sample installer's folders: started from a folder whose name the ANSI code page cannot
// carry, it cannot tell where its service's program is, so it copies, creates and registers
// nothing and exits with 2.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <string>

#include "child_process.h"
#include "sup_test_support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueKey;
using tarnwick::UniqueService;

constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";

// A helper program's path, for the wide calls.
std::wstring ProgramPath(const char* exeName) { return tarnwick::test::WidePath(tarnwick::test::Helper(exeName)); }

bool Registered()
{
    UniqueKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

bool ServiceExists()
{
    UniqueService manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueService service(manager ? OpenServiceA(manager.get(), "TarnwickService", SERVICE_QUERY_STATUS) : nullptr);
    return static_cast<bool>(service);
}

std::string InstalledProgram()
{
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return std::string();
    return std::string(folder) + "\\Tarnwick\\TarnwickService.exe";
}

TEST(SampleInstallerFolder, WithoutItsOwnFolderNothingIsCopiedOrRegistered)
{
    ASSERT_FALSE(ServiceExists()) << "a TarnwickService is installed already";
    ASSERT_FALSE(Registered());
    const std::string installed = InstalledProgram();
    ASSERT_FALSE(installed.empty());
    ASSERT_EQ(GetFileAttributesA(installed.c_str()), INVALID_FILE_ATTRIBUTES) << installed;

    // U+0E01 (Thai) is in neither code page 1252 nor 932: GetModuleFileNameA would name "?".
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring medium = std::wstring(temp) + L"medium-\x0E01-" + std::to_wstring(GetCurrentProcessId()) +
                                L"-" + std::to_wstring(GetTickCount());
    const std::wstring setup = medium + L"\\SETUP.EXE", service = medium + L"\\TarnwickService.exe";
    ASSERT_TRUE(CreateDirectoryW(medium.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(ProgramPath("sample_installer.exe").c_str(), setup.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(ProgramPath("TarnwickService.exe").c_str(), service.c_str(), TRUE));

    std::wstring commandLine = L"\"" + setup + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    ASSERT_TRUE(CreateProcessW(setup.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, medium.c_str(),
                               &startup, &started))
        << GetLastError();
    tarnwick::test::ChildProcess child;
    child.Adopt(started.hProcess, started.hThread, started.dwProcessId, "the sample installer in a Thai folder");
    ASSERT_TRUE(child.Wait(120000));
    EXPECT_EQ(child.exitCode(), 2u);
    EXPECT_EQ(GetFileAttributesA(installed.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing is copied";
    EXPECT_FALSE(ServiceExists()) << "no service is created";
    EXPECT_FALSE(Registered()) << "nothing is registered";

    DeleteFileW(setup.c_str());
    DeleteFileW(service.c_str());
    RemoveDirectoryW(medium.c_str());
}

}  // namespace
