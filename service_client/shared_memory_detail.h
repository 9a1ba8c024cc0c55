// Inside the service client: the pure parts of the shared-memory exchanges, apart so that
// tables drive them directly.
#pragma once

#include <windows.h>
#include <stddef.h>

namespace tarnwick::detail {

inline constexpr char kSharedMemoryBaseName[] = "LIBTARNWICK_SHARE";
// "Global\" + thread id + time (eight hex digits each) + "-".
inline constexpr DWORD kSharedMemoryPrefixLength = 24;
// The prefix, one character of the base name and the NUL.
inline constexpr DWORD kSharedMemoryMinCapacity = kSharedMemoryPrefixLength + 2;

// MakeSharedMemoryName with the thread id and the time given. Writes nothing beyond capacity
// bytes, and nothing at all when capacity is 0.
DWORD FormatSharedMemoryName(char* buffer, const char* baseName, DWORD capacity, DWORD threadId,
                             DWORD seconds);

// A text exchange's mapping: result, length, then the text with its NUL. False when the text's
// length with its NUL, or the mapping size (8 more), does not fit in 32 bits.
bool TextExchangeSizes(size_t textChars, DWORD* textLength, DWORD* mappingSize);

// A buffer exchange's mapping: input then output, 8 bytes when both are empty. False when the
// two lengths add up past 32 bits: the mapping would be smaller than what is copied into it.
bool BufferExchangeSize(DWORD inputLength, DWORD outputLength, DWORD* mappingSize);

// The text of a buffer exchange with its NUL. False when the request's payload (the fixed part,
// the name and the text) would not fit its 32-bit length.
bool BufferExchangeTextLength(size_t textChars, DWORD nameLength, DWORD* textLength);

}  // namespace tarnwick::detail
