// Process, instance and path helpers: the pure text pieces by table, then real files,
// mutexes across processes, the module folder, and programs started by RunProcess.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "installer_log.h"
#include "process_helpers_detail.h"
#include "sup_test_support.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::UniqueHandle;
using tarnwick::process::FindLastSeparator;
using tarnwick::kNotFound;
using tarnwick::process::SizeWithTerminator;
using tarnwick::process::AbsoluteModulePath;
using tarnwick::process::ExactModuleFolder;
using tarnwick::test::InstallerRun;
using tarnwick::test::ReadInstallerLog;

// ---------------------------------------------------------------------------------------
// Pure pieces
// ---------------------------------------------------------------------------------------

std::string BuildRunCommandLine(const char* program, const char* arguments)
{
    // The first call passes no buffer and size 0, so it only measures: the result is the length
    // without the NUL. For a.exe with null arguments that is 7, five bytes of name and two quotes.
    const size_t length = tarnwick::process::BuildRunCommandLine(program, arguments, nullptr, 0);
    // One byte more than the measured length, filled with 0x7F so that a byte the function has not
    // written can be told from its output. The filler must not be zero, or the NUL check below
    // would prove nothing.
    std::string line(length + 1, '\x7f');
    EXPECT_EQ(tarnwick::process::BuildRunCommandLine(program, arguments, &line[0], length), length)
        << "a buffer without room for the NUL is left alone";
    // Only the first byte is looked at: a cut text would have put its opening quote here.
    EXPECT_EQ(line[0], '\x7f');
    // Now the capacity counts the NUL. The result is the same length as in both earlier calls, so
    // a caller can measure, allocate length + 1 and call again.
    EXPECT_EQ(tarnwick::process::BuildRunCommandLine(program, arguments, &line[0], line.size()), length);
    EXPECT_EQ(line[length], '\0');
    // Drops the NUL from the string's own length. With it the line would never equal an expected
    // literal, as std::string compares sizes too.
    line.resize(length);
    return line;
}

// Null and empty arguments are different inputs here: null ends the line at the closing quote,
// while an empty text still adds the separating blank.
struct CommandLineCase {
    const char* program;
    const char* arguments;
    const char* expected;
};

// The expected text is a quote, the program, a quote, then one blank and the arguments as given.
// E:\Setup\SETUP.EXE has 18 bytes, so the first three rows come to 18 + 2 = 20, 20 + 1 = 21 and 21
// + 2 = 23.
const CommandLineCase kCommandLines[] = {
    {"E:\\Setup\\SETUP.EXE", nullptr, "\"E:\\Setup\\SETUP.EXE\""},          // 20 bytes
    {"E:\\Setup\\SETUP.EXE", "", "\"E:\\Setup\\SETUP.EXE\" "},              // 21 bytes
    {"E:\\Setup\\SETUP.EXE", "/s", "\"E:\\Setup\\SETUP.EXE\" /s"},          // 23 bytes
    {"C:\\Program Files\\a b.exe", "  x  ", "\"C:\\Program Files\\a b.exe\"   x  "},
    {"a.exe", "\"q\" \\\"", "\"a.exe\" \"q\" \\\""},                        // nothing escaped
    {"", nullptr, "\"\""},
    {"", "", "\"\" "},
};

TEST(RunCommandLine, QuotedPathThenBlankAndArguments)
{
    for (const CommandLineCase& c : kCommandLines)
        EXPECT_EQ(BuildRunCommandLine(c.program, c.arguments), c.expected) << c.program;
    EXPECT_EQ(BuildRunCommandLine("E:\\Setup\\SETUP.EXE", nullptr).size(), 20u);
    EXPECT_EQ(BuildRunCommandLine("E:\\Setup\\SETUP.EXE", "").size(), 21u);
    EXPECT_EQ(BuildRunCommandLine("E:\\Setup\\SETUP.EXE", "/s").size(), 23u);
}

