// tarnwick-check's command line, parsed by a pure function.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarnwick::check {

constexpr char kUsage[] =
    "usage: tarnwick-check [--pipe NAME] [--exchange 0107|0207|0002 --text TEXT [--input HEX] "
    "[--output-length N]]\n";
constexpr DWORD kDefaultOutputLength = 16;
constexpr DWORD kMaxOutputLength = 1u << 20;

struct CheckOptions {
    std::string pipe;          // empty: the default pipe name
    WORD exchange = 0;         // 0: no call is sent
    std::string text;
    std::vector<BYTE> input;   // 0x0002 only
    DWORD outputLength = kDefaultOutputLength;   // 0x0002 only
};

// Parses argv[1..argc-1]. False on a usage error, with what was wrong in *problem.
// --text, --input and --output-length need --exchange, --exchange needs --text, and --input
// and --output-length belong to 0002 only; each option may be given once.
bool ParseCheckOptions(int argc, const char* const* argv, CheckOptions* options, std::string* problem);

// Pairs of hexadecimal digits, either case; the empty text gives no bytes.
bool ParseHex(const char* text, std::vector<BYTE>* bytes);

}  // namespace tarnwick::check
