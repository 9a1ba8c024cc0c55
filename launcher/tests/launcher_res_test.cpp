// The shipped TarnwickSetup.exe's resources, read as data, per language and byte by byte:
// string table, dialog templates, icon group, manifest and version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "maker.h"
#include "resource.h"

namespace {

const WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);   // 1033
const WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);    // 1041
// The language under which the icon group and its images are looked up.
const WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

std::wstring FromUtf8(const char* s)
{
    // With length -1 the count includes the closing zero: "OK" gives 3, so the string gets 2
    // units. A count of 1 (empty text) or 0 (failure) both end as an empty string. In the second
    // call the closing zero lands on the string's own terminator.
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, s, -1, &w[0], n);
    return w;
}

std::string Show(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) {
        char hex[12];
        if (c >= 0x20 && c < 0x7F)
            s += static_cast<char>(c);
        else {
            wsprintfA(hex, "\\u%04X", static_cast<unsigned>(c));
            s += hex;
        }
    }
    return s;
}

class Resources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string exe = tarnwick::test::Helper("TarnwickSetup.exe");
        module_ = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite()
    {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(nullptr, module_) << "TarnwickSetup.exe not found beside the tests"; }

    // The raw bytes of one resource in one language; empty when it does not exist.
    static std::vector<BYTE> Raw(const char* type, const char* name, WORD lang)
    {
        HRSRC res = FindResourceExA(module_, type, name, lang);
        if (res == nullptr)
            return {};
        // LoadResource and LockResource give a pointer into the mapped module and need no matching
        // release. The bytes are copied, so the result does not depend on the module staying
        // loaded.
        HGLOBAL data = LoadResource(module_, res);
        const BYTE* p = static_cast<const BYTE*>(LockResource(data));
        DWORD size = SizeofResource(module_, res);
        return std::vector<BYTE>(p, p + size);
    }

    // Keeps the order of enumeration. Callers compare with a list in fixed order, so they also
    // expect 1033 before 1041.
    static std::vector<WORD> Languages(const char* type, const char* name)
    {
        std::vector<WORD> langs;
        // The lambda captures nothing, as it must convert to a plain callback pointer, so the
        // vector travels through the LONG_PTR argument. Returning TRUE continues the enumeration.
        EnumResourceLanguagesA(
            module_, type, name,
            [](HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR p) WINAPI -> BOOL {
                reinterpret_cast<std::vector<WORD>*>(p)->push_back(lang);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&langs));
        return langs;
    }

    // Counts distinct names of a type. A resource stored in two languages under one name counts
    // once.
    static int CountNames(const char* type)
    {
        int n = 0;
        EnumResourceNamesA(
            module_, type,
            [](HMODULE, LPCSTR, LPSTR, LONG_PTR p) WINAPI -> BOOL {
                ++*reinterpret_cast<int*>(p);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&n));
        return n;
    }

    // One string of the table in one language, as stored (UTF-16); found false when absent.
    static std::wstring String(UINT id, WORD lang, bool* found = nullptr)
    {
        // Strings are stored in blocks of 16, numbered from 1. Id 101 is in block (101 >> 4) + 1 =
        // 7 at slot 101 & 15 = 5, and id 57344 is in block 3585 at slot 0.
        std::vector<BYTE> block = Raw(RT_STRING, MAKEINTRESOURCEA((id >> 4) + 1), lang);
        if (found != nullptr)
            *found = false;
        const WORD* p = reinterpret_cast<const WORD*>(block.data());
        const WORD* end = p + block.size() / 2;
        // A slot is a length in UTF-16 units followed by that many units, with no closing zero.
        // The slots have no index, so the earlier ones must be walked to reach the wanted one. For
        // a missing block p equals end and the loop does not run.
        for (UINT i = 0; p < end && i < 16; ++i) {
            WORD length = *p++;
            if (i == (id & 15)) {
                // An unused slot is stored as length 0, so an empty string and an absent one look
                // the same and both count as not found.
                if (found != nullptr)
                    *found = length > 0;
                return std::wstring(reinterpret_cast<const wchar_t*>(p), length);
            }
            p += length;
        }
        return std::wstring();
    }

    // Static because GoogleTest creates a new fixture object for each test, while the module is to
    // be loaded just once.
    static HMODULE module_;
};

