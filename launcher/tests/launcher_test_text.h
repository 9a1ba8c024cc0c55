// Expected texts of the launcher's tests in both languages, as UTF-16, and comparison with
// the ANSI text that the windows hold.
#pragma once

#include <windows.h>

#include <stdlib.h>
#include <string>

namespace tarnwick::test {

// The language the test run expects: the system's display language, Japanese or English.
inline bool JapaneseRun() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE; }

// True unless the bench set up a display language (TARNWICK_TEST_LANG) that did not take: a
// Japanese run that shows English proves nothing.
inline bool BenchLanguageInForce()
{
    const char* lang = getenv("TARNWICK_TEST_LANG");
    return lang == nullptr || std::strtoul(lang, nullptr, 0) == GetUserDefaultUILanguage();
}

// Why the system's display language cannot run the text tests; empty when it can.
inline std::string UnknownLanguage()
{
    const LANGID ui = GetUserDefaultUILanguage();
    if (PRIMARYLANGID(ui) == LANG_JAPANESE || PRIMARYLANGID(ui) == LANG_ENGLISH)
        return std::string();
    char text[64];
    wsprintfA(text, "needs an English or Japanese display language, not %04x", ui);
    return text;
}

inline std::wstring Widen(const std::string& ansi)
{
    if (ansi.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &w[0], n);
    return w;
}

inline std::string Narrow(const std::wstring& wide)
{
    if (wide.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &a[0], n, nullptr, nullptr);
    return a;
}

inline const wchar_t* Pick(const wchar_t* english, const wchar_t* japanese)
{
    return JapaneseRun() ? japanese : english;
}

// Printable form for failure messages.
inline std::string Show(const std::wstring& w)
{
    std::string s;
    for (wchar_t c : w) {
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char hex[12];
            wsprintfA(hex, "\\u%04X", static_cast<unsigned>(c));
            s += hex;
        }
    }
    return s;
}

const wchar_t kTitleEn[] = L"Tarnwick Service Setup";
const wchar_t kTitleJa[] = L"Tarnwickサービスセットアップ";
const wchar_t kAboutMenuEn[] = L"&About TarnwickSetup...";
const wchar_t kAboutMenuJa[] = L"TarnwickSetup のバージョン情報(&A)...";
const wchar_t kAboutCaptionEn[] = L"About TarnwickSetup";
const wchar_t kAboutCaptionJa[] = L"TarnwickSetup のバージョン情報";

}  // namespace tarnwick::test
