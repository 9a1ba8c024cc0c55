// Real detection in processes to which Wine reports a chosen Windows version: a probe copied
// to a unique name gets HKCU\Software\Wine\AppDefaults\<name>\Version, runs, and reports both
// the flag bit it detected and what GetVersionExA told it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "sup_test_support.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;

constexpr char kAppDefaults[] = "Software\\Wine\\AppDefaults";

struct VersionCase {
    const char* wineVersion;
    bool compatManifest;
    DWORD major, minor, platform;
    DWORD product;   // what this Wine reports (0 on the 9x platform)
    DWORD expected;
};

// What Wine 8 reports for each setting, and the bit that report must give.
const VersionCase kCases[] = {
    {"nt40", false, 4, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWinNT4},
    {"win2k", false, 5, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWin2000},
    {"winxp", false, 5, 1, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWinXP},
    {"win2003", false, 5, 2, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, OsTypeWinServer2003},
    {"vista", false, 6, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWinVista},
    {"win2008", false, 6, 0, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, OsTypeWinServer2008},
    // Wine swaps these two: "win7" reports 6.1 server, "win2008r2" 6.1 workstation.
    {"win7", false, 6, 1, VER_PLATFORM_WIN32_NT, VER_NT_SERVER, OsTypeWinServer2008},
    {"win2008r2", false, 6, 1, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWin7},
    {"win8", false, 6, 2, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWin8},
    // Without a compatibility manifest 8.1 and 10 say 6.2, as on Windows.
    {"win81", false, 6, 2, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWin8},
    {"win10", false, 6, 2, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWin8},
    {"win81", true, 6, 3, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWinNTOther},
    {"win10", true, 10, 0, VER_PLATFORM_WIN32_NT, VER_NT_WORKSTATION, OsTypeWinNTOther},
    {"win95", false, 4, 0, VER_PLATFORM_WIN32_WINDOWS, 0, OsTypeWin95},
    // Wine's 98 is build 0x040A08AE, the Second Edition threshold.
    {"win98", false, 4, 10, VER_PLATFORM_WIN32_WINDOWS, 0, OsTypeWin98SE},
    {"winme", false, 4, 90, VER_PLATFORM_WIN32_WINDOWS, 0, OsTypeWinMe},
};

struct ProbeRun {
    std::string exeName, exePath, report;
    tarnwick::test::ChildProcess process;
};

TEST(OsInfoUnderWine, EachEmulatedVersionGetsItsBit)
{
    if (const std::string why = tarnwick::test::WithoutOtherVersions(); !why.empty())
        GTEST_SKIP() << why;
    const std::string folder = tarnwick::test::ScratchFolder("os");
    std::vector<ProbeRun> runs(sizeof(kCases) / sizeof(kCases[0]));

    // Start every probe first, then collect: they run side by side.
    for (size_t i = 0; i < runs.size(); ++i) {
        const VersionCase& c = kCases[i];
        ProbeRun& r = runs[i];
        r.exeName = tarnwick::test::UniqueName(c.wineVersion) + ".exe";
        r.exePath = folder + "\\" + r.exeName;
        r.report = r.exePath + ".txt";
        const std::string probe = tarnwick::test::Helper(c.compatManifest ? "sup_probe_compat.exe" : "sup_probe.exe");
        ASSERT_TRUE(CopyFileA(probe.c_str(), r.exePath.c_str(), FALSE)) << probe;

        UniqueKey key;
        const std::string keyName = std::string(kAppDefaults) + "\\" + r.exeName;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key.get(), "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.wineVersion),
                                 static_cast<DWORD>(strlen(c.wineVersion) + 1)),
                  ERROR_SUCCESS);
        ASSERT_TRUE(r.process.Start(r.exePath, "\"" + r.exePath + "\" os \"" + r.report + "\"")) << r.exePath;
    }

    for (size_t i = 0; i < runs.size(); ++i) {
        const VersionCase& c = kCases[i];
        ProbeRun& r = runs[i];
        SCOPED_TRACE(testing::Message() << c.wineVersion << (c.compatManifest ? " (manifest)" : ""));
        ASSERT_TRUE(r.process.Wait(30000));
        const DWORD code = r.process.exitCode();
        EXPECT_EQ(code, 0u);
        const std::string line = tarnwick::test::ReadWholeFile(r.report);
        ASSERT_FALSE(line.empty());

        // What the platform said in that process.
        EXPECT_EQ(tarnwick::test::Field(line, "raw_major"), std::to_string(c.major));
        EXPECT_EQ(tarnwick::test::Field(line, "raw_minor"), std::to_string(c.minor));
        EXPECT_EQ(tarnwick::test::Field(line, "raw_platform"), std::to_string(c.platform));
        if (c.platform == VER_PLATFORM_WIN32_NT) {
            EXPECT_EQ(tarnwick::test::Field(line, "raw_product"), std::to_string(c.product));
        }

        // What the library made of it.
        EXPECT_EQ(std::stoul(tarnwick::test::Field(line, "flag"), nullptr, 16), c.expected) << line;
        EXPECT_EQ(tarnwick::test::Field(line, "major"), tarnwick::test::Field(line, "raw_major"));
        EXPECT_EQ(tarnwick::test::Field(line, "platform"), tarnwick::test::Field(line, "raw_platform"));
        const unsigned long rawBuild = std::stoul(tarnwick::test::Field(line, "raw_build"));
        const unsigned long build = std::stoul(tarnwick::test::Field(line, "build"));
        EXPECT_EQ(build, c.platform == VER_PLATFORM_WIN32_WINDOWS ? (rawBuild & 0xFFFF) : rawBuild);
        if (c.platform == VER_PLATFORM_WIN32_WINDOWS) {
            EXPECT_EQ(tarnwick::test::Field(line, "sp"), "0");
        }
    }

    for (ProbeRun& r : runs) {
        RegDeleteKeyA(HKEY_CURRENT_USER, (std::string(kAppDefaults) + "\\" + r.exeName).c_str());
        DeleteFileA(r.exePath.c_str());
        DeleteFileA(r.report.c_str());
    }
    RemoveDirectoryA(folder.c_str());
}

}  // namespace