HMODULE Resources::module_ = nullptr;

// ---------------------------------------------------------------------------------------
// String table

struct StringCase {
    UINT id;
    const char* english;    // UTF-8 here, compared as UTF-16
    const char* japanese;
};

// The version strings appear with their %d.%d unfilled, since the table is compared as stored and
// not as displayed.
const StringCase kStrings[] = {
    {101, "&About TarnwickSetup...", "TarnwickSetup のバージョン情報(&A)..."},
    {102,
     "Current Version : %d.%d\nThe required version of the Tarnwick Service has been already installed.\n"
     "This installation step is skipped.",
     "現在のバージョン : %d.%d\nすでに必要なバージョンのTarnwickサービスがインストールされています。\n"
     "Tarnwickサービスのインストールを中止します。"},
    {103,
     "Current Version : %d.%d\nThe old version of the Tarnwick Service has been installed.\n"
     "This old version will be uninstalled first.  And the new version will be installed.",
     "現在のバージョン : %d.%d\n古いバージョンのTarnwickサービスがインストールされています。\n"
     "まず、アンインストールを行い、その後最新版のインストールを行います。"},
    {104, "This software does not support the current OS.", "お使いの OS では本ソフトウェアはご利用できません。"},
    {57344, "Tarnwick Service Setup", "Tarnwickサービスセットアップ"},
};

TEST_F(Resources, StringsInBothLanguages)
{
    for (const StringCase& c : kStrings) {
        bool found = false;
        // String resets found before searching, so the same variable serves both languages without
        // carrying over the first result.
        std::wstring en = String(c.id, kEnglish, &found);
        EXPECT_TRUE(found) << c.id;
        EXPECT_EQ(FromUtf8(c.english), en) << c.id << ": " << Show(en);
        std::wstring ja = String(c.id, kJapanese, &found);
        EXPECT_TRUE(found) << c.id;
        EXPECT_EQ(FromUtf8(c.japanese), ja) << c.id << ": " << Show(ja);
    }
}

TEST_F(Resources, JapaneseTextIsRealUtf16)
{
    // A few code units spelled out, so that a wrong source code page cannot pass by
    // converting expectation and resource the same wrong way.
    std::wstring title = String(57344, kJapanese);
    const std::wstring expected = {L'T', L'a', L'r', L'n', L'w', L'i', L'c', L'k',
                                   0x30B5, 0x30FC, 0x30D3, 0x30B9, 0x30BB, 0x30C3, 0x30C8, 0x30A2, 0x30C3, 0x30D7};
    EXPECT_EQ(expected, title) << Show(title);
    std::wstring about = String(101, kJapanese);
    // The guard comes before the index below. "TarnwickSetup" takes units 0 to 12 and the space
    // unit 13, so unit 14 is the first Japanese character.
    ASSERT_GE(about.size(), 15u);
    EXPECT_EQ(0x306E, about[14]) << Show(about);   // の
}

TEST_F(Resources, StringBlocksExistOnlyInTheTwoLanguages)
{
    for (UINT block : {(101u >> 4) + 1, (57344u >> 4) + 1}) {
        std::vector<WORD> langs = Languages(RT_STRING, MAKEINTRESOURCEA(block));
        EXPECT_EQ((std::vector<WORD>{kEnglish, kJapanese}), langs) << block;
    }
    // Strings beside the five are empty slots.
    bool found = true;
    // found starts as true, so it must be String that clears it. Ids 100 and 105 are slots 4 and 9
    // of block 7, the block that holds 101 to 104, so this tests empty slots and not a missing
    // block.
    String(100, kEnglish, &found);
    EXPECT_FALSE(found);
    String(105, kJapanese, &found);
    EXPECT_FALSE(found);
}

// ---------------------------------------------------------------------------------------
// Dialog templates

struct Control {
    DWORD helpId, exStyle, style;
    short x, y, cx, cy;
    int id;                  // -1 is stored as 0xFFFF (classic) or 0xFFFFFFFF (extended)
    std::wstring cls;        // a predefined class as "#0x0080" etc.
    std::wstring text;       // an ordinal as "#128"
    // The size of the creation data after the control. Parse reads this count but skips no data
    // behind it, which holds because the templates are expected to have 0 here.
    WORD extra;
};

