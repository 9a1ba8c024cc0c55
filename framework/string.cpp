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

BOOL CString::LoadString(UINT id)
{
    // The table is read directly: LoadStringA stops short of its buffer's end rather than
    // split a double-byte character, so a cut text looks complete. Strings sit in blocks of
    // 16, each a UTF-16 length followed by that many characters.
    Empty();
    HINSTANCE module = AfxGetResourceHandle();
    HRSRC block = FindResourceA(module, MAKEINTRESOURCEA((LOWORD(id) >> 4) + 1), RT_STRING);
    const WCHAR* entry = block ? static_cast<const WCHAR*>(LockResource(LoadResource(module, block))) : nullptr;
    if (entry == nullptr)
        return FALSE;
    for (UINT i = 0; i < (id & 15u); ++i)
        entry += 1 + *entry;
    const int units = *entry++;
    const int bytes = units ? WideCharToMultiByte(CP_ACP, 0, entry, units, nullptr, 0, nullptr, nullptr) : 0;
    if (bytes <= 0)
        return FALSE;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(bytes) + 1));
    if (text == nullptr)
        return FALSE;
    WideCharToMultiByte(CP_ACP, 0, entry, units, text, bytes, nullptr, nullptr);
    text[bytes] = '\0';
    data_ = text;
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
