#include "check_options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check_list.h"

namespace tarnwick::check {
namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseCount(const char* text, DWORD* value)
{
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit. A number too large for it comes back as its maximum, which
    // the range check below refuses, so errno need not be read.
    if (text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (*end != '\0' || parsed == 0 || parsed > kMaxOutputLength)
        return false;
    *value = static_cast<DWORD>(parsed);
    return true;
}

}  // namespace

// "0aFF" gives the bytes 0A and FF; an empty text gives no bytes and succeeds. An odd length is
// refused before `bytes` is touched, but a bad digit leaves the pairs read so far in it, so the
// content counts only when the result is true.
bool ParseHex(const char* text, std::vector<BYTE>* bytes)
{
    const size_t n = strlen(text);
    if (n % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < n; i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes->push_back(static_cast<BYTE>(hi << 4 | lo));
    }
    return true;
}

// Takes \\HOST\pipe\NAME with a host of at least one character, "." or a machine's name, and
// "pipe" in either case. The first character is tested first, so an empty text is never read past
// its NUL.
bool IsFullPipeName(const char* name)
{
    if (name[0] != '\\' || name[1] != '\\')
        return false;
    const char* host = name + 2;
    const char* slash = strchr(host, '\\');
    if (!slash || slash == host)
        return false;
    return _strnicmp(slash, "\\pipe\\", 6) == 0 && slash[6] != '\0';
}

bool ToCodePage(const wchar_t* argument, UINT codePage, std::string* converted)
{
    converted->clear();
    if (argument[0] == L'\0')
        return true;
    // UTF-8 holds every character, and takes neither the flag nor the question.
    const bool utf8 = codePage == CP_UTF8;
    // Without this flag a character missing from the code page could quietly become a similar one.
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* askDefault = utf8 ? nullptr : &usedDefault;
    // The length -1 makes the count include the NUL: "abc" gives 4 in a single-byte code page. The
    // last resize takes that NUL off again.
    const int n = WideCharToMultiByte(codePage, flags, argument, -1, nullptr, 0, nullptr, askDefault);
    if (n <= 0 || usedDefault)
        return false;
    std::string bytes(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(codePage, flags, argument, -1, &bytes[0], n, nullptr, askDefault) != n || usedDefault)
        return false;
    // Back again: a code page whose table maps a character to another one without using its
    // default character shows here.
    const int back = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.c_str(), -1, nullptr, 0);
    if (back <= 0)
        return false;
    std::wstring wide(static_cast<size_t>(back), L'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.c_str(), -1, &wide[0], back);
    // For UTF-8 this also catches half of a surrogate pair, which has no encoding and returns as a
    // different character.
    if (wcscmp(wide.c_str(), argument) != 0)
        return false;
    bytes.resize(static_cast<size_t>(n) - 1);
    *converted = std::move(bytes);
    return true;
}

std::string HelpText()
{
    std::string text = kUsage;
    text += "\nConnects to the running Tarnwick Service and prints one line per check: PASS, FAIL or SKIP,\n"
            "its id and what it saw; under a FAIL, the duty, the request sent last and what came back.\n"
            "Without options it sends nothing a service acts on beyond the set-up and release of mappings\n"
            "(Request0106 and Request0100) and requests it must refuse, so it is safe against a production\n"
            "service; its last lines name the checks it did not judge. --exchange sends that call for real,\n"
            "with the text (and input) given. --all judges every check: it sends each of the fifteen request\n"
            "types, 0x0107, 0x0207 and 0x0002 each with two inputs, and 200 mapped calls at once, whose effect\n"
            "is the service's own; run it against a test installation.\n"
            "The mapping set-up always goes to the default pipe, \\\\.\\pipe\\TarnwickPipe, as the client's does.\n"
            "\nChecks (* only with --exchange or --all, ** only with --all):\n";
    for (const CheckInfo& c : kChecks) {
        const char* mark = c.scope == Scope::kCall ? "*" : c.scope == Scope::kAllOnly ? "**" : "";
        char line[512];
        snprintf(line, sizeof(line), "  %-17s %-2s %s\n", c.name, mark, c.duty);
        text += line;
    }
    text += "\nExit codes:\n"
            "  0  nothing failed\n"
            "  1  a check failed\n"
            "  2  usage error (nothing was sent)\n"
            "  3  no service answers (there is no pipe of that name)\n";
    return text;
}

bool ParseCheckOptions(int argc, const char* const* argv, CheckOptions* options, std::string* problem)
{
    CheckOptions parsed;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        parsed.help = true;
        *options = std::move(parsed);
        return true;
    }
    bool pipe = false, exchange = false, text = false, input = false, outputLength = false;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        bool* seen = nullptr;
        if (strcmp(option, "--all") == 0) {
            if (parsed.all) {
                *problem = "--all given twice";
                return false;
            }
            parsed.all = true;
            continue;
        }
        if (strcmp(option, "--pipe") == 0)
            seen = &pipe;
        else if (strcmp(option, "--exchange") == 0)
            seen = &exchange;
        else if (strcmp(option, "--text") == 0)
            seen = &text;
        else if (strcmp(option, "--input") == 0)
            seen = &input;
        else if (strcmp(option, "--output-length") == 0)
            seen = &outputLength;
        if (!seen) {
            *problem = strcmp(option, "--help") == 0 || strcmp(option, "-h") == 0
                           ? std::string(option) + " stands alone"
                           : std::string("unknown argument ") + option;
            return false;
        }
        if (*seen) {
            *problem = std::string(option) + " given twice";
            return false;
        }
        if (i + 1 >= argc) {
            *problem = std::string(option) + " needs a value";
            return false;
        }
        *seen = true;
        const char* value = argv[++i];
        if (seen == &pipe) {
            if (!IsFullPipeName(value)) {
                *problem = std::string("--pipe takes a pipe's full name, \\\\.\\pipe\\NAME (for example "
                                       "\\\\.\\pipe\\TarnwickPipe), not \"") + value + "\"";
                return false;
            }
            parsed.pipe = value;
        } else if (seen == &exchange) {
            if (strcmp(value, "0107") == 0)
                parsed.exchange = 0x0107;
            else if (strcmp(value, "0207") == 0)
                parsed.exchange = 0x0207;
            else if (strcmp(value, "0002") == 0)
                parsed.exchange = 0x0002;
            else {
                *problem = std::string("--exchange takes 0107, 0207 or 0002, not ") + value;
                return false;
            }
        } else if (seen == &text) {
            parsed.text = value;
        } else if (seen == &input) {
            if (!ParseHex(value, &parsed.input)) {
                *problem = std::string("--input takes pairs of hexadecimal digits, not ") + value;
                return false;
            }
        } else if (!ParseCount(value, &parsed.outputLength)) {
            *problem = std::string("--output-length takes a number from 1 to 1048576, not ") + value;
            return false;
        }
    }
    if (parsed.all && (exchange || text || input || outputLength)) {
        *problem = "--all sends each mapped call with inputs of its own: it goes without --exchange, --text, "
                   "--input and --output-length";
        return false;
    }
    if ((text || input || outputLength) && !exchange) {
        *problem = "--text, --input and --output-length go with --exchange";
        return false;
    }
    if (exchange && !text) {
        *problem = "--exchange needs --text";
        return false;
    }
    if ((input || outputLength) && parsed.exchange != 0x0002) {
        *problem = "--input and --output-length go with --exchange 0002";
        return false;
    }
    *options = std::move(parsed);
    return true;
}

}  // namespace tarnwick::check
