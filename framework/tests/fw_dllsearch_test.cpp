// The DLL search restriction: a DLL planted beside the program or in its current folder
// is found by bare name without it, and not with it.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "framework.h"
#include "machine.h"

namespace {

// A static constructor of the program: it runs after the framework's early restriction.
const bool g_loadedDuringStaticInit = LoadLibraryA("tw_planted.dll") != nullptr;

// Runs the probe in folder (null: this one); its exit code.
DWORD RunProbe(const std::string& probe, const char* mode, const char* folder)
{
    return tarnwick::test::RunChild(probe, "\"" + probe + "\" " + mode, folder);
}

}  // namespace

TEST(DllSearch, PlantedBesideTheProgram)
{
    const std::string dir = tarnwick::test::ThisFolder();
    const std::string probe = dir + "\\fw_dllsearch_probe.exe";
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((dir + "\\tw_planted.dll").c_str()));

    EXPECT_EQ(10u + AfxDllSearchUnchanged, RunProbe(probe, "none", nullptr)) << "found beside the program";
    EXPECT_EQ(20u + AfxDllSearchSystem32, RunProbe(probe, "system32", nullptr)) << "System32 only";
    EXPECT_EQ(20u + AfxDllSearchSystem32, RunProbe(probe, "auto", nullptr)) << "what the framework's start does";
    // SetDllDirectoryA("") leaves the program's own folder in the search: it only protects
    // against the current folder.
    EXPECT_EQ(10u + AfxDllSearchNoCurrentDir, RunProbe(probe, "nocwd", nullptr));
}

TEST(DllSearch, PlantedInTheCurrentFolder)
{
    const std::string dir = tarnwick::test::ThisFolder();
    const std::string probe = dir + "\\fw_dllsearch_probe.exe";
    // A copy of the probe in a folder of its own, and the DLL in another folder that
    // becomes the current one.
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string base = std::string(temp) + "fw_dllsearch_" + std::to_string(GetCurrentProcessId());
    const std::string progDir = base + "_prog", cwdDir = base + "_cwd";
    ASSERT_TRUE(CreateDirectoryA(progDir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(cwdDir.c_str(), nullptr));
    const std::string probeCopy = progDir + "\\fw_dllsearch_probe.exe";
    const std::string dllCopy = cwdDir + "\\tw_planted.dll";
    ASSERT_TRUE(CopyFileA(probe.c_str(), probeCopy.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA((dir + "\\tw_planted.dll").c_str(), dllCopy.c_str(), FALSE));

    EXPECT_EQ(10u + AfxDllSearchUnchanged, RunProbe(probeCopy, "none", cwdDir.c_str())) << "found in the current folder";
    // Wine 8 keeps the current folder in the search after SetDllDirectoryA(""); Windows
    // leaves it out. The fallback is only for systems without SetDefaultDllDirectories.
    const DWORD expectedNoCwd = tarnwick::test::RunningUnderWine() ? 10u : 20u;
    EXPECT_EQ(expectedNoCwd + AfxDllSearchNoCurrentDir, RunProbe(probeCopy, "nocwd", cwdDir.c_str()));
    EXPECT_EQ(20u + AfxDllSearchSystem32, RunProbe(probeCopy, "auto", cwdDir.c_str()));

    DeleteFileA(probeCopy.c_str());
    DeleteFileA(dllCopy.c_str());
    RemoveDirectoryA(progDir.c_str());
    RemoveDirectoryA(cwdDir.c_str());
}

TEST(DllSearch, ThisProgramWasRestrictedBeforeItsTests)
{
    // Linking the application object brings the restriction in ahead of static constructors.
    EXPECT_FALSE(g_loadedDuringStaticInit);
    EXPECT_EQ(nullptr, LoadLibraryA("tw_planted.dll"));
    // A full path is no search and still loads.
    HMODULE byPath = LoadLibraryA((tarnwick::test::ThisFolder() + "\\tw_planted.dll").c_str());
    EXPECT_NE(nullptr, byPath);
    if (byPath != nullptr)
        FreeLibrary(byPath);
}

namespace {
int g_defaultCalls, g_directoryCalls;
DWORD g_defaultFlags;
const char* g_directory;
BOOL WINAPI RefuseDefault(DWORD flags)
{
    ++g_defaultCalls;
    g_defaultFlags = flags;
    return FALSE;
}
BOOL WINAPI AcceptDirectory(const char* dir)
{
    ++g_directoryCalls;
    g_directory = dir;
    return TRUE;
}
}  // namespace

TEST(DllSearch, FallsBackWhenTheNewerCallIsMissingOrRefused)
{
    EXPECT_EQ(AfxDllSearchUnchanged, AfxApplyDllSearchRestriction(nullptr, nullptr));

    g_defaultCalls = g_directoryCalls = 0;
    EXPECT_EQ(AfxDllSearchNoCurrentDir, AfxApplyDllSearchRestriction(&RefuseDefault, &AcceptDirectory));
    EXPECT_EQ(1, g_defaultCalls);
    EXPECT_EQ(0x00000800u, g_defaultFlags);   // LOAD_LIBRARY_SEARCH_SYSTEM32
    EXPECT_EQ(1, g_directoryCalls);
    ASSERT_NE(nullptr, g_directory);
    EXPECT_STREQ("", g_directory);

    EXPECT_EQ(AfxDllSearchUnchanged, AfxApplyDllSearchRestriction(&RefuseDefault, nullptr));
}