// One form for both template kinds. Parse starts from a zeroed object, so helpId, weight, italic
// and charset stay 0 for a classic template, which does not store them.
struct Dialog {
    bool extended;
    DWORD helpId, exStyle, style;
    short x, y, cx, cy;
    std::wstring menu, cls, caption;
    WORD pointSize, weight;
    BYTE italic, charset;
    std::wstring font;
    std::vector<Control> controls;
};

// Reads the template front to back in the byte order of the file. Past the end it returns zeros
// but keeps advancing, so Parse can detect an overrun from the position afterwards. It holds a
// reference, so the byte vector must outlive it.
class Reader {
public:
    explicit Reader(const std::vector<BYTE>& b) : b_(b) {}
    WORD Word()
    {
        WORD w = 0;
        // Copied with memcpy because the position need not be aligned for a WORD.
        if (pos_ + 2 <= b_.size())
            memcpy(&w, &b_[pos_], 2);
        pos_ += 2;
        return w;
    }
    DWORD Dword()
    {
        // The low word is read in a statement of its own, which fixes the order of the two reads.
        // Words 0x00C0 and 0x80C8 give 0x80C800C0.
        DWORD lo = Word();
        return lo | (static_cast<DWORD>(Word()) << 16);
    }
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() { return pos_ < b_.size() ? b_[pos_++] : (pos_++, 0); }
    // Reads a field that is either zero-terminated text or the marker 0xFFFF followed by a number.
    // 0xFFFF, 0x0080 becomes "#0x0080" in the class form, and 0xFFFF, 128 becomes "#128"
    // otherwise. A first word of 0 gives an empty string.
    std::wstring SzOrOrd(bool classOrdinalHex = false)
    {
        WORD first = Word();
        if (first == 0xFFFF) {
            WORD ord = Word();
            wchar_t buf[16];
            wsprintfW(buf, classOrdinalHex ? L"#0x%04X" : L"#%u", ord);
            return buf;
        }
        std::wstring s;
        // The position check ends the loop on text that lacks its closing zero because the data is
        // cut short.
        for (WORD c = first; c != 0 && pos_ <= b_.size(); c = Word())
            s += static_cast<wchar_t>(c);
        return s;
    }
    // Rounds up to a multiple of 4, counted from the start of the template: 18 becomes 20, and 20
    // stays.
    void AlignDword() { pos_ = (pos_ + 3) & ~static_cast<size_t>(3); }
    size_t Pos() const { return pos_; }

private:
    const std::vector<BYTE>& b_;
    size_t pos_ = 0;
};

Dialog Parse(const std::vector<BYTE>& bytes)
{
    Dialog d{};
    Reader r(bytes);
    // An extended template begins with the words 1 and 0xFFFF. In a classic one the same four
    // bytes are the style, low word first, which is why they are put together again below instead
    // of being read anew.
    WORD first = r.Word(), second = r.Word();
    d.extended = first == 1 && second == 0xFFFF;
    WORD count;
    if (d.extended) {
        d.helpId = r.Dword();
        d.exStyle = r.Dword();
        d.style = r.Dword();
    } else {
        d.style = first | (static_cast<DWORD>(second) << 16);
        d.exStyle = r.Dword();
    }
    count = r.Word();
    d.x = r.Short();
    d.y = r.Short();
    d.cx = r.Short();
    d.cy = r.Short();
    d.menu = r.SzOrOrd();
    d.cls = r.SzOrOrd();
    d.caption = r.SzOrOrd();
    // The font fields are stored only when this style bit is set. Reading them regardless would
    // shift everything after them.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Word();
        if (d.extended) {
            d.weight = r.Word();
            d.italic = r.Byte();
            d.charset = r.Byte();
        }
        d.font = r.SzOrOrd();
    }
    for (WORD i = 0; i < count; ++i) {
        // Control entries start on a DWORD boundary, while the texts before them can end on any
        // even offset. Without this step the fields would be read from the padding.
        r.AlignDword();
        Control c{};
        if (d.extended) {
            c.helpId = r.Dword();
            c.exStyle = r.Dword();
            c.style = r.Dword();
        } else {
            // The classic form stores style before exStyle, the reverse of the extended form
            // above.
            c.style = r.Dword();
            c.exStyle = r.Dword();
        }
        c.x = r.Short();
        c.y = r.Short();
        c.cx = r.Short();
        c.cy = r.Short();
        // The id has 32 bits in the extended form and 16 in the classic one. Going through short
        // extends the sign, so 0xFFFF becomes -1 and both forms compare alike.
        if (d.extended)
            c.id = static_cast<int>(r.Dword());
        else
            c.id = static_cast<short>(r.Word());
        c.cls = r.SzOrOrd(true);
        c.text = r.SzOrOrd();
        c.extra = r.Word();
        d.controls.push_back(c);
    }
    // The reader counts on past the end, so a truncated or misread template shows up here. Up to 3
    // bytes over are tolerated, the most that one alignment step can add. A plain EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_LE(r.Pos(), bytes.size() + 3);
    return d;
}

