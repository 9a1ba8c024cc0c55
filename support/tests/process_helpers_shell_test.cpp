// The shell helpers with a test-only document type whose program is a copy of the
// installer stand-in: it records that it was opened and ends at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "installer_log.h"
#include "sup_test_support.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::UniqueKey;
using tarnwick::test::ReadInstallerLog;

constexpr char kExtension[] = ".tarnwicktest";
constexpr char kProgId[] = "TarnwickTest.Document";
// Stays without a registration in every test, but is removed along with the others in case a key
// for it exists.
constexpr char kUnassociated[] = ".tarnwicknone";

// A null value name writes the key's default value, which is where the shell looks for the ProgID
// and the command. The size counts the terminator: "TarnwickTest.Document" has 21 characters and
// is stored as 22 bytes.
bool SetDefault(const std::string& keyName, const std::string& value)
{
    UniqueKey key;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExA(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
}

// RegDeleteKeyA refuses a key that still has subkeys, so the list runs from the deepest key up to
// the ProgID. Results are ignored because it also runs when nothing is registered.
void RemoveAssociation()
{
    const std::string base = kProgId;
    for (const std::string& k : {base + "\\shell\\open\\command", base + "\\shell\\open", base + "\\shell", base,
                                 std::string(kExtension), std::string(kUnassociated)})
        RegDeleteKeyA(HKEY_CLASSES_ROOT, k.c_str());
}

class ShellHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what an interrupted earlier run may have left before the association is made
        // anew.
        RemoveAssociation();
        folder_ = tarnwick::test::ScratchFolder("shell");
        opener_ = tarnwick::test::UniqueName("opener") + ".exe";
        openerPath_ = folder_ + "\\" + opener_;
        log_ = folder_ + "\\opened.txt";
        document_ = folder_ + "\\doc" + kExtension;
        plain_ = folder_ + "\\doc" + kUnassociated;
        ASSERT_TRUE(CopyFileA(tarnwick::test::Helper("stand_in_installer.exe").c_str(), openerPath_.c_str(), FALSE));
        ASSERT_TRUE(SetDefault(kExtension, kProgId));
        // The shell puts the document's path in place of %1. Both parts are quoted so that blanks
        // in either path do not split them.
        ASSERT_TRUE(SetDefault(std::string(kProgId) + "\\shell\\open\\command", "\"" + openerPath_ + "\" \"%1\""));
        // The files are opened with share mode 0, so the handle must not outlive this statement:
        // while it was open, no other program could open the document.
        for (const std::string& f : {document_, plain_})
            tarnwick::UniqueFile(CreateFileA(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        // Started programs inherit the environment, which is how the opener learns where to write
        // its record.
        SetEnvironmentVariableA("TARNWICK_INSTALLER_LOG", log_.c_str());
    }

    void TearDown() override
    {
        SetEnvironmentVariableA("TARNWICK_INSTALLER_LOG", nullptr);
        // Nothing of ours may be left running.
        for (int i = 0; i < 3000 && tarnwick::test::FindProcess(opener_) != 0; ++i)
            Sleep(10);
        EXPECT_EQ(tarnwick::test::FindProcess(opener_), 0u);
        RemoveAssociation();
        for (const std::string& f : {document_, plain_, log_, openerPath_})
            DeleteFileA(f.c_str());
        RemoveDirectoryA(folder_.c_str());
    }

    std::string folder_, opener_, openerPath_, log_, document_, plain_;
};

TEST_F(ShellHelpers, FindsTheProgramOfAnAssociatedDocument)
{
    EXPECT_EQ(HasAssociatedExecutable(document_.c_str(), nullptr), 1);
    EXPECT_EQ(HasAssociatedExecutable(document_.c_str(), folder_.c_str()), 1);
    // A bare file name is found through the folder argument.
    EXPECT_EQ(HasAssociatedExecutable(("doc" + std::string(kExtension)).c_str(), folder_.c_str()), 1);
    EXPECT_TRUE(ReadInstallerLog(log_).empty());   // finding starts nothing
}

TEST_F(ShellHelpers, NoProgramForOtherDocuments)
{
    EXPECT_EQ(HasAssociatedExecutable(plain_.c_str(), nullptr), 0);
    // The extension is registered here but the file does not exist: an association alone is not
    // enough.
    EXPECT_EQ(HasAssociatedExecutable((folder_ + "\\missing" + kExtension).c_str(), nullptr), 0);
    EXPECT_EQ(HasAssociatedExecutable(nullptr, nullptr), 0);

    // The same document had a program until now, so the changed answer comes from the registry
    // keys alone.
    RemoveAssociation();
    EXPECT_EQ(HasAssociatedExecutable(document_.c_str(), nullptr), 0);
}

TEST_F(ShellHelpers, OpensTheDocumentWithItsProgram)
{
    ASSERT_EQ(ShellOpenFile(document_.c_str()), 1);
    // ShellOpenFile may return before the program has written its record, hence the polling.
    for (int i = 0; i < 3000 && ReadInstallerLog(log_).empty(); ++i)
        Sleep(10);
    const std::vector<tarnwick::test::InstallerRun> runs = ReadInstallerLog(log_);
    ASSERT_EQ(runs.size(), 1u);
    // The command line must hold both the document, put in for %1, and this test's own copy of the
    // program.
    EXPECT_NE(runs[0].cmdline.find(document_), std::string::npos) << runs[0].cmdline;
    EXPECT_NE(runs[0].cmdline.find(opener_), std::string::npos) << runs[0].cmdline;
}

TEST_F(ShellHelpers, RefusesWhatItCannotOpen)
{
    EXPECT_EQ(ShellOpenFile((folder_ + "\\missing" + kExtension).c_str()), 0);
    EXPECT_EQ(ShellOpenFile(nullptr), 0);
    EXPECT_TRUE(ReadInstallerLog(log_).empty());
}

}  // namespace
