// CString: ANSI text on the C runtime heap (no operator new, so no exception support).
#include "framework.h"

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
// WC_ERR_INVALID_CHARS, which the headers of a Windows 2000 target leave out; only a UTF-8
// ANSI code page (Windows 10 on) is converted with it.
constexpr DWORD kUtf8ErrInvalidChars = 0x80;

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
    if (codePage == CP_ACP)
        codePage = GetACP();
    // UTF-8 carries every character and takes neither flag below; it refuses a lone surrogate.
    const bool utf8 = codePage == CP_UTF8;
    BOOL usedDefault = FALSE;
    const int bytes = WideCharToMultiByte(codePage, utf8 ? kUtf8ErrInvalidChars : WC_NO_BEST_FIT_CHARS, text, units,
                                          nullptr, 0, nullptr, utf8 ? nullptr : &usedDefault);
    return bytes > 0 && !usedDefault;
}

namespace {

// The UTF-16 text of string `id`: the copy the resource loader picks, or the one of
// `language`. The table is read directly: LoadStringA stops short of its buffer's end rather
// than split a double-byte character, so a cut text looks complete. Strings sit in blocks
// of 16, each a UTF-16 length followed by that many characters.
const WCHAR* FindTableString(HINSTANCE module, UINT id, WORD language, int* units)
{
    const LPCSTR block = MAKEINTRESOURCEA((LOWORD(id) >> 4) + 1);
    HRSRC found = language != 0 ? FindResourceExA(module, RT_STRING, block, language)
                                : FindResourceA(module, block, RT_STRING);
    const WCHAR* entry = found ? static_cast<const WCHAR*>(LockResource(LoadResource(module, found))) : nullptr;
    if (entry == nullptr)
        return nullptr;
    for (UINT i = 0; i < (id & 15u); ++i)
        entry += 1 + *entry;
    *units = *entry;
    return entry + 1;
}

}  // namespace

BOOL CString::LoadString(UINT id)
{
    return LoadString(AfxGetResourceHandle(), id, kMaxTextBytes);
}

BOOL CString::LoadString(HINSTANCE module, UINT id, int maxBytes)
{
    // The A calls that show the text read it in the system's ANSI code page. A copy that
    // code page cannot carry whole would show question marks: the English one is shown.
    Empty();
    int units = 0;
    const WCHAR* text = FindTableString(module, id, 0, &units);
    if (text != nullptr && units > 0 && !AfxConvertsWhole(CP_ACP, text, units)) {
        int englishUnits = 0;
        const WCHAR* english = FindTableString(module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &englishUnits);
        if (english != nullptr && englishUnits > 0) {
            text = english;
            units = englishUnits;
        }
    }
    if (text == nullptr)
        return FALSE;
    int bytes = units ? WideCharToMultiByte(CP_ACP, 0, text, units, nullptr, 0, nullptr, nullptr) : 0;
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
    data_ = converted;
    length_ = bytes;
    return TRUE;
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