// Spelled exactly as SzOrOrd formats a class number, with four upper-case hex digits.
const wchar_t kButton[] = L"#0x0080";
const wchar_t kStatic[] = L"#0x0082";
// Full-width letters, so this must go through FromUtf8 before it can be compared with the
// template's font name.
const char kJapaneseFont[] = "ＭＳ Ｐゴシック";

struct ControlCase {
    const wchar_t* cls;
    int id;
    DWORD style;
    short x, y, cx, cy;
    // An owning string, unlike cls, because some expected texts are temporaries returned by
    // FromUtf8.
    std::wstring text;
};

void ExpectControls(const Dialog& d, const std::vector<ControlCase>& expected, const char* where)
{
    // Stops before the loop could index past the shorter list. It leaves this helper only, and the
    // calling test continues with its next language.
    ASSERT_EQ(expected.size(), d.controls.size()) << where;
    // Compared by position, so a changed order of controls fails even if the set of controls is
    // the same.
    for (size_t i = 0; i < expected.size(); ++i) {
        const Control& c = d.controls[i];
        const ControlCase& e = expected[i];
        SCOPED_TRACE(std::string(where) + " control " + std::to_string(i));
        EXPECT_EQ(std::wstring(e.cls), c.cls) << Show(c.cls);
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.style, c.style) << std::hex << c.style;
        EXPECT_EQ(0u, c.exStyle);
        EXPECT_EQ(0u, c.helpId);
        EXPECT_EQ(e.x, c.x);
        EXPECT_EQ(e.y, c.y);
        EXPECT_EQ(e.cx, c.cx);
        EXPECT_EQ(e.cy, c.cy);
        EXPECT_EQ(e.text, c.text) << Show(c.text);
        EXPECT_EQ(0, c.extra);
    }
}

TEST_F(Resources, AboutDialogIsAClassicTemplate)
{
    struct Lang {
        WORD lang;
        const char* caption;
        WORD pointSize;
        const char* font;
        short cx, cy, textCx, okX;
    };
    // The values that differ between the languages. The position, the styles and the remaining
    // control geometry are shared and written out once below.
    const Lang kLangs[] = {
        {kEnglish, "About TarnwickSetup", 8, "Microsoft Sans Serif", 257, 57, 155, 200},
        {kJapanese, "TarnwickSetup のバージョン情報", 9, kJapaneseFont, 254, 56, 150, 195},
    };
    for (const Lang& l : kLangs) {
        SCOPED_TRACE(l.lang);
        std::vector<BYTE> bytes = Raw(RT_DIALOG, MAKEINTRESOURCEA(IDD_ABOUTBOX), l.lang);
        // Must come before Parse, which would turn an empty vector into a zeroed dialog and bury
        // the cause under many mismatches.
        ASSERT_FALSE(bytes.empty());
        Dialog d = Parse(bytes);
        EXPECT_FALSE(d.extended);
        EXPECT_EQ(0x80C800C0u, d.style) << std::hex << d.style;
        EXPECT_EQ(0u, d.exStyle);
        EXPECT_EQ(0, d.x);
        EXPECT_EQ(0, d.y);
        EXPECT_EQ(l.cx, d.cx);
        EXPECT_EQ(l.cy, d.cy);
        EXPECT_EQ(L"", d.menu);
        EXPECT_EQ(L"", d.cls);
        EXPECT_EQ(FromUtf8(l.caption), d.caption) << Show(d.caption);
        EXPECT_EQ(l.pointSize, d.pointSize);
        EXPECT_EQ(FromUtf8(l.font), d.font) << Show(d.font);
        ExpectControls(d,
                       {
                           {kStatic, -1, 0x50000003, 11, 17, 20, 20, L"#128"},
                           {kStatic, -1, 0x50020080, 40, 10, l.textCx, 8, L"TarnwickSetup Version 1.23"},
                           {kStatic, -1, 0x50020000, 40, 25, l.textCx, 8, FromUtf8(TARNWICK_LEGAL_NOTICE)},
                           {kButton, IDOK, 0x50030001, l.okX, 10, 50, 14, L"OK"},
                       },
                       "dialog 100");
    }
}

