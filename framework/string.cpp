// CString: ANSI text on the C runtime heap (no operator new, so no exception support).
#include "framework.h"

#include "exact_ansi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int TextLength(const char* text)
{
    return text ? static_cast<int>(strlen(text)) : 0;
}

// The largest text any operation builds; beyond it a result stays empty.
constexpr int kMaxTextBytes = 0x1000000;
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

}  // namespace

CString::CString(const char* text)
{
    Assign(text, TextLength(text));
}

CString::CString(const CString& other)
{
    Assign(other.data_, other.length_);
}

CString::CString(CString&& other) noexcept : data_(other.data_), length_(other.length_)
{
    other.data_ = nullptr;
    other.length_ = 0;
}

CString::~CString()
{
    free(data_);
}

void CString::Empty()
{
    free(data_);
    data_ = nullptr;
    length_ = 0;
}

void CString::Assign(const char* text, int length)
{
    if (length <= 0) {
        Empty();
        return;
    }
    char* block = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (block == nullptr) {
        Empty();
        return;
    }
    memcpy(block, text, static_cast<size_t>(length));   // text may lie inside data_
    block[length] = '\0';
    free(data_);
    data_ = block;
    length_ = length;
}

void CString::Append(const char* text, int length)
{
    if (length <= 0)
        return;
    if (length > kMaxTextBytes - length_) {
        Empty();
        return;
    }
    char* block = static_cast<char*>(malloc(static_cast<size_t>(length_) + static_cast<size_t>(length) + 1));
    if (block == nullptr) {
        Empty();
        return;
    }
    if (length_ > 0)
        memcpy(block, data_, static_cast<size_t>(length_));
    memcpy(block + length_, text, static_cast<size_t>(length));   // text may lie inside data_
    block[length_ + length] = '\0';
    free(data_);
    data_ = block;
    length_ += length;
}

CString& CString::operator=(const char* text)
{
    Assign(text, TextLength(text));
    return *this;
}

CString& CString::operator=(const CString& other)
{
    if (this != &other)
        Assign(other.data_, other.length_);
    return *this;
}

CString& CString::operator=(CString&& other) noexcept
{
    if (this != &other) {
        free(data_);
        data_ = other.data_;
        length_ = other.length_;
        other.data_ = nullptr;
        other.length_ = 0;
    }
    return *this;
}

CString& CString::operator+=(const char* text)
{
    Append(text, TextLength(text));
    return *this;
}

CString& CString::operator+=(const CString& other)
{
    Append(other.data_, other.length_);
    return *this;
}

CString operator+(const CString& a, const char* b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(const char* a, const CString& b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(const CString& a, const CString& b)
{
    CString r(a);
    r += b;
    return r;
}

BOOL AfxConvertsWhole(UINT codePage, const WCHAR* text, int units)
{
    return tarnwick::ExactAnsiBytes(codePage, text, units) > 0;
}

namespace {

// The block of the string table that holds string `id`: in `language`, or (0) the copy the
// resource loader picks. Strings sit in blocks of 16.
HRSRC FindBlock(HINSTANCE module, UINT id, WORD language)
{
    const LPCSTR block = MAKEINTRESOURCEA((LOWORD(id) >> 4) + 1);
    return language != 0 ? FindResourceExA(module, RT_STRING, block, language) : FindResourceA(module, block, RT_STRING);
}

// Whether the loader picks the English block for string id (or finds none at all).
bool PicksEnglish(HINSTANCE module, UINT id)
{
    return FindBlock(module, id, 0) == FindBlock(module, id, kEnglishUs);
}

}  // namespace

// The table is read directly: LoadStringA stops short of its buffer's end rather than split a
// double-byte character, so a cut text looks complete. Each string of a block is a UTF-16
// length followed by that many characters.
BOOL CString::LoadCopy(HINSTANCE module, UINT id, WORD language, int maxBytes, bool wholeOnly)
{
    const HRSRC block = FindBlock(module, id, language);
    const WCHAR* text = block ? static_cast<const WCHAR*>(LockResource(LoadResource(module, block))) : nullptr;
    if (text == nullptr)
        return FALSE;
    for (UINT i = 0; i < (id & 15u); ++i)
        text += 1 + *text;
    int units = *text++;
    // The A calls that show the text read it in the system's ANSI code page; a copy it cannot
    // carry whole would show question marks.
    int bytes = wholeOnly ? tarnwick::ExactAnsiBytes(CP_ACP, text, units)
                          : WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr);
    while (bytes > maxBytes && units > 0) {   // whole characters only
        units -= units > 1 && IS_HIGH_SURROGATE(text[units - 2]) ? 2 : 1;
        bytes = units ? WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr) : 0;
    }
    if (bytes <= 0)
        return FALSE;
    char* converted = static_cast<char*>(malloc(static_cast<size_t>(bytes) + 1));
    if (converted == nullptr)
        return FALSE;
    WideCharToMultiByte(CP_ACP, 0, text, units, converted, bytes, nullptr, nullptr);
    converted[bytes] = '\0';
    free(data_);
    data_ = converted;
    length_ = bytes;
    return TRUE;
}

BOOL CString::LoadString(UINT id)
{
    return LoadString(AfxGetResourceHandle(), id, kMaxTextBytes);
}

BOOL CString::LoadString(HINSTANCE module, UINT id, int maxBytes)
{
    // The copy the loader picks when it shows whole; else the English one, also for a string
    // missing or empty in the picked language. A copy that would show question marks is none.
    Empty();
    return LoadCopy(module, id, 0, maxBytes, true) || LoadCopy(module, id, kEnglishUs, maxBytes, false);
}

void AfxLoadStringPair(HINSTANCE module, UINT id, UINT partner, int partnerBytes, CString& text,
                       CString& partnerText)
{
    // The loader picks every block by the same order of languages: two copies that are not
    // the English ones are of the language it prefers. The English pass takes what there is.
    for (bool english = PicksEnglish(module, id) != PicksEnglish(module, partner);; english = true) {
        const WORD language = english ? kEnglishUs : 0;
        text.Empty();
        if ((text.LoadCopy(module, id, language, kMaxTextBytes, !english) || english) &&
            (partnerText.LoadCopy(module, partner, language, partnerBytes, !english) || english))
            return;
    }
}

void CString::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const char* format, va_list args)
{
    // msvcrt's _vsnprintf gives -1 when the text does not fit: retry with a larger buffer.
    for (int size = 256; size <= kMaxTextBytes; size *= 2) {
        char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
        if (buffer == nullptr)
            break;
        va_list copy;
        va_copy(copy, args);
        int n = _vsnprintf(buffer, static_cast<size_t>(size), format, copy);
        va_end(copy);
        if (n >= 0 && n < size) {
            Assign(buffer, n);
            free(buffer);
            return;
        }
        free(buffer);
    }
    Empty();
}
