// The setup medium of a release, as a user gets it: the image extracted and given to Wine as a
// CD-ROM drive (TARNWICK_MEDIUM_DRIVE, "M:"), the launcher started from the drive's root with
// the root as its folder, as AutoPlay starts it. The image holds the stand-in installer, which
// removes a registered version or installs 1.30 like the real one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_e2e.h"

namespace tarnwick::test {
namespace {

struct MediumCase {
    const char* name;
    DWORD registered;   // 0: not registered
    std::vector<ExpectedBox> boxes;
    std::vector<std::string> actions;
};

const MediumCase kMediumCases[] = {
    {"fresh_install", 0, {}, {"installed"}},
    {"upgrade_from_1_20", 0x00011400, {{Message::Old, 1, 20}}, {"removed", "installed"}},
    {"already_current", 0x00011E00, {{Message::Current, 1, 30}}, {}},
};

std::string MediumDrive()
{
    char drive[8] = {};
    DWORD n = GetEnvironmentVariableA("TARNWICK_MEDIUM_DRIVE", drive, sizeof(drive));
    return n > 0 && n < sizeof(drive) ? std::string(drive) : std::string();
}

class ReleaseMedium : public ::testing::TestWithParam<MediumCase> {
protected:
    void SetUp() override
    {
        drive_ = MediumDrive();
        ASSERT_EQ(drive_.size(), 2u) << "set TARNWICK_MEDIUM_DRIVE to the medium's drive, like M:";
        ASSERT_EQ(GetDriveTypeA((drive_ + "\\").c_str()), static_cast<UINT>(DRIVE_CDROM)) << drive_;
        ASSERT_NE(GetFileAttributesA((drive_ + "\\TarnwickSetup.exe").c_str()), INVALID_FILE_ATTRIBUTES);
        ASSERT_FALSE(MutexHeld()) << "a launcher is still running";
        RemoveService();
    }
    void TearDown() override { RemoveService(); }

    std::string drive_;
};

TEST_P(ReleaseMedium, FromTheDriveRoot)
{
    const MediumCase& c = GetParam();
    CaseFolder folder(c.name);   // the medium is read-only: the installer logs here
    if (c.registered) {
        ASSERT_TRUE(RegisterService(true, c.registered));
    }
    ScopedEnv log("TARNWICK_INSTALLER_LOG", folder.log().c_str());
    ScopedEnv mode("TARNWICK_INSTALLER_MODE", "installer");

    const std::string installerFolder = drive_ + "\\Tarnwick";
    Outcome outcome = RunLauncher(drive_ + "\\TarnwickSetup.exe", "", folder.log(), drive_ + "\\");
    // Each installer run: "M:\Tarnwick\SETUP.EXE", quoted, in M:\Tarnwick.
    ExpectOutcome(outcome, kEnglish, c.boxes, c.actions, installerFolder);

    ServiceState state = ReadService();
    EXPECT_TRUE(state.present);
    EXPECT_EQ(state.version, 0x00011E00u);
    if (!c.actions.empty()) {
        EXPECT_EQ(state.installPath, installerFolder);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseMedium, ::testing::ValuesIn(kMediumCases),
                         [](const ::testing::TestParamInfo<MediumCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