TEST_F(Resources, MainDialogIsAnExtendedTemplate)
{
    struct Lang {
        WORD lang;
        const char* caption;
        WORD pointSize;
        const char* font;
        const char* cancel;
        const char* note;
    };
    const Lang kLangs[] = {
        {kEnglish, "Tarnwick Service Setup", 8, "Microsoft Sans Serif", "Cancel",
         "// This dialog is dummy. DoModal() is not called."},
        {kJapanese, "Tarnwickサービスセットアップ", 9, kJapaneseFont, "キャンセル",
         "// このダイアログはダミー。DoModal()は呼ばれない。"},
    };
    for (const Lang& l : kLangs) {
        SCOPED_TRACE(l.lang);
        std::vector<BYTE> bytes = Raw(RT_DIALOG, MAKEINTRESOURCEA(IDD_TARNWICKSETUP_DIALOG), l.lang);
        ASSERT_FALSE(bytes.empty());
        Dialog d = Parse(bytes);
        // Only an extended template can carry the help id, weight, italic flag and character set
        // that are checked below.
        EXPECT_TRUE(d.extended);
        EXPECT_EQ(0u, d.helpId);
        EXPECT_EQ(0x90C800C0u, d.style) << std::hex << d.style;
        EXPECT_EQ(0x00040000u, d.exStyle) << std::hex << d.exStyle;
        EXPECT_EQ(0, d.x);
        EXPECT_EQ(0, d.y);
        EXPECT_EQ(320, d.cx);
        EXPECT_EQ(200, d.cy);
        EXPECT_EQ(L"", d.menu);
        EXPECT_EQ(L"", d.cls);
        EXPECT_EQ(FromUtf8(l.caption), d.caption) << Show(d.caption);
        EXPECT_EQ(l.pointSize, d.pointSize);
        // The font's weight, italic flag and character set are read between point size and font
        // name, so a wrong value here may also mean that the parser lost its place.
        EXPECT_EQ(0, d.weight);
        EXPECT_EQ(0, d.italic);
        EXPECT_EQ(1, d.charset);
        EXPECT_EQ(FromUtf8(l.font), d.font) << Show(d.font);
        ExpectControls(d,
                       {
                           {kButton, IDOK, 0x50010001, 260, 7, 50, 14, L"OK"},
                           {kButton, IDCANCEL, 0x50010000, 260, 23, 50, 14, FromUtf8(l.cancel)},
                           {kStatic, -1, 0x50020000, 50, 90, 200, 8, FromUtf8(l.note)},
                       },
                       "dialog 102");
    }
}

TEST_F(Resources, DialogsExistOnlyInTheTwoLanguages)
{
    EXPECT_EQ((std::vector<WORD>{kEnglish, kJapanese}), Languages(RT_DIALOG, MAKEINTRESOURCEA(IDD_ABOUTBOX)));
    EXPECT_EQ((std::vector<WORD>{kEnglish, kJapanese}),
              Languages(RT_DIALOG, MAKEINTRESOURCEA(IDD_TARNWICKSETUP_DIALOG)));
    // The two dialogs exist in two languages each, yet the count is 2 because it goes by name. A
    // third dialog would fail here even if the two checks above pass.
    EXPECT_EQ(2, CountNames(RT_DIALOG));
}

// ---------------------------------------------------------------------------------------
// Icon

#pragma pack(push, 2)
struct GroupEntry {
    // With 2-byte packing an entry takes 14 bytes, as in the resource. Default alignment would pad
    // it to 16 and misplace the second and third entries.
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    // The name of the RT_ICON resource that holds this image's bits.
    WORD id;
};
#pragma pack(pop)

