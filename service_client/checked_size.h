// Inside the service client: the one check for the 32-bit sizes that requests and mappings
// carry. A request header's length, a text's length with its NUL and a mapping's size are all
// 32 bits wide on the pipe; a sum that wrapped would make the service read fewer bytes than
// follow (and take the rest for further requests), or make a mapping smaller than what is
// copied into it.
#pragma once

#include <windows.h>
#include <string.h>

namespace tarnwick::detail {

// Adds size to *total when the sum fits in 32 bits. Otherwise false, and *total is as it was.
constexpr bool AddSize32(DWORD* total, unsigned long long size)
{
    if (size > static_cast<unsigned long long>(MAXDWORD - *total))
        return false;
    *total += static_cast<DWORD>(size);
    return true;
}

// A text's length with its NUL, 0 for no text. False when it does not fit in 32 bits, which
// only a text of 4 GiB or more on x86_64 can reach.
inline bool TextLength32(const char* text, DWORD* length)
{
    DWORD n = 0;
    if (text && (!AddSize32(&n, strlen(text)) || !AddSize32(&n, 1)))
        return false;
    *length = n;
    return true;
}

}  // namespace tarnwick::detail
