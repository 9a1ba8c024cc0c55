#include "check_options.h"

#include <stdlib.h>
#include <string.h>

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

bool ParseCheckOptions(int argc, const char* const* argv, CheckOptions* options, std::string* problem)
{
    CheckOptions parsed;
    bool pipe = false, exchange = false, text = false, input = false, outputLength = false;
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        bool* seen = nullptr;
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
            *problem = std::string("unknown argument ") + option;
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
            if (value[0] == '\0') {
                *problem = "--pipe needs a name";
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