TEST_F(Resources, IconGroupHoldsThreeImagesInOrder)
{
    EXPECT_EQ(1, CountNames(RT_GROUP_ICON));
    EXPECT_EQ(std::vector<WORD>{kNeutral}, Languages(RT_GROUP_ICON, MAKEINTRESOURCEA(IDR_MAINFRAME)));
    std::vector<BYTE> group = Raw(RT_GROUP_ICON, MAKEINTRESOURCEA(IDR_MAINFRAME), kNeutral);
    // The three header words are read directly from the bytes, so at least 6 must be there.
    ASSERT_GE(group.size(), 6u);
    const WORD* header = reinterpret_cast<const WORD*>(group.data());
    EXPECT_EQ(0, header[0]);
    EXPECT_EQ(1, header[1]);   // icons, not cursors
    ASSERT_EQ(3, header[2]);
    // 6 bytes of header and three entries of 14 make 48. Checking this first keeps the entry
    // access below within the data.
    ASSERT_EQ(6u + 3 * sizeof(GroupEntry), group.size());
    const GroupEntry* entries = reinterpret_cast<const GroupEntry*>(group.data() + 6);

    struct Expected {
        int size, bits, colours;
    };
    // Listed in stored order. The colour count is a single byte, so 256 colours do not fit and the
    // 8-bit images have 0 there.
    const Expected kImages[] = {{32, 4, 16}, {48, 8, 0}, {32, 8, 0}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const GroupEntry& e = entries[i];
        EXPECT_EQ(kImages[i].size, e.width);
        EXPECT_EQ(kImages[i].size, e.height);
        EXPECT_EQ(kImages[i].colours, e.colorCount);
        EXPECT_EQ(kImages[i].bits, e.bitCount);
        // The image itself: a bitmap header of that size and depth, twice the height
        // for the mask, of the size that the group states.
        std::vector<BYTE> image = Raw(RT_ICON, MAKEINTRESOURCEA(e.id), kNeutral);
        // Checks the group's stated size against the real one before the header is read, so a
        // wrong id or a missing image stops here.
        ASSERT_EQ(e.bytesInRes, image.size());
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        const BITMAPINFOHEADER* bih = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
        EXPECT_EQ(sizeof(BITMAPINFOHEADER), bih->biSize);
        EXPECT_EQ(kImages[i].size, bih->biWidth);
        EXPECT_EQ(2 * kImages[i].size, bih->biHeight);
        EXPECT_EQ(kImages[i].bits, bih->biBitCount);
        // Bitmap rows are padded to whole 32-bit units. A 48-pixel row takes 48 bytes at 8 bits,
        // and its 1-bit mask row takes 8 bytes, rounded up from 6.
        const int stride = ((kImages[i].size * kImages[i].bits + 31) / 32) * 4;
        const int maskStride = ((kImages[i].size + 31) / 32) * 4;
        // Header, colour table of 4 bytes per colour, then image and mask rows. The 32-pixel 4-bit
        // image gives 40 + 64 + (16 + 4) * 32 = 744 bytes, and the 48-pixel 8-bit one 40 + 1024 +
        // (48 + 8) * 48 = 3752.
        const size_t expectedBytes = sizeof(BITMAPINFOHEADER) + (size_t{1} << kImages[i].bits) * 4 +
                                     static_cast<size_t>((stride + maskStride) * kImages[i].size);
        EXPECT_EQ(expectedBytes, image.size());
    }
}

// ---------------------------------------------------------------------------------------
// Manifest