// Lead bytes of code page 932.
bool Is932LeadByte(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
// Plays a single-byte code page: with no lead bytes the scan takes every 5C for a separator,
// including one that is the second half of a double-byte character.
bool NoLeadBytes(unsigned char) { return false; }

// Both results are byte offsets from the start of the text, or kNotFound. They differ where a 5C
// trail byte comes after the last real backslash.
struct SeparatorCase {
    const char* name;
    const char* text;
    size_t with932;
    size_t singleByte;
};

// In "so at the end" the bytes are C, :, 5C, 83, 5C at offsets 0 to 4. Under 932 the 83 takes the
// 5C after it, which leaves offset 2; byte by byte the answer is 4. A lead byte with nothing after
// it must not carry the scan past the terminator, which is what the lone lead byte row is for.
const SeparatorCase kSeparators[] = {
    {"folder", "C:\\Setup\\launcher.exe", 8, 8},
    {"root", "D:\\launcher.exe", 2, 2},
    {"none", "launcher.exe", kNotFound, kNotFound},
    {"empty", "", kNotFound, kNotFound},
    {"only", "\\", 0, 0},
    {"trailing", "C:\\Setup\\", 8, 8},
    {"so at the end", "C:\\\x83\x5C", 2, 4},                     // ソ = 83 5C
    {"so then file", "C:\\\x83\x5C\\a.exe", 5, 5},
    {"hyo twice", "C:\\\x95\x5C\x95\x5C", 2, 6},                 // 表表
    {"lone lead byte at the end", "C:\\a\x83", 2, 2},
    {"lead byte before a backslash", "C:\\\x83\\\\x", 5, 5},  // 83 5C is one character, then a real one
    {"single-byte katakana is no lead", "C:\\\xB1\\x", 4, 4},
};

// The same text goes through both predicates, so a row shows whether the code page alone changes
// the answer. Rows with equal offsets guard against skipping too much.
TEST(FindLastSeparator, StepsOverDoubleByteCharacters)
{
    for (const SeparatorCase& c : kSeparators) {
        EXPECT_EQ(FindLastSeparator(c.text, &Is932LeadByte), c.with932) << c.name;
        EXPECT_EQ(FindLastSeparator(c.text, &NoLeadBytes), c.singleByte) << c.name;
    }
}

// The module folder from the executable's wide path. In code page 932 あ is 82 A0, ソ is
// 83 5C, ＼ (U+FF3C) is 81 5F and ¥ (U+00A5) has only the best-fit 5C; in 1252 the
// full-width forms have only the best-fit \ and ., and あ has none.
struct ModuleFolderCase {
    // Shown when a row fails; the paths themselves would be hard to tell apart in the output.
    const char* name;
    const wchar_t* path;
    // The code page the wide path is converted to. It also picks the lead byte predicate in the
    // test, so a new double-byte code page needs a predicate of its own there.
    UINT codePage;
    // The capacity handed to the function, terminator included. It may not exceed 260, because the
    // test's buffer has 261 bytes and the byte at this index is its guard.
    int size;
    const char* folder;   // "": none
};

// The size rows turn on the NUL: C:\d\aあ is six single bytes and one double, 8 in all, so size 9
// gives C:\d while 8 and 7 give nothing, although C:\d alone would fit in either. A drive root
// loses its backslash and becomes D:, and a path with no backslash comes back whole.
const ModuleFolderCase kModuleFolders[] = {
    {"folder", L"C:\\Setup\\launcher.exe", 1252, 260, "C:\\Setup"},
    {"spaces", L"C:\\My Setup Disk\\Tarnwick Setup.exe", 1252, 260, "C:\\My Setup Disk"},
    {"drive root", L"D:\\launcher.exe", 1252, 260, "D:"},
    {"no backslash", L"launcher.exe", 1252, 260, "launcher.exe"},
    {"trail byte 5c in folder and name", L"C:\\\x30BD\\\x30BD.exe", 932, 260, "C:\\\x83\x5C"},
    // C:\d\aあ is 8 bytes, C:\d\あa too: the buffer's end before, inside or after あ.
    {"exact length size - 1, dbcs last", L"C:\\d\\a\x3042", 932, 9, "C:\\d"},
    {"exact length size, cut inside dbcs", L"C:\\d\\a\x3042", 932, 8, ""},
    {"exact length size + 1, cut before dbcs", L"C:\\d\\a\x3042", 932, 7, ""},
    {"exact length size - 1, dbcs before last", L"C:\\d\\\x3042" L"a", 932, 9, "C:\\d"},
    {"exact length size, cut after dbcs", L"C:\\d\\\x3042" L"a", 932, 8, ""},
    {"exact length size + 1, cut inside dbcs", L"C:\\d\\\x3042" L"a", 932, 7, ""},
    {"one-byte buffer", L"C:\\d\\a", 1252, 1, ""},
    {"best-fit backslash and dots", L"C:\\m\xFF3C\xFF0E\xFF0E\xFF3C" L"evil\\x.exe", 1252, 260, ""},
    {"full-width backslash exact in 932", L"C:\\m\xFF3C" L"e\\x.exe", 932, 260, "C:\\m\x81\x5F" "e"},
    {"best-fit yen", L"C:\\\x88FD\x54C1\xA5" L"2024\\x.exe", 932, 260, ""},
    {"yen exact in 1252", L"C:\\\xA5" L"2024\\x.exe", 1252, 260, "C:\\\xA5" "2024"},
    {"best-fit yen in the file name only", L"C:\\d\\\xA5.exe", 932, 260, ""},
    {"unmappable", L"C:\\\x3042\\x.exe", 1252, 260, ""},
    {"utf-8 carries any character", L"C:\\\x3042\\x.exe", CP_UTF8, 260, "C:\\\xE3\x81\x82"},
    {"utf-8 lone surrogate", L"C:\\\xD800\\x.exe", CP_UTF8, 260, ""},
};

// A character that the code page can only approximate, or not hold at all, must give no folder,
// since the converted text would name a different place. The same holds for a path that does not
// fit.
TEST(ExactModuleFolder, OnlyTheExactWholePathGivesAFolder)
{
    for (const ModuleFolderCase& c : kModuleFolders) {
        // UTF-8 goes with the single-byte predicate: the bytes of its multi-byte characters are
        // all 0x80 or above, so a 5C there is a real backslash.
        const bool dbcs = c.codePage == 932;
        // One byte more than the largest size in the table, so that buffer[c.size] exists in each
        // row and can serve as the guard byte.
        char buffer[261];
        std::memset(buffer, 'x', sizeof(buffer));
        const int n = ExactModuleFolder(c.path, static_cast<int>(wcslen(c.path)), c.codePage,
                                        dbcs ? &Is932LeadByte : &NoLeadBytes, buffer, c.size);
        // Reading the buffer as a C string also checks the terminator: with the x filler still in
        // place of the NUL the text would be too long. A refused path must leave an empty string,
        // not the filler.
        EXPECT_EQ(std::string(buffer), c.folder) << c.name;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.folder))) << c.name;
        EXPECT_EQ(buffer[c.size], 'x') << c.name << ": wrote past the buffer";
    }
    // An empty path gives length 0 and still writes the terminator, so a caller that ignores the
    // result reads an empty text.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ExactModuleFolder(L"", 0, 1252, &NoLeadBytes, buffer, 4), 0);
    EXPECT_EQ(buffer[0], '\0');
}

// A module's path names its folder only as a drive or a UNC path; Wine's UNC\server\share
// form is the UNC path it names. Anything else would be resolved against the current folder
// (or the current drive), or opens a device namespace.
struct AbsolutePathCase {
    const char* name;
    const wchar_t* path;
    const wchar_t* absolute;   // null: refused
};

