// CString: construction, concatenation, formatting and string-table loading.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "framework.h"
#include "fw_long_string.h"
#include "fw_test_resource.h"
#include "sup_test_support.h"

TEST(CString, EmptyByDefaultAndNeverNull)
{
    CString s;
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(0, s.GetLength());
    ASSERT_NE(nullptr, static_cast<const char*>(s));
    EXPECT_STREQ("", s);

    CString fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ("", fromNull);
}

TEST(CString, CopyMoveAndAssign)
{
    CString a("folder");
    CString b(a);
    EXPECT_STREQ("folder", b);
    b = "other";
    EXPECT_STREQ("folder", a);
    EXPECT_STREQ("other", b);

    CString c(static_cast<CString&&>(b));
    EXPECT_STREQ("other", c);
    EXPECT_TRUE(b.IsEmpty());   // NOLINT: moved-from state is specified as empty

    c = c;   // self-assignment keeps the text
    EXPECT_STREQ("other", c);
    c = "";
    EXPECT_TRUE(c.IsEmpty());
}

TEST(CString, Concatenation)
{
    CString folder("E:\\Setup");
    CString installerFolder = folder + "\\Tarnwick";
    CString installerPath = installerFolder + "\\SETUP.EXE";
    EXPECT_STREQ("E:\\Setup\\Tarnwick", installerFolder);
    EXPECT_STREQ("E:\\Setup\\Tarnwick\\SETUP.EXE", installerPath);
    EXPECT_EQ(27, installerPath.GetLength());

    EXPECT_STREQ("D:\\Tarnwick", "D:" + CString("\\Tarnwick"));
    EXPECT_STREQ("ab", CString("a") + CString("b"));

    CString s("x");
    s += s;   // appending itself
    s += static_cast<const char*>(nullptr);
    s += "";
    EXPECT_STREQ("xx", s);
}

// No text grows past 16 MiB: an append that would is refused and leaves the text empty, the
// same as a failed allocation, rather than building a text no caller expects.
TEST(CString, AppendPastSixteenMiBEmptiesTheText)
{
    const int kCap = 0x1000000;
    const struct {
        const char* name;
        int have, append;
        int length;   // afterwards
    } cases[] = {
        {"up to the cap", kCap / 2, kCap / 2, kCap},
        {"one byte past the cap", kCap / 2, kCap / 2 + 1, 0},
        {"one byte onto a full text", kCap, 1, 0},
    };
    for (const auto& c : cases) {
        const std::string have(static_cast<size_t>(c.have), 'h');
        const std::string append(static_cast<size_t>(c.append), 'a');
        CString s(have.c_str());
        ASSERT_EQ(s.GetLength(), c.have) << c.name;
        s += append.c_str();
        EXPECT_EQ(s.GetLength(), c.length) << c.name;
        EXPECT_EQ(strlen(s), static_cast<size_t>(c.length)) << c.name;
    }
}

TEST(CString, ConcatenationKeepsDoubleByteText)
{
    // Code page 932 bytes of a folder whose second byte is 0x5C.
    const char kFolder[] = "C:\\\x83\x5C\x95\x5C";
    CString path = CString(kFolder) + "\\Tarnwick";
    EXPECT_STREQ("C:\\\x83\x5C\x95\x5C\\Tarnwick", path);
}

TEST(CString, FormatLikePrintf)
{
    struct Case {
        int major, minor;
        const char* expected;
    };
    const Case kCases[] = {
        {1, 20, "Current Version : 1.20"},
        {1, 5, "Current Version : 1.5"},
        {0, 0, "Current Version : 0.0"},
        {255, 255, "Current Version : 255.255"},
        {-1, 7, "Current Version : -1.7"},
    };
    for (const Case& c : kCases) {
        CString s;
        s.Format("Current Version : %d.%d", c.major, c.minor);
        EXPECT_STREQ(c.expected, s) << c.major << "." << c.minor;
    }
    CString t;
    t.Format("%s|%5s|%-3d|%x|%%", "a", "b", 7, 255u);
    EXPECT_STREQ("a|    b|7  |ff|%", t);
}

