// GetModuleDirectory under code page 932 (the bench runs it with LANG=ja_JP.UTF-8): an
// executable in a folder whose last character has the trail byte 0x5C keeps that folder whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "process_helpers_detail.h"
#include "sup_test_support.h"
#include "support.h"
#include "unique.h"

namespace {

std::string To932(const std::wstring& wide)
{
    char bytes[MAX_PATH * 2] = {};
    const int n = WideCharToMultiByte(932, 0, wide.c_str(), -1, bytes, sizeof(bytes), nullptr, nullptr);
    return n > 0 ? std::string(bytes, n - 1) : std::string();
}

std::wstring ToWide(const std::string& ansi)
{
    wchar_t wide[MAX_PATH * 2] = {};
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, MAX_PATH * 2);
    return wide;
}

TEST(GetModuleDirectoryDbcs, BenchRunsCodePage932)
{
    if (const std::string why = tarnwick::test::WithoutCodePage(932); !why.empty())
        GTEST_SKIP() << why;
}

TEST(GetModuleDirectoryDbcs, TrailByteBackslashStaysInTheFolderName)
{
    if (const std::string why = tarnwick::test::WithoutCodePage(932); !why.empty())
        GTEST_SKIP() << why;
    const std::string scratch = tarnwick::test::ScratchFolder("dbcs");   // ASCII
    const std::string report = scratch + "\\report.txt";
    // ソ is 83 5C and 表 is 95 5C in code page 932.
    for (const wchar_t* last : {L"\x30BD", L"\x8868", L"a\x30BD\x8868"}) {
        const std::wstring folderW = ToWide(scratch) + L"\\" + last;
        // The program's own name ends in 83 5C too, after the last real backslash.
        const std::wstring exeW = folderW + L"\\\x30BD.exe";
        ASSERT_TRUE(CreateDirectoryW(folderW.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(ToWide(tarnwick::test::Helper("sup_probe.exe")).c_str(), exeW.c_str(), FALSE));

        const std::string expected = To932(folderW);
        ASSERT_EQ(expected.back(), '\x5C');
        const std::string exe = To932(exeW);
        ASSERT_EQ(exe.rfind('\x5C'), exe.size() - 5);   // a byte-wise scan would cut inside ソ
        EXPECT_EQ(tarnwick::test::RunChild(exe, "probe dir \"" + report + "\""), 0u);
        const std::string line = tarnwick::test::ReadWholeFile(report);
        EXPECT_EQ(tarnwick::test::Field(line, "acp"), "932") << line;
        EXPECT_EQ(tarnwick::test::Field(line, "text"), tarnwick::test::Hex(expected)) << line;
        EXPECT_EQ(tarnwick::test::Field(line, "len"), std::to_string(expected.size()));
        EXPECT_EQ(tarnwick::test::Field(line, "guards"), "1");
        EXPECT_EQ(tarnwick::test::Field(line, "terminated"), "1");

        // A buffer that ends just after the folder's last character cuts the path: no
        // folder at all, rather than one taken from the cut text.
        const std::string size = std::to_string(expected.size() + 1);
        EXPECT_EQ(tarnwick::test::RunChild(exe, "probe dir \"" + report + "\" " + size), 0u);
        const std::string cut = tarnwick::test::ReadWholeFile(report);
        EXPECT_EQ(tarnwick::test::Field(cut, "len"), "0") << cut;
        EXPECT_EQ(tarnwick::test::Field(cut, "text"), "") << cut;
        EXPECT_EQ(tarnwick::test::Field(cut, "guards"), "1");

        // A buffer the whole path fills exactly, its NUL in the last byte, is no cut; one
        // byte less is.
        EXPECT_EQ(tarnwick::test::RunChild(exe, "probe dir \"" + report + "\" " + std::to_string(exe.size() + 1)), 0u);
        const std::string exact = tarnwick::test::ReadWholeFile(report);
        EXPECT_EQ(tarnwick::test::Field(exact, "text"), tarnwick::test::Hex(expected)) << exact;
        EXPECT_EQ(tarnwick::test::RunChild(exe, "probe dir \"" + report + "\" " + std::to_string(exe.size())), 0u);
        EXPECT_EQ(tarnwick::test::Field(tarnwick::test::ReadWholeFile(report), "len"), "0");

        DeleteFileW(exeW.c_str());
        RemoveDirectoryW(folderW.c_str());
        DeleteFileA(report.c_str());
    }
    RemoveDirectoryA(scratch.c_str());
}

TEST(GetModuleDirectoryDbcs, ScanUsesTheProcessCodePage)
{
    if (const std::string why = tarnwick::test::WithoutCodePage(932); !why.empty())
        GTEST_SKIP() << why;
    using tarnwick::process::FindLastSeparator;
    auto ansiLead = [](unsigned char b) { return IsDBCSLeadByte(b) != FALSE; };
    EXPECT_EQ(FindLastSeparator("C:\\\x83\x5C", ansiLead), 2u);
    EXPECT_EQ(FindLastSeparator("C:\\\x83\x5C\\probe.exe", ansiLead), 5u);
}

}  // namespace
