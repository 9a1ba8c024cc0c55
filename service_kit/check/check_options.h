// tarnwick-check's command line, parsed by pure functions.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarnwick::check {

constexpr char kUsage[] =
    "usage: tarnwick-check [--pipe \\\\.\\pipe\\NAME] [--all | --exchange 0107|0207|0002 --text TEXT [--input HEX] "
    "[--output-length N]]\n"
    "       tarnwick-check --help\n";
constexpr DWORD kDefaultOutputLength = 16;
constexpr DWORD kMaxOutputLength = 1u << 20;

struct CheckOptions {
    bool help = false;         // --help or -h: print the usage and the checks, nothing is sent
    std::string pipe;          // empty: the default pipe name
    bool all = false;          // --all: every check, with every request type and each mapped call
    WORD exchange = 0;         // 0: no call is sent
    std::string text;
    std::vector<BYTE> input;   // 0x0002 only
    DWORD outputLength = kDefaultOutputLength;   // 0x0002 only
};

// Parses argv[1..argc-1]. False on a usage error, with what was wrong in *problem.
// --text, --input and --output-length need --exchange, --exchange needs --text, and --input
// and --output-length belong to 0002 only, --all goes without them; each option may be given
// once. --help (or -h)
// stands alone.
bool ParseCheckOptions(int argc, const char* const* argv, CheckOptions* options, std::string* problem);

// Pairs of hexadecimal digits, either case; the empty text gives no bytes.
bool ParseHex(const char* text, std::vector<BYTE>* bytes);

// Whether name is a pipe's full name: \\.\pipe\NAME or \\SERVER\pipe\NAME, NAME not empty.
bool IsFullPipeName(const char* name);

// The argument in the code page, when every character of it is there exactly: converted
// without best-fit substitutes and back again to the same text. False when the code page
// would change it (the call would carry another text than the one given).
bool ToCodePage(const wchar_t* argument, UINT codePage, std::string* converted);

// The usage, every check with its duty, and the exit codes: what --help prints.
std::string HelpText();

}  // namespace tarnwick::check