TEST(CString, FormatReplacesAndGrowsBeyondAnyFirstBuffer)
{
    std::string big(5000, 'q');
    CString s("old text");
    s.Format("<%s>", big.c_str());
    EXPECT_EQ(5002, s.GetLength());
    EXPECT_EQ("<" + big + ">", std::string(s));

    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, LoadStringFromTheTable)
{
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_FW_SHORT));
    EXPECT_STREQ("Short text", s);

    ASSERT_TRUE(s.LoadString(IDS_FW_LONG));
    EXPECT_EQ(620, s.GetLength());
    EXPECT_STREQ(FW_LONG_TEXT, s);

    EXPECT_FALSE(s.LoadString(IDS_FW_MISSING));
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, LoadStringCutsToWholeCharacters)
{
    CString s;
    ASSERT_TRUE(s.LoadString(GetModuleHandleA(nullptr), IDS_FW_LONG, 255));
    EXPECT_EQ(std::string(FW_LONG_TEXT, 255), std::string(s));
    ASSERT_TRUE(s.LoadString(GetModuleHandleA(nullptr), IDS_FW_SHORT, 255));
    EXPECT_STREQ("Short text", s);
}

// A text is shown only in a code page that has every one of its characters exactly: in
// 932 あ is 82 A0 and ＼ (U+FF3C) is 81 5F, while ¥ (U+00A5) has only the best-fit 5C; in
// 1252 ＼ has only the best-fit \ and あ nothing at all.
TEST(AfxConvertsWhole, EveryCharacterExactlyOrNot)
{
    struct Case {
        const char* name;
        const wchar_t* text;
        UINT codePage;
        BOOL whole;
    };
    const Case kCases[] = {
        {"ascii in 1252", L"Tarnwick Service Setup", 1252, TRUE},
        {"ascii in 932", L"Tarnwick Service Setup", 932, TRUE},
        {"japanese in 932", L"Tarnwick\x30B5\x30FC\x30D3\x30B9", 932, TRUE},
        {"japanese in 1252", L"Tarnwick\x30B5\x30FC\x30D3\x30B9", 1252, FALSE},
        {"one japanese character in 1252", L"Version : 1.20 \x3042", 1252, FALSE},
        {"yen best-fit in 932", L"\x88FD\x54C1\xA5" L"2024", 932, FALSE},
        {"yen in 1252", L"\xA5" L"2024", 1252, TRUE},
        {"full-width backslash in 1252", L"a\xFF3C" L"b", 1252, FALSE},
        {"full-width backslash in 932", L"a\xFF3C" L"b", 932, TRUE},
        {"utf-8 carries japanese", L"\x3042\x3044", CP_UTF8, TRUE},
        {"utf-8 lone surrogate", L"a\xD800" L"b", CP_UTF8, FALSE},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(AfxConvertsWhole(c.codePage, c.text, lstrlenW(c.text)), c.whole) << c.name;
}

// Run under LANG=ja_JP.UTF-8 (its own CTest test): code page 932.
TEST(CStringJapanese, LoadStringTakesALongTextWhole)
{
    if (const std::string why = tarnwick::test::WithoutCodePage(932); !why.empty())
        GTEST_SKIP() << why;
    // The source text is UTF-8; the table holds it as UTF-16 and LoadString gives code page 932.
    const char kUtf8[] = FW_LONG_JA_TEXT;
    std::vector<wchar_t> wide(sizeof(kUtf8));
    const int units = MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, wide.data(), static_cast<int>(wide.size()));
    ASSERT_EQ(units, 148);
    char expected[512] = {};
    ASSERT_EQ(WideCharToMultiByte(932, 0, wide.data(), -1, expected, sizeof(expected), nullptr, nullptr), 295);

    CString s;
    ASSERT_TRUE(s.LoadString(IDS_FW_LONG_JA));
    EXPECT_EQ(294, s.GetLength());
    EXPECT_STREQ(expected, s);

    // The texts before it in the same block of the table are found as well.
    ASSERT_TRUE(s.LoadString(IDS_FW_SHORT));
    EXPECT_STREQ("Short text", s);

    // Converted for the message box, which reads the system's ANSI code page, whatever
    // code page the thread's locale has.
    const LCID locale = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT)));
    char threadCodePage[8] = {};
    GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, threadCodePage, sizeof(threadCodePage));
    ASSERT_TRUE(s.LoadString(IDS_FW_LONG_JA));
    SetThreadLocale(locale);
    EXPECT_STREQ(threadCodePage, "1252");
    EXPECT_STREQ(expected, s);

    // Cut to at most 255 bytes: 127 characters, not half of the 128th.
    ASSERT_TRUE(s.LoadString(GetModuleHandleA(nullptr), IDS_FW_LONG_JA, 255));
    EXPECT_EQ(254, s.GetLength());
    EXPECT_EQ(std::string(expected, 254), std::string(s));
}

