// Whether UTF-16 text has an exact form in an ANSI code page: every character with an
// equivalent of its own, no best-fit look-alike (a full-width backslash taken for a real one)
// and no default character. Shared by the framework (which texts a message box can show) and
// the support library (which paths name the same file in ANSI).
#pragma once

#include <windows.h>

namespace tarnwick {

// WC_ERR_INVALID_CHARS, which the headers of a Windows 2000 target leave out; only a UTF-8
// ANSI code page (Windows 10 on) is converted with it.
constexpr DWORD kUtf8ErrInvalidChars = 0x80;

// The conversion flags that refuse anything but an exact form: UTF-8 carries every character
// and takes no best-fit flag; it refuses a lone surrogate.
inline DWORD ExactAnsiFlags(UINT codePage)
{
    return codePage == CP_UTF8 ? kUtf8ErrInvalidChars : WC_NO_BEST_FIT_CHARS;
}

// Bytes of the exact form of `units` units of text in codePage (CP_ACP: the system's), 0 when
// it has none. Out of line, so that the libraries linked into one program share one copy.
__attribute__((noinline)) inline int ExactAnsiBytes(UINT codePage, const wchar_t* text, int units)
{
    if (text == nullptr || units <= 0)
        return 0;
    if (codePage == CP_ACP)
        codePage = GetACP();
    BOOL usedDefault = FALSE;
    const int bytes = WideCharToMultiByte(codePage, ExactAnsiFlags(codePage), text, units, nullptr, 0, nullptr,
                                          codePage == CP_UTF8 ? nullptr : &usedDefault);
    return usedDefault || bytes < 0 ? 0 : bytes;
}

}  // namespace tarnwick
