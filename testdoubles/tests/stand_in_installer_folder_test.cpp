// The stand-in installer without a folder of its own: started from a folder whose name the
// ANSI code page cannot carry, it logs nothing, registers nothing and exits with 2; the same
// program from a plain folder logs and registers as ever.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "child_process.h"
#include "unique.h"

namespace {

using tarnwick::UniqueKey;
using tarnwick::test::ChildProcess;

constexpr char kParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService\\Parameters";

std::wstring Wide(const std::string& s) { return tarnwick::test::WidePath(s); }

std::string TempFolder()
{
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    return temp;
}

std::string UniqueTag()
{
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
}

bool Registered()
{
    UniqueKey key;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Copies the stand-in to SETUP.EXE in folder and runs it there to its end; its exit code.
DWORD RunFrom(const std::wstring& folder)
{
    const std::wstring setup = folder + L"\\SETUP.EXE";
    if (!CreateDirectoryW(folder.c_str(), nullptr) ||
        !CopyFileW(Wide(tarnwick::test::BesideThisProgram("stand_in_installer.exe")).c_str(), setup.c_str(), TRUE))
        return 0xFFFFFFFF;
    std::wstring commandLine = L"\"" + setup + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(setup.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &started))
        return 0xFFFFFFFF;
    ChildProcess child;
    child.Adopt(started.hProcess, started.hThread, started.dwProcessId, "SETUP.EXE in a folder of its own");
    const DWORD code = child.Wait(30000) ? child.exitCode() : 0xFFFFFFFF;
    DeleteFileW(setup.c_str());
    RemoveDirectoryW(folder.c_str());
    return code;
}

class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) { SetEnvironmentVariableA(name, value.c_str()); }
    ~Env() { SetEnvironmentVariableA(name_, nullptr); }

private:
    const char* name_;
};

TEST(StandInInstallerFolder, WithoutItsOwnFolderItChangesNothing)
{
    ASSERT_FALSE(Registered()) << "a registration is there already";
    const std::string log = TempFolder() + "stand-in-folder-" + UniqueTag() + ".txt";
    Env mode("TARNWICK_INSTALLER_MODE", "installer");
    Env logTo("TARNWICK_INSTALLER_LOG", log);

    // U+0E01 (Thai) is in neither code page 1252 nor 932: GetModuleFileNameA would name "?".
    EXPECT_EQ(RunFrom(Wide(TempFolder()) + L"stand-in-\x0E01-" + Wide(UniqueTag())), 2u);
    EXPECT_EQ(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing is logged";
    EXPECT_FALSE(Registered()) << "nothing is registered";

    // The same program from a plain folder does its work.
    EXPECT_EQ(RunFrom(Wide(TempFolder()) + L"stand-in-plain-" + Wide(UniqueTag())), 0u);
    EXPECT_NE(GetFileAttributesA(log.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Registered());
    EXPECT_EQ(RunFrom(Wide(TempFolder()) + L"stand-in-plain-" + Wide(UniqueTag())), 0u);   // removes it again
    EXPECT_FALSE(Registered());
    DeleteFileA(log.c_str());
}

}  // namespace