// A message and its caption come in one language: the copies the resource loader picks when
// both are there and the ANSI code page carries both whole, else both English.
struct PairCase {
    const char* name;
    UINT text, caption;
    const char* japaneseText;   // what a Japanese system (932) shows; null: the English pair
    const char* englishText;
    const char* englishCaption;
};

const PairCase kPairs[] = {
    {"both in both languages", IDS_FW_PAIR_TEXT, IDS_FW_PAIR_CAPTION, "\x91\xCE\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",
     "Pair text", "Pair caption"},
    {"text missing in Japanese", IDS_FW_PAIR_EN_ONLY, IDS_FW_PAIR_CAPTION, nullptr, "Only in English", "Pair caption"},
    {"caption missing in Japanese", IDS_FW_PAIR_TEXT, IDS_FW_PAIR_CAPTION_EN, nullptr, "Pair text", "English caption"},
    {"text not whole in 932", IDS_FW_PAIR_KOREAN, IDS_FW_PAIR_CAPTION, nullptr, "Korean in Japanese", "Pair caption"},
    {"text's block has no Japanese copy", IDS_FW_PAIR_OTHER_BLOCK, IDS_FW_PAIR_CAPTION, nullptr, "Another block",
     "Pair caption"},
    {"caption's block has no Japanese copy", IDS_FW_PAIR_TEXT, IDS_FW_PAIR_OTHER_BLOCK, nullptr, "Pair text",
     "Another block"},
};

void ExpectPairs(bool japanese)
{
    for (const PairCase& c : kPairs) {
        CString text, caption("untouched");
        AfxLoadStringPair(GetModuleHandleA(nullptr), c.text, c.caption, 255, text, caption);
        if (japanese && c.japaneseText != nullptr) {
            EXPECT_STREQ(text, c.japaneseText) << c.name;
            EXPECT_STREQ(caption, "\x91\xCE\x82\xCC\x8C\xA9\x8F\x6F\x82\xB5") << c.name;   // 対の見出し
        } else {
            EXPECT_STREQ(text, c.englishText) << c.name;
            EXPECT_STREQ(caption, c.englishCaption) << c.name;
        }
    }
    // No English copy of the caption: it stays as it was; the text is English all the same.
    CString text, caption("untouched");
    AfxLoadStringPair(GetModuleHandleA(nullptr), IDS_FW_PAIR_KOREAN, IDS_FW_MISSING, 255, text, caption);
    EXPECT_STREQ(text, "Korean in Japanese");
    EXPECT_STREQ(caption, "untouched");
}

TEST(AfxLoadStringPair, EnglishSystemShowsTheEnglishPair)
{
    ExpectPairs(false);
}

// Run under LANG=ja_JP.UTF-8 (its own CTest test): code page 932.
TEST(AfxLoadStringPairJapanese, OneLanguageForTextAndCaption)
{
    if (const std::string why = tarnwick::test::WithoutCodePage(932); !why.empty())
        GTEST_SKIP() << why;
    ExpectPairs(true);
    // A string on its own falls back alone: missing in Japanese, or not whole in 932.
    CString s;
    ASSERT_TRUE(s.LoadString(IDS_FW_PAIR_EN_ONLY));
    EXPECT_STREQ(s, "Only in English");
    ASSERT_TRUE(s.LoadString(IDS_FW_PAIR_KOREAN));
    EXPECT_STREQ(s, "Korean in Japanese");
    ASSERT_TRUE(s.LoadString(IDS_FW_PAIR_TEXT));
    EXPECT_STREQ(s, "\x91\xCE\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67");
}
