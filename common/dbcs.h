// Scanning ANSI text that may be in a double-byte code page: a lead byte and the byte after it
// are one character, so a trail byte (0x5C, say) is never taken for the character it equals.
#pragma once

#include <stddef.h>

namespace tarnwick {

constexpr size_t kNotFound = static_cast<size_t>(-1);

// Position of the last character of text that is one of `set`, or kNotFound. isLeadByte(b)
// tells whether b starts a double-byte character; a lone lead byte at the end is no character.
template <typename IsLeadByte>
size_t FindLastOf(const char* text, const char* set, IsLeadByte isLeadByte)
{
    size_t last = kNotFound;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (isLeadByte(b)) {
            if (text[i + 1] == '\0')
                break;
            ++i;   // the trail byte belongs to this character
            continue;
        }
        for (const char* s = set; *s != '\0'; ++s) {
            if (b == static_cast<unsigned char>(*s))
                last = i;
        }
    }
    return last;
}

}  // namespace tarnwick
