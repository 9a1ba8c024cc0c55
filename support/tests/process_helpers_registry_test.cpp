// The service registration queries against the real HKLM Parameters key: present, missing,
// values of every length and type, and buffers of every size.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "process_helpers_detail.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueKey;
using tarnwick::process::kServiceParametersKey;

constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TarnwickService";

void RemoveRegistration()
{
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServiceParametersKey);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kServiceKey);
}

class ServiceRegistry : public ::testing::Test {
protected:
    void SetUp() override { RemoveRegistration(); }
    void TearDown() override { RemoveRegistration(); }

    static UniqueKey CreateParameters()
    {
        UniqueKey key;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    static void Set(const char* name, DWORD type, const void* data, DWORD size)
    {
        UniqueKey key = CreateParameters();
        ASSERT_EQ(RegSetValueExA(key.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
};

TEST_F(ServiceRegistry, MissingKey)
{
    EXPECT_EQ(IsServiceRegistered(), 0);
    EXPECT_EQ(GetServiceVersion(), 0u);

    BYTE buffer[16];
    std::memset(buffer, 0xEE, sizeof(buffer));
    DWORD size = sizeof(buffer);
    EXPECT_EQ(GetServiceInstallPath(buffer, &size), 0);
    EXPECT_EQ(size, sizeof(buffer));   // left untouched
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(GetServiceInstallPath(nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(buffer));
}

TEST_F(ServiceRegistry, KeyWithoutValues)
{
    CreateParameters();
    EXPECT_EQ(IsServiceRegistered(), 1);
    EXPECT_EQ(GetServiceVersion(), 0u);
    BYTE buffer[16] = {};
    DWORD size = sizeof(buffer);
    EXPECT_EQ(GetServiceInstallPath(buffer, &size), 0);
    EXPECT_EQ(size, sizeof(buffer));
    EXPECT_EQ(GetServiceInstallPath(nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(buffer));
}

TEST_F(ServiceRegistry, ServiceKeyWithoutParametersIsNotRegistered)
{
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(IsServiceRegistered(), 0);
}

struct VersionCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> data;
    DWORD expected;
};

TEST_F(ServiceRegistry, VersionWordOfAnyTypeUpToFourBytes)
{
    const VersionCase cases[] = {
        {"dword 1.30.0", REG_DWORD, {0x00, 0x1E, 0x01, 0x00}, 0x00011E00},
        {"dword 1.20.5", REG_DWORD, {0x05, 0x14, 0x01, 0x00}, 0x00011405},
        {"dword all ones", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
        {"binary of four", REG_BINARY, {0x00, 0x1E, 0x01, 0x00}, 0x00011E00},
        {"binary of two fills the low bytes", REG_BINARY, {0x00, 0x1E}, 0x00001E00},
        {"binary of one", REG_BINARY, {0x7F}, 0x0000007F},
        {"binary of none", REG_BINARY, {}, 0},
        {"big-endian dword taken as stored", REG_DWORD_BIG_ENDIAN, {0x00, 0x01, 0x1E, 0x00}, 0x001E0100},
        {"binary of five is too long", REG_BINARY, {1, 2, 3, 4, 5}, 0},
        {"qword is too long", REG_QWORD, {0x00, 0x1E, 0x01, 0x00, 0, 0, 0, 0}, 0},
        {"text is too long", REG_SZ, {'1', '.', '3', '0', 0}, 0},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Set("Version", c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        EXPECT_EQ(IsServiceRegistered(), 1);
        EXPECT_EQ(GetServiceVersion(), c.expected);
    }
}

// GetServiceInstallPath into a buffer of each capacity with a guard area behind it: the
// result, the size it reports, the whole text when it succeeds, and no partial text nor a
// byte beyond the buffer when it does not.
struct InstallPathCase {
    DWORD capacity;
    int result;
    DWORD sizeAfter;
};

void ExpectInstallPathReads(const std::vector<InstallPathCase>& cases, const char* text)
{
    for (const InstallPathCase& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::vector<BYTE> area(c.capacity + 16, 0xEE);
        DWORD size = c.capacity;
        EXPECT_EQ(GetServiceInstallPath(area.data(), &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        if (c.result == 1)
            EXPECT_STREQ(reinterpret_cast<const char*>(area.data()), text);
        else
            EXPECT_EQ(area[0], 0);   // no partial text is left behind
        for (DWORD i = c.capacity; i < area.size(); ++i)
            ASSERT_EQ(area[i], 0xEE) << "written beyond the buffer at " << i;
    }
}

TEST_F(ServiceRegistry, InstallPathInBuffersOfEverySize)
{
    const char path[] = "C:\\Program Files\\Tarnwick";   // 26 bytes with its terminator
    Set("InstallPath", REG_SZ, path, sizeof(path));

    ASSERT_NO_FATAL_FAILURE(ExpectInstallPathReads(
        {{260, 1, 26}, {27, 1, 26}, {26, 1, 26}, {25, 0, 26}, {10, 0, 26}, {1, 0, 26}}, path));

    // No room at all, or no buffer: only the size needed comes back.
    BYTE untouched = 0xEE;
    DWORD size = 0;
    EXPECT_EQ(GetServiceInstallPath(&untouched, &size), 0);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(untouched, 0xEE);
    size = 100;
    EXPECT_EQ(GetServiceInstallPath(nullptr, &size), 0);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(GetServiceInstallPath(&untouched, nullptr), 0);
}

TEST_F(ServiceRegistry, InstallPathStoredWithoutTerminator)
{
    const char bytes[] = {'D', ':', '\\', 'T'};   // four bytes, no NUL
    Set("InstallPath", REG_BINARY, bytes, sizeof(bytes));

    // A buffer of exactly the stored bytes has no room for the terminator: the size needed is one more.
    ASSERT_NO_FATAL_FAILURE(ExpectInstallPathReads({{16, 1, 5}, {5, 1, 5}, {4, 0, 5}, {3, 0, 5}}, "D:\\T"));
    DWORD size = 0;
    EXPECT_EQ(GetServiceInstallPath(nullptr, &size), 0);
    EXPECT_EQ(size, 5u);
}

TEST_F(ServiceRegistry, EmptyInstallPath)
{
    Set("InstallPath", REG_BINARY, "", 0);
    BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD size = sizeof(buffer);
    EXPECT_EQ(GetServiceInstallPath(buffer, &size), 1);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 0xEE);
    size = 0;
    EXPECT_EQ(GetServiceInstallPath(buffer, &size), 0);
    EXPECT_EQ(size, 1u);
}

TEST_F(ServiceRegistry, InstallPathBytesPassThroughUnchanged)
{
    // Code page 932 bytes with a 0x5C trail byte, and a text that is not a path at all.
    const char bytes[] = "E:\\\x83\x5C\\x";
    Set("InstallPath", REG_BINARY, bytes, sizeof(bytes));
    char buffer[32] = {};
    DWORD size = sizeof(buffer);
    EXPECT_EQ(GetServiceInstallPath(reinterpret_cast<BYTE*>(buffer), &size), 1);
    EXPECT_EQ(size, sizeof(bytes));
    EXPECT_EQ(std::memcmp(buffer, bytes, sizeof(bytes)), 0);
}

TEST_F(ServiceRegistry, ReadsWhatTheInstallerStandInWrites)
{
    const DWORD version = 0x00011E00;
    Set("Version", REG_DWORD, &version, sizeof(version));
    const char path[] = "C:\\Tarnwick";
    Set("InstallPath", REG_SZ, path, sizeof(path));
    EXPECT_EQ(IsServiceRegistered(), 1);
    EXPECT_EQ(GetServiceVersion(), 0x00011E00u);
    EXPECT_EQ((GetServiceVersion() >> 16) & 0xFF, 1u);
    EXPECT_EQ((GetServiceVersion() >> 8) & 0xFF, 30u);

    RemoveRegistration();
    EXPECT_EQ(IsServiceRegistered(), 0);
    EXPECT_EQ(GetServiceVersion(), 0u);
}

// Replaces the key's access list; "D:(A;;KR;;;WD)" lets everybody read and nobody write.
bool SetKeyAccess(const char* sddl)
{
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersKey, 0, WRITE_DAC, key.put()) != ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    tarnwick::UniqueLocal owned(descriptor);
    return RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
}

TEST_F(ServiceRegistry, ReadAccessIsEnough)
{
    const DWORD version = 0x00011E00;
    Set("Version", REG_DWORD, &version, sizeof(version));
    const char path[] = "C:\\Tarnwick";
    Set("InstallPath", REG_SZ, path, sizeof(path));
    ASSERT_TRUE(SetKeyAccess("D:(A;;KR;;;WD)"));

    UniqueKey writable;
    const LONG writeOpen = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersKey, 0, KEY_WRITE, writable.put());
    writable.reset();
    EXPECT_EQ(IsServiceRegistered(), 1);
    EXPECT_EQ(GetServiceVersion(), 0x00011E00u);
    char buffer[32] = {};
    DWORD size = sizeof(buffer);
    EXPECT_EQ(GetServiceInstallPath(reinterpret_cast<BYTE*>(buffer), &size), 1);
    EXPECT_STREQ(buffer, path);

    ASSERT_TRUE(SetKeyAccess("D:(A;;KA;;;WD)"));   // so that it can be deleted again
    // Wine enforces key access lists: a writer was kept out, so the reads above used read access only.
    EXPECT_EQ(writeOpen, ERROR_ACCESS_DENIED);
}

}  // namespace