TEST_F(Resources, ManifestOnlyRequestsAdministratorRights)
{
    EXPECT_EQ(1, CountNames(RT_MANIFEST));
    // The language itself is not prescribed, just that there is exactly one, and the manifest is
    // then read in whichever it is.
    std::vector<WORD> langs = Languages(RT_MANIFEST, MAKEINTRESOURCEA(1));
    ASSERT_EQ(1u, langs.size());
    std::vector<BYTE> bytes = Raw(RT_MANIFEST, MAKEINTRESOURCEA(1), langs[0]);
    // The bytes are searched as plain text, not parsed as XML, so the expected elements must match
    // to the letter, including attribute order and spacing.
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(std::string::npos,
              text.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"))
        << text;
    EXPECT_NE(std::string::npos, text.find("<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">"));
    // These words must not occur anywhere in the text, and an XML comment that mentions one would
    // fail too.
    for (const char* absent : {"dependency", "compatibility", "asInvoker", "dpiAware", "supportedOS"})
        EXPECT_EQ(std::string::npos, text.find(absent)) << absent;
}

// ---------------------------------------------------------------------------------------
// Version block

std::wstring VersionString(std::vector<BYTE> block, const wchar_t* table, const wchar_t* key)
{
    // The table name is the language and code page in hex, as in 040904b0, and selects one
    // language's strings within the block.
    std::wstring path = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
    void* value = nullptr;
    UINT length = 0;
    // The returned pointer leads into the block, which is this function's own copy, so the text is
    // copied into a string before the block goes away.
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || value == nullptr)
        return L"<missing>";
    std::wstring s(static_cast<const wchar_t*>(value), length);
    // The reported length can include the closing zero, which would make an otherwise equal string
    // compare as different.
    while (!s.empty() && s.back() == L'\0')
        s.pop_back();
    return s;
}

TEST_F(Resources, VersionBlockPerLanguage)
{
    EXPECT_EQ((std::vector<WORD>{kEnglish, kJapanese}), Languages(RT_VERSION, MAKEINTRESOURCEA(1)));
    struct Lang {
        WORD lang;
        const wchar_t* table;
        const char* description;
        const char* product;
    };
    const Lang kLangs[] = {
        {kEnglish, L"040904b0", "Tarnwick Service Setup", "Tarnwick Service"},
        {kJapanese, L"041104b0", "Tarnwickサービス セットアップ", "Tarnwickサービス"},
    };
    for (const Lang& l : kLangs) {
        SCOPED_TRACE(l.lang);
        std::vector<BYTE> block = Raw(RT_VERSION, MAKEINTRESOURCEA(1), l.lang);
        ASSERT_FALSE(block.empty());
        block.resize(block.size() * 2 + 64);   // VerQueryValue may want room behind the block

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The path "\" asks for the fixed part. The pointer refers to the block's own memory, so
        // the block must not be resized from here on.
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), length);
        EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
        EXPECT_EQ(MAKELONG(3, 1), fixed->dwFileVersionMS);
        EXPECT_EQ(MAKELONG(18, 0), fixed->dwFileVersionLS);
        EXPECT_EQ(MAKELONG(3, 1), fixed->dwProductVersionMS);
        EXPECT_EQ(MAKELONG(18, 0), fixed->dwProductVersionLS);
        EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
        EXPECT_EQ(0u, fixed->dwFileFlags);
        EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
        EXPECT_EQ(static_cast<DWORD>(VFT_APP), fixed->dwFileType);
        EXPECT_EQ(0u, fixed->dwFileSubtype);

        WORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&translation), &length));
        // Four bytes are exactly one pair of language and code page. 1200 is 0x04B0, which
        // together with language 0x0409 gives the table name 040904b0.
        ASSERT_EQ(4u, length);
        EXPECT_EQ(l.lang, translation[0]);
        EXPECT_EQ(1200, translation[1]);

        struct Value {
            const wchar_t* key;
            std::wstring expected;
        };
        const Value kValues[] = {
            {L"CompanyName", FromUtf8(TARNWICK_COMPANY_NAME)},
            {L"FileDescription", FromUtf8(l.description)},
            {L"FileVersion", L"1, 3, 0, 18"},
            {L"InternalName", L"TarnwickSetup"},
            {L"LegalCopyright", FromUtf8(TARNWICK_LEGAL_NOTICE)},
            {L"OriginalFilename", L"TarnwickSetup.exe"},
            {L"ProductName", FromUtf8(l.product)},
            {L"ProductVersion", L"1.30"},
        };
        for (const Value& v : kValues) {
            // A missing key or table comes back as the text <missing>, so it fails as an ordinary
            // mismatch and the loop still checks the remaining keys.
            std::wstring got = VersionString(block, l.table, v.key);
            EXPECT_EQ(v.expected, got) << Show(v.key) << ": " << Show(got);
        }
        // The other language's table is not in this block.
        EXPECT_EQ(L"<missing>", VersionString(block, l.lang == kEnglish ? L"041104b0" : L"040904b0", L"ProductName"));
    }
}

}  // namespace