const AbsolutePathCase kAbsolutePaths[] = {
    {"drive", L"C:\\Setup\\TarnwickSetup.exe", L"C:\\Setup\\TarnwickSetup.exe"},
    {"drive root", L"D:\\TarnwickSetup.exe", L"D:\\TarnwickSetup.exe"},
    {"lower-case drive", L"e:\\s\\x.exe", L"e:\\s\\x.exe"},
    {"unc", L"\\\\server\\share\\Setup\\x.exe", L"\\\\server\\share\\Setup\\x.exe"},
    {"unc share root", L"\\\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
    {"wine's unc form", L"UNC\\localhost\\share\\x.exe", L"\\\\localhost\\share\\x.exe"},
    {"wine's unc form, deeper", L"UNC\\h\\s\\a\\b\\x.exe", L"\\\\h\\s\\a\\b\\x.exe"},
    {"wine's unc form without a share", L"UNC\\host", nullptr},
    {"wine's unc form with an empty server", L"UNC\\\\share\\x.exe", nullptr},
    {"a folder named UNC2", L"UNC2\\h\\s\\x.exe", nullptr},
    {"lower-case unc is a plain relative path", L"unc\\h\\s\\x.exe", nullptr},
    {"relative", L"medium\\TarnwickSetup.exe", nullptr},
    {"bare name", L"TarnwickSetup.exe", nullptr},
    {"dot relative", L".\\TarnwickSetup.exe", nullptr},
    {"dot-dot relative", L"..\\m\\TarnwickSetup.exe", nullptr},
    {"root-relative", L"\\Setup\\TarnwickSetup.exe", nullptr},
    {"drive-relative", L"C:Setup\\TarnwickSetup.exe", nullptr},
    {"drive alone", L"C:", nullptr},
    {"not a drive letter", L"1:\\Setup\\x.exe", nullptr},
    {"local device, drive", L"\\\\.\\C:\\x.exe", nullptr},
    {"nt object path", L"\\??\\C:\\x.exe", nullptr},
    {"unc without a share", L"\\\\server", nullptr},
    {"unc with an empty share", L"\\\\server\\\\x.exe", nullptr},
    {"unc with an empty server", L"\\\\\\share\\x.exe", nullptr},
    {"forward slashes", L"//host/share/x.exe", nullptr},
    {"drive with a forward slash", L"C:/Setup/x.exe", nullptr},
    {"empty", L"", nullptr},
};

// The forms Windows reports for a program started through a device prefix: the plain path,
// when every part means the same there; otherwise nothing, as a part the plain form reads
// differently names another file or a device.
const AbsolutePathCase kPrefixedPaths[] = {
    {"drive", L"\\\\?\\C:\\Setup\\TarnwickSetup.exe", L"C:\\Setup\\TarnwickSetup.exe"},
    {"drive root", L"\\\\?\\D:\\TarnwickSetup.exe", L"D:\\TarnwickSetup.exe"},
    {"lower-case drive", L"\\\\?\\e:\\s\\x.exe", L"e:\\s\\x.exe"},
    {"unc", L"\\\\?\\UNC\\server\\share\\Setup\\x.exe", L"\\\\server\\share\\Setup\\x.exe"},
    {"unc share root", L"\\\\?\\UNC\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
    {"lower-case unc", L"\\\\?\\unc\\server\\share\\x.exe", L"\\\\server\\share\\x.exe"},
    {"local device, unc", L"\\\\.\\UNC\\server\\share\\Setup\\x.exe", L"\\\\server\\share\\Setup\\x.exe"},
    {"inner dots and blanks", L"\\\\?\\C:\\Setup 1.30\\a.b c\\x.exe", L"C:\\Setup 1.30\\a.b c\\x.exe"},
    {"names near a device's", L"\\\\?\\C:\\CONSOLE\\COM10\\LPT\\NULL\\CONIN\\AUX1\\x.exe",
     L"C:\\CONSOLE\\COM10\\LPT\\NULL\\CONIN\\AUX1\\x.exe"},
    {"dot first", L"\\\\?\\C:\\.config\\x.exe", L"C:\\.config\\x.exe"},
    {"not ascii", L"\\\\?\\C:\\\x88FD\x54C1\\x.exe", L"C:\\\x88FD\x54C1\\x.exe"},

    {"trailing dot", L"\\\\?\\C:\\Setup.\\x.exe", nullptr},
    {"trailing dots", L"\\\\?\\C:\\Setup..\\x.exe", nullptr},
    {"trailing blank", L"\\\\?\\C:\\Setup \\x.exe", nullptr},
    {"trailing dot in the file name", L"\\\\?\\C:\\Setup\\x.exe.", nullptr},
    {"trailing dot in the share", L"\\\\?\\UNC\\server\\share.\\x.exe", nullptr},
    {"trailing blank in the server", L"\\\\?\\UNC\\server \\share\\x.exe", nullptr},
    {"dot part", L"\\\\?\\C:\\Setup\\.\\x.exe", nullptr},
    {"dot-dot part", L"\\\\?\\C:\\Other\\..\\Setup\\x.exe", nullptr},
    {"dot-dot part over a share", L"\\\\?\\UNC\\server\\share\\..\\x.exe", nullptr},
    {"empty part", L"\\\\?\\C:\\Setup\\\\x.exe", nullptr},
    {"forward slash", L"\\\\?\\C:\\Setup/a\\x.exe", nullptr},
    {"stream", L"\\\\?\\C:\\Setup:s\\x.exe", nullptr},
    {"con", L"\\\\?\\C:\\CON\\x.exe", nullptr},
    {"nul with an extension", L"\\\\?\\C:\\nul.txt\\x.exe", nullptr},
    {"aux with blanks before its extension", L"\\\\?\\C:\\Aux  .tar.gz\\x.exe", nullptr},
    {"prn", L"\\\\?\\C:\\Setup\\prn", nullptr},
    {"com1", L"\\\\?\\C:\\COM1\\x.exe", nullptr},
    {"lpt9", L"\\\\?\\C:\\lpt9.log\\x.exe", nullptr},
    {"com0", L"\\\\?\\C:\\COM0\\x.exe", nullptr},
    {"com with a superscript", L"\\\\?\\C:\\COM\xB9\\x.exe", nullptr},
    {"lpt with a superscript", L"\\\\?\\C:\\LPT\xB3.x\\x.exe", nullptr},
    {"conin$", L"\\\\?\\C:\\CONIN$\\x.exe", nullptr},
    {"conout$", L"\\\\?\\C:\\conout$.x\\x.exe", nullptr},
    {"a device as the share", L"\\\\?\\UNC\\server\\NUL\\x.exe", nullptr},
    {"unc without a share", L"\\\\?\\UNC\\server", nullptr},
    {"unc with an empty server", L"\\\\?\\UNC\\\\share\\x.exe", nullptr},
    {"unc to the device namespace", L"\\\\?\\UNC\\?\\share\\x.exe", nullptr},
    {"unc to the local devices", L"\\\\.\\UNC\\.\\share\\x.exe", nullptr},
    {"drive without a backslash", L"\\\\?\\C:", nullptr},
    {"drive-relative", L"\\\\?\\C:x.exe", nullptr},
    {"volume name", L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe", nullptr},
    {"global root", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x.exe", nullptr},
    {"device prefix alone", L"\\\\?\\", nullptr},
    {"unc word alone", L"\\\\?\\UNC", nullptr},
    {"a folder named UNC2", L"\\\\?\\UNC2\\server\\share\\x.exe", nullptr},
    {"prefix twice", L"\\\\?\\\\\\?\\C:\\x.exe", nullptr},
    {"forward slashes in the prefix", L"//?/C:/Setup/x.exe", nullptr},
};

// Runs one table through AbsoluteModulePath, which works on a writable path and a length passed by
// address. The path is copied afresh for each row, because an accepted one may be changed in
// place.
void ExpectAbsolutePaths(const AbsolutePathCase* cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const AbsolutePathCase& c = cases[i];
        std::wstring path = c.path;
        path += L'#';   // not part of the path: nothing may read or move it
        // Measured on the row's own text, so the marker added above lies just outside the length.
        // The function gets the length from here and not from a NUL at the end of the path.
        int length = static_cast<int>(wcslen(c.path));
        const wchar_t* start = AbsoluteModulePath(&path[0], &length);
        // A refusal is a null result with the path untouched. The row ends here, since there is no
        // start to read from.
        if (c.absolute == nullptr) {
            EXPECT_EQ(start, nullptr) << c.name;
            EXPECT_EQ(path, std::wstring(c.path) + L'#') << c.name << ": a refused path is left as it was";
            continue;
        }
        // A fatal failure returns from this helper, so later rows of the table are not run; going
        // on would read through a null pointer.
        ASSERT_NE(start, nullptr) << c.name;
        EXPECT_EQ(std::wstring(start, static_cast<size_t>(length)), c.absolute) << c.name;
        // The marker must directly follow the returned text. A shortened path therefore has to
        // lose characters at its front: for \\?\C:\x.exe the plain form begins four characters
        // further in and ends where the input ended.
        EXPECT_EQ(start[length], L'#') << c.name;
    }
}

// Behind a device prefix Windows takes the parts literally, while in a plain path it trims
// trailing dots and blanks, resolves . and .. and recognises device names. A part that such rules
// would change makes the whole path refused.
TEST(AbsoluteModulePath, PrefixedFormsNameThePlainPathWhenEveryPartReadsTheSame)
{
    // The helper receives a pointer and cannot know the table's length, so the count is worked out
    // here, where the array type is still visible.
    ExpectAbsolutePaths(kPrefixedPaths, sizeof(kPrefixedPaths) / sizeof(kPrefixedPaths[0]));
}

TEST(AbsoluteModulePath, OnlyDriveAndUncPathsNameAFolder)
{
    ExpectAbsolutePaths(kAbsolutePaths, sizeof(kAbsolutePaths) / sizeof(kAbsolutePaths[0]));
    // A null path is refused even with a length that claims three characters, so the pointer has
    // to be checked before the length is used.
    int length = 3;
    EXPECT_EQ(AbsoluteModulePath(nullptr, &length), nullptr);
}

// Only the last byte decides. {a, 0, b} has a NUL inside but none at the end, so 3 becomes 4; size
// 0 has no last byte to look at and gives 1, the room for the terminator alone.
TEST(SizeWithTerminator, AddsOneOnlyWhenMissing)
{
    const BYTE terminated[] = {'a', 'b', 0};
    const BYTE bare[] = {'a', 'b'};
    const BYTE inner[] = {'a', 0, 'b'};
    EXPECT_EQ(SizeWithTerminator(terminated, 3), 3u);
    EXPECT_EQ(SizeWithTerminator(bare, 2), 3u);
    EXPECT_EQ(SizeWithTerminator(inner, 3), 4u);
    EXPECT_EQ(SizeWithTerminator(bare, 0), 1u);
}

// ---------------------------------------------------------------------------------------
// IsFileExisting
// ---------------------------------------------------------------------------------------

TEST(IsFileExisting, FoldersFilesAndMissingPaths)
{
    const std::string folder = tarnwick::test::ScratchFolder("exist");
    const std::string file = folder + "\\file.txt";
    // The temporary owner ends with this statement, so the handle, opened without sharing, is not
    // held during the checks or when the file is deleted. An empty file is all that is needed.
    tarnwick::UniqueFile(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));

    // 42 is neither of the two answers, so a flag that was not written cannot pass for a 0 or a 1.
    // It is set again before each call that should write it.
    int isFolder = 42;
    EXPECT_EQ(IsFileExisting(folder.c_str(), &isFolder), 1);
    EXPECT_EQ(isFolder, 1);
    isFolder = 42;
    EXPECT_EQ(IsFileExisting(file.c_str(), &isFolder), 1);
    EXPECT_EQ(isFolder, 0);
    isFolder = 42;
    EXPECT_EQ(IsFileExisting((folder + "\\missing").c_str(), &isFolder), 0);
    EXPECT_EQ(isFolder, 42);   // left alone
    EXPECT_EQ(IsFileExisting("", &isFolder), 0);
    EXPECT_EQ(isFolder, 42);

    // The flag is optional: with a null pointer the result still tells whether the path exists.
    EXPECT_EQ(IsFileExisting(folder.c_str(), nullptr), 1);
    EXPECT_EQ(IsFileExisting(file.c_str(), nullptr), 1);
    EXPECT_EQ(IsFileExisting(nullptr, &isFolder), 0);
    EXPECT_EQ(isFolder, 42);

    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
}

// ---------------------------------------------------------------------------------------
// CreateSingleInstanceMutex
// ---------------------------------------------------------------------------------------

TEST(SingleInstanceMutex, OneHolderPerNameInAProcess)
{
    // A fresh name keeps other tests, and another run on the same machine, from holding the mutex
    // already.
    const std::string name = tarnwick::test::UniqueName("mutex");
    UniqueHandle first(CreateSingleInstanceMutex(name.c_str()));
    ASSERT_TRUE(first);
    UniqueHandle second(CreateSingleInstanceMutex(name.c_str()));
    // What counts is that the name exists, not who owns the mutex: first is only an open handle,
    // and that alone makes the second call return nothing.
    EXPECT_FALSE(second);
    // It is not owned: another thread could wait on it at once.
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The successful wait made this thread the owner, so it gives the mutex back before the handle
    // is closed.
    ReleaseMutex(first.get());

    // A named mutex disappears with its last handle. The second call left none open, so closing
    // this one frees the name and the third call can create it anew.
    first.reset();
    UniqueHandle third(CreateSingleInstanceMutex(name.c_str()));
    EXPECT_TRUE(third);
    UniqueHandle other(CreateSingleInstanceMutex((name + "-other").c_str()));
    EXPECT_TRUE(other);
}

// Windows would create an unnamed mutex for a null or empty name, a new one per call, and every
// caller would then count as the first instance. Null is returned instead.
TEST(SingleInstanceMutex, NoNameGuardsNothing)
{
    EXPECT_EQ(CreateSingleInstanceMutex(nullptr), nullptr);
    EXPECT_EQ(CreateSingleInstanceMutex(""), nullptr);
}

// Mutexes, events and semaphores share one namespace, so the event blocks the name for a mutex.
// The caller gets null, as it would if another instance were running.
TEST(SingleInstanceMutex, NameTakenByAnotherKindOfObject)
{
    const std::string name = tarnwick::test::UniqueName("event-named");
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(event);
    EXPECT_EQ(CreateSingleInstanceMutex(name.c_str()), nullptr);
}

// Named objects for one race of probes.
struct Race {
    // The names come before the handles because members are initialised in declaration order and
    // each handle is created from its name.
    std::string mutex = tarnwick::test::UniqueName("race-mutex");
    std::string readyName = tarnwick::test::UniqueName("race-ready");
    std::string startName = tarnwick::test::UniqueName("race-start");
    std::string decidedName = tarnwick::test::UniqueName("race-decided");
    std::string releaseName = tarnwick::test::UniqueName("race-release");
    // The semaphores count racers: each starts at 0 and one wait takes one count, so waiting N
    // times means N arrivals. The maximum of 1000 is far above the 16 racers used.
    UniqueHandle ready{CreateSemaphoreA(nullptr, 0, 1000, readyName.c_str())};
    // The events are manual-reset, so one SetEvent lets every waiting process through, and those
    // that arrive later too.
    UniqueHandle start{CreateEventA(nullptr, TRUE, FALSE, startName.c_str())};
    UniqueHandle decided{CreateSemaphoreA(nullptr, 0, 1000, decidedName.c_str())};
    UniqueHandle release{CreateEventA(nullptr, TRUE, FALSE, releaseName.c_str())};

    tarnwick::test::ChildProcess Spawn() const
    {
        const std::string probe = tarnwick::test::Helper("sup_probe.exe");
        tarnwick::test::ChildProcess child;
        // The child gets names, not handles, and finds the objects by them. The names stand
        // unquoted between blanks, so none may contain a blank, and their order is part of the
        // probe's interface.
        child.Start(probe, "sup_probe mutex " + mutex + " " + readyName + " " + startName + " " +
                                               decidedName + " " + releaseName);
        return child;
    }
};

// A probe exits with 1 if it got the mutex and 0 if not. After 30 seconds without an end the
// answer is 0xFFFFFFFF, which is neither, so a stuck child fails the check instead of hanging the
// test.
DWORD ExitCodeOf(tarnwick::test::ChildProcess& process)
{
    return process.Wait(30000) ? process.exitCode() : 0xFFFFFFFF;
}

TEST(SingleInstanceMutex, AcrossTwoProcesses)
{
    Race race;
    ASSERT_TRUE(race.ready && race.start && race.decided && race.release);
    // Opens the gate in advance. The event stays set, so neither child of this test is held up by
    // it.
    SetEvent(race.start.get());

    // This process holds it: the other process loses.
    {
        // Held for this block only. It must be gone before the second child starts, or that child
        // would lose as well.
        UniqueHandle mine(CreateSingleInstanceMutex(race.mutex.c_str()));
        ASSERT_TRUE(mine);
        tarnwick::test::ChildProcess child = race.Spawn();
        ASSERT_TRUE(child);
        // The release event is not set yet, so this also shows that a loser ends without waiting
        // for it.
        EXPECT_EQ(ExitCodeOf(child), 0u);
        // Takes the first child's count off the semaphore. Left there, it would satisfy the wait
        // for the second child below before that child had tried for the mutex.
        EXPECT_EQ(WaitForSingleObject(race.decided.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));   // its decision
    }

    // The other process holds it: this one loses until that process has ended.
    tarnwick::test::ChildProcess child = race.Spawn();
    ASSERT_TRUE(child);
    // Once this count arrives the child has made its attempt and, as the winner, keeps the mutex
    // until the release event is set.
    ASSERT_EQ(WaitForSingleObject(race.decided.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(CreateSingleInstanceMutex(race.mutex.c_str()), nullptr);
    SetEvent(race.release.get());
    // Waiting for the end matters as much as the code: Windows closes the child's handles when it
    // exits, and only then is the name free for the last attempt.
    EXPECT_EQ(ExitCodeOf(child), 1u);
    UniqueHandle after(CreateSingleInstanceMutex(race.mutex.c_str()));
    EXPECT_TRUE(after);
}

// Four steps in fixed order: start all racers, wait until all are ready, let them go together, and
// keep the winner in place until all have decided. The exit codes are then added up.
TEST(SingleInstanceMutex, ExactlyOneWinnerOfARace)
{
    constexpr int kRacers = 16;
    Race race;
    ASSERT_TRUE(race.ready && race.start && race.decided && race.release);
    std::vector<tarnwick::test::ChildProcess> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.push_back(race.Spawn());
        // With one racer missing, the waits below would run into their 30 second limit, so the
        // test stops here with the start error.
        ASSERT_TRUE(racers.back()) << "racer " << i << " did not start: error " << racers.back().startError();
    }
    for (int i = 0; i < kRacers; ++i)
        ASSERT_EQ(WaitForSingleObject(race.ready.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    SetEvent(race.start.get());   // all of them try at once
    // The winner holds its handle until every racer has decided.
    for (int i = 0; i < kRacers; ++i)
        ASSERT_EQ(WaitForSingleObject(race.decided.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Set earlier, this could let the winner exit and free the name while a slow racer had yet to
    // try; that racer would win too and the sum would be 2.
    SetEvent(race.release.get());

    int winners = 0;
    for (tarnwick::test::ChildProcess& r : racers) {
        const DWORD code = ExitCodeOf(r);
        // Keeps the sum meaningful: a timeout's 0xFFFFFFFF would count as -1 and could cancel out
        // a second winner.
        ASSERT_LE(code, 1u);
        winners += static_cast<int>(code);
    }
    EXPECT_EQ(winners, 1);
}

// ---------------------------------------------------------------------------------------
// GetModuleDirectory
// ---------------------------------------------------------------------------------------

// The folder GetModuleDirectory leaves for `path` in `size` bytes: the text before its last
// backslash, or nothing when the path with its NUL does not fit (a cut path names another folder).
std::string ExpectedFolder(const std::string& path, int size)
{
    // size counts the NUL and path.size() does not, hence >= and not >. For the 10 bytes of
    // C:\a\b.exe, size 10 gives nothing and size 11 gives C:\a.
    if (path.size() >= static_cast<size_t>(size))
        return std::string();
    // This searches byte by byte, so it suits paths without a 5C trail byte.
    return path.substr(0, path.rfind('\\'));
}

TEST(GetModuleDirectory, FolderOfTheExecutable)
{
    const std::string path = tarnwick::test::ThisProgram();
    // Without a backslash rfind gives npos, and the length compared below would turn into -1.
    ASSERT_NE(path.rfind('\\'), std::string::npos);
    char buffer[MAX_PATH];
    const int length = GetModuleDirectory(buffer, MAX_PATH);
    EXPECT_EQ(std::string(buffer), path.substr(0, path.rfind('\\')));
    EXPECT_EQ(length, static_cast<int>(path.rfind('\\')));
}

TEST(GetModuleDirectory, NeverWritesBeyondTheBuffer)
{
    const std::string path = tarnwick::test::ThisProgram();
    const int full = static_cast<int>(path.size());
    // full is the first size that holds the path without its NUL: just too small.
    const int sizes[] = {1, 2, 3, 4, 7, full / 2, full - 1, full, full + 1, full + 2, MAX_PATH};
    constexpr int kGuard = 32;
    for (int size : sizes) {
        SCOPED_TRACE(size);
        // The buffer lies between two guard areas of 32 bytes, so a write before its start shows
        // up as well as one past its end. The vector takes size + 64 bytes in all.
        std::vector<char> area(static_cast<size_t>(size) + 2 * kGuard, '\xEE');
        char* buffer = &area[kGuard];
        const int length = GetModuleDirectory(buffer, size);
        for (int i = 0; i < kGuard; ++i) {
            ASSERT_EQ(area[i], '\xEE');
            ASSERT_EQ(area[kGuard + size + i], '\xEE');
        }
        // Fatal, because the next lines use length as an index and read up to the NUL; it must lie
        // inside the buffer first.
        ASSERT_LT(length, size);
        EXPECT_EQ(buffer[length], '\0');
        EXPECT_EQ(std::string(buffer), ExpectedFolder(path, size));
        EXPECT_EQ(length, static_cast<int>(std::strlen(buffer)));
    }
}

TEST(GetModuleDirectory, PathOneByteTooLongForTheBufferLeavesNothing)
{
    const std::string path = tarnwick::test::ThisProgram();
    const int full = static_cast<int>(path.size());
    std::vector<char> buffer(static_cast<size_t>(full) + 1, 'x');
    // Room for the path but not its NUL: the cut text's folder is no answer.
    EXPECT_EQ(GetModuleDirectory(buffer.data(), full), 0);
    EXPECT_EQ(buffer[0], '\0');
    // One byte more and the whole path fits.
    EXPECT_EQ(GetModuleDirectory(buffer.data(), full + 1), static_cast<int>(path.rfind('\\')));
    EXPECT_EQ(std::string(buffer.data()), path.substr(0, path.rfind('\\')));
}

TEST(GetModuleDirectory, NoBufferOrNoRoom)
{
    EXPECT_EQ(GetModuleDirectory(nullptr, MAX_PATH), 0);
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GetModuleDirectory(untouched, 0), 0);
    EXPECT_EQ(GetModuleDirectory(untouched, -5), 0);
    // Built with an explicit count, since the buffer has no NUL: without room the function may not
    // write even a terminator.
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

// Started from a share in any form, the program is reported by Wine as UNC\server\share\...;
// its folder is the share's, never a folder below the current one. The bench's share is
// \\localhost\tarnwick.
TEST(GetModuleDirectory, ExecutableOnAShare)
{
    const std::string folder = "\\\\localhost\\tarnwick\\" + tarnwick::test::UniqueName("share");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder << ": the bench's share is missing";
    const std::string exe = folder + "\\sup_probe.exe";
    ASSERT_TRUE(CopyFileA(tarnwick::test::Helper("sup_probe.exe").c_str(), exe.c_str(), FALSE)) << exe;
    const std::string report = tarnwick::test::ScratchFolder("sharereport") + "\\report.txt";
    // exe begins with two backslashes and substr(1) drops one, so \\localhost\... becomes
    // \\?\UNC\localhost\... in the second form and \\.\UNC\localhost\... in the third. All three
    // must report the same plain folder.
    for (const std::string& start : {exe, "\\\\?\\UNC" + exe.substr(1), "\\\\.\\UNC" + exe.substr(1)}) {
        SCOPED_TRACE(start);
        // Removes the previous form's report, so a child that writes nothing cannot pass on old
        // text.
        DeleteFileA(report.c_str());
        EXPECT_EQ(tarnwick::test::RunChild(start, "\"" + start + "\" dir \"" + report + "\""), 0u);
        const std::string line = tarnwick::test::ReadWholeFile(report);
        EXPECT_EQ(tarnwick::test::Field(line, "text"), tarnwick::test::Hex(folder)) << line;
        EXPECT_EQ(tarnwick::test::Field(line, "len"), std::to_string(folder.size()));
        EXPECT_EQ(tarnwick::test::Field(line, "terminated"), "1");
    }
    DeleteFileA(exe.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(GetModuleDirectory, ExecutableInADriveRoot)
{
    const std::string exe = "T:\\" + tarnwick::test::UniqueName("root") + ".exe";
    ASSERT_TRUE(CopyFileA(tarnwick::test::Helper("sup_probe.exe").c_str(), exe.c_str(), FALSE)) << exe;
    const std::string report = tarnwick::test::ScratchFolder("rootreport") + "\\report.txt";
    EXPECT_EQ(tarnwick::test::RunChild(exe, "\"" + exe + "\" dir \"" + report + "\""), 0u);
    const std::string line = tarnwick::test::ReadWholeFile(report);
    // Two bytes, T and the colon: the backslash of a drive root is cut off like any other.
    EXPECT_EQ(tarnwick::test::Field(line, "len"), "2") << line;
    EXPECT_EQ(tarnwick::test::Field(line, "text"), tarnwick::test::Hex("T:"));
    EXPECT_EQ(tarnwick::test::Field(line, "guards"), "1");
    EXPECT_EQ(tarnwick::test::Field(line, "terminated"), "1");
    DeleteFileA(exe.c_str());

    // The same program with a buffer that holds only "T:" and the terminator: the cut path
    // "T:" would name the drive, not the program's folder, so nothing is left.
    ASSERT_TRUE(CopyFileA(tarnwick::test::Helper("sup_probe.exe").c_str(), exe.c_str(), FALSE));
    EXPECT_EQ(tarnwick::test::RunChild(exe, "\"" + exe + "\" dir \"" + report + "\" 3"), 0u);
    const std::string small = tarnwick::test::ReadWholeFile(report);
    EXPECT_EQ(tarnwick::test::Field(small, "len"), "0") << small;
    EXPECT_EQ(tarnwick::test::Field(small, "text"), "");
    EXPECT_EQ(tarnwick::test::Field(small, "guards"), "1");
    EXPECT_EQ(tarnwick::test::Field(small, "terminated"), "1");
    DeleteFileA(exe.c_str());
}

// ---------------------------------------------------------------------------------------
// RunProcess, with the installer stand-in reporting how it was started
// ---------------------------------------------------------------------------------------

class ScopedEnv {
public:
    // Sets the variable in this process, from which programs started later inherit it. The
    // destructor removes it and does not bring back an earlier value. The name is kept as a
    // pointer, so it must outlive the object; the tests pass literals.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableA(name_, nullptr); }

private:
    const char* name_;
};

// A folder "T:\Sxxxx" so that T:\Sxxxx\SETUP.EXE is 18 bytes long, like E:\Setup\SETUP.EXE.
std::string EighteenByteInstaller()
{
    // The seed varies with time and process, and the mask keeps four hex digits: after ffff comes
    // 0000. T:\S1a2b is 8 bytes and \SETUP.EXE is 10, together the 18 the tests count on.
    for (DWORD seed = GetTickCount() ^ GetCurrentProcessId(), i = 0; i < 1000; ++i) {
        char folder[16];
        wsprintfA(folder, "T:\\S%04lx", (seed + i) & 0xFFFF);
        // Creating the folder also claims it: the call fails if the name exists, and the loop goes
        // on to the next one.
        if (CreateDirectoryA(folder, nullptr)) {
            const std::string exe = std::string(folder) + "\\SETUP.EXE";
            if (CopyFileA(tarnwick::test::Helper("stand_in_installer.exe").c_str(), exe.c_str(), FALSE))
                return exe;
            // A failed copy ends the search with an empty string, as does running out of names;
            // the caller's check for 18 bytes catches both.
            return std::string();
        }
    }
    return std::string();
}

TEST(RunProcess, CommandLineAndFolderReachTheProgram)
{
    const std::string program = EighteenByteInstaller();
    ASSERT_EQ(program.size(), 18u);
    const std::string folder = program.substr(0, program.rfind('\\'));
    const std::string log = tarnwick::test::ScratchFolder("runlog") + "\\log.txt";
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", log);

    struct Case {
        const char* arguments;
        size_t length;
        std::string tail;
    };
    // The lengths follow from the 18-byte program: two quotes make 20, the blank 21 and /s 23. The
    // tail is what must stand after the closing quote.
    const Case cases[] = {{nullptr, 20, ""}, {"", 21, " "}, {"/s", 23, " /s"}};
    for (const Case& c : cases)
        ASSERT_EQ(RunProcess(program.c_str(), folder.c_str(), c.arguments, 1), 1);

    // Waited for: every record is there when the calls have returned.
    const std::vector<InstallerRun> runs = ReadInstallerLog(log);
    // Fatal, as the loop below indexes three records. Their order is that of the calls, because
    // each call waited for its program to end.
    ASSERT_EQ(runs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].cmdline, "\"" + program + "\"" + cases[i].tail);
        EXPECT_EQ(runs[i].cmdline.size(), cases[i].length);
        EXPECT_EQ(runs[i].cwd, folder);
        EXPECT_EQ(runs[i].action, "recorded");
    }
    DeleteFileA(program.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(RunProcess, ArgumentsPassedUnchangedAndOwnFolderByDefault)
{
    const std::string program = tarnwick::test::Helper("stand_in_installer.exe");
    const std::string log = tarnwick::test::ScratchFolder("runlog") + "\\log.txt";
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", log);
    // Blanks at both ends, a quoted part and a backslash before a quote: text that would change if
    // the arguments were trimmed, split or escaped again.
    const char* arguments = "  \"a b\"  c\\\" ";
    ASSERT_EQ(RunProcess(program.c_str(), nullptr, arguments, 1), 1);

    char ownFolder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, ownFolder);
    const std::vector<InstallerRun> runs = ReadInstallerLog(log);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].cmdline, "\"" + program + "\" " + arguments);
    // With a null folder the program starts in the caller's current folder, not in the one that
    // holds the program.
    EXPECT_EQ(runs[0].cwd, ownFolder);
}

TEST(RunProcess, MissingProgramOrFolder)
{
    const std::string folder = tarnwick::test::ScratchFolder("missing");
    EXPECT_EQ(RunProcess((folder + "\\nothing.exe").c_str(), nullptr, nullptr, 1), 0);
    // Without waiting, a program that cannot be started is still reported as 0, so the flag does
    // not hide a failed start.
    EXPECT_EQ(RunProcess((folder + "\\nothing.exe").c_str(), nullptr, "/s", 0), 0);
    EXPECT_EQ(RunProcess(nullptr, nullptr, nullptr, 1), 0);
    // The program path is not looked up along PATH.
    EXPECT_EQ(RunProcess("cmd.exe", folder.c_str(), "/c exit", 1), 0);
    // A current folder that does not exist keeps the program from starting.
    EXPECT_EQ(RunProcess(tarnwick::test::Helper("stand_in_installer.exe").c_str(), (folder + "\\gone").c_str(), nullptr, 1),
              0);
    RemoveDirectoryA(folder.c_str());
}

// An installer copy that runs until its event is set. The members build on one another in
// declaration order, and the unique file name lets FindProcess pick out this copy by name.
struct HeldInstaller {
    std::string folder = tarnwick::test::ScratchFolder("held");
    std::string exeName = tarnwick::test::UniqueName("held") + ".exe";
    std::string program = folder + "\\" + exeName;
    std::string log = folder + "\\log.txt";
    std::string eventName = tarnwick::test::UniqueName("hold-event");
    UniqueHandle event{CreateEventA(nullptr, TRUE, FALSE, eventName.c_str())};

    bool Ready() const { return event && CopyFileA(tarnwick::test::Helper("stand_in_installer.exe").c_str(), program.c_str(), FALSE); }

    // Polls up to 3000 times with 10 ms between, about 30 seconds. The record appears while the
    // program is still held, so it serves as the sign that the program is running. The log is read
    // once more at the end, and a second record fails it.
    bool WaitForRecord() const
    {
        for (int i = 0; i < 3000 && ReadInstallerLog(log).empty(); ++i)
            Sleep(10);
        return ReadInstallerLog(log).size() == 1;
    }
};

TEST(RunProcess, WithoutWaitingReturnsWhileTheProgramRuns)
{
    HeldInstaller held;
    ASSERT_TRUE(held.Ready());
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", held.log);
    ScopedEnv holdEnv("TARNWICK_INSTALLER_HOLD_EVENT", held.eventName);

    ASSERT_EQ(RunProcess(held.program.c_str(), held.folder.c_str(), nullptr, 0), 1);
    ASSERT_TRUE(held.WaitForRecord());
    const DWORD pid = tarnwick::test::FindProcess(held.exeName);
    ASSERT_NE(pid, 0u);   // still held, and RunProcess has returned
    // Opened while the program is held, so the id cannot have passed to another process. The right
    // to wait is all that is asked for.
    UniqueHandle child(OpenProcess(SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(child);
    EXPECT_EQ(WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Lets the program end, and the wait below keeps it from outliving the test.
    SetEvent(held.event.get());
    EXPECT_EQ(WaitForSingleObject(child.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
}

struct WaitingCall {
    const char* program;
    const char* folder;
    // RunProcess returns 0 or 1 in these tests, so -1 means that the call has not come back yet.
    int result = -1;
};

// Runs the blocking call on a thread of its own, so that the test can watch it from outside. The
// answer goes back through the struct, not through the thread's exit code.
DWORD WINAPI CallRunProcessAndWait(void* param)
{
    auto* call = static_cast<WaitingCall*>(param);
    call->result = RunProcess(call->program, call->folder, nullptr, 1);
    return 0;
}

TEST(RunProcess, WaitingReturnsOnlyAfterTheProgramEnded)
{
    HeldInstaller held;
    ASSERT_TRUE(held.Ready());
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", held.log);
    ScopedEnv holdEnv("TARNWICK_INSTALLER_HOLD_EVENT", held.eventName);

    // Lives on the test's stack and holds pointers into held, while the thread reads and writes
    // it; both must last until the thread has ended.
    WaitingCall call{held.program.c_str(), held.folder.c_str()};
    UniqueHandle thread(CreateThread(nullptr, 0, &CallRunProcessAndWait, &call, 0, nullptr));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(held.WaitForRecord());
    // The program runs and holds: the call has not returned.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(call.result, -1);
    SetEvent(held.event.get());
    // The result is read only after the thread has ended, so the value it wrote is complete. A
    // call that never returns stops the test here.
    ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(call.result, 1);
    // No process of that name is left: the call came back after the program's end, not merely
    // after the event.
    EXPECT_EQ(tarnwick::test::FindProcess(held.exeName), 0u);
}

TEST(RunProcess, ExitCodeIsNotAFailure)
{
    const std::string log = tarnwick::test::ScratchFolder("exit") + "\\log.txt";
    ScopedEnv logEnv("TARNWICK_INSTALLER_LOG", log);
    ScopedEnv exitEnv("TARNWICK_INSTALLER_EXIT", "3");
    EXPECT_EQ(RunProcess(tarnwick::test::Helper("stand_in_installer.exe").c_str(), nullptr, nullptr, 1), 1);
    EXPECT_EQ(ReadInstallerLog(log).size(), 1u);
}

}  // namespace
