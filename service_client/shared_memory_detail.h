// Inside the service client: the pure parts of the shared-memory exchanges, apart so that
// tables drive them directly.
#pragma once

#include <windows.h>
#include <stddef.h>

#include "protocol.h"
#include "service_client.h"

namespace tarnwick::detail {

using protocol::kSharedMemoryBaseName;
using protocol::kSharedMemoryPrefixLength;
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

// The 0x0106 record for a name. False when there is no name, or when its length with the NUL or
// the request's payload does not fit in 32 bits: such a request is never sent.
bool MappingRequest(const char* name, DWORD sizeHigh, DWORD sizeLow, Request0106* request);

// How far the pages of one VirtualQuery record, asked about address `at`, let a call write
// through a view that begins at `view`: to the end of the record's region when the region
// holds `at`, belongs to that view, is committed and is shared read-write memory. Otherwise
// `at` itself: the write is refused. Copy-on-write pages are refused as well, since the service
// would never see what is written into them.
inline ULONG_PTR WritableUpTo(const MEMORY_BASIC_INFORMATION& info, const void* view, ULONG_PTR at)
{
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(info.BaseAddress);
    if (info.AllocationBase != view || at < base || at - base >= info.RegionSize)
        return at;
    const DWORD access = info.Protect & 0xFF;   // without PAGE_NOCACHE and the like
    if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) ||
        (access != PAGE_READWRITE && access != PAGE_EXECUTE_READWRITE))
        return at;
    return base + info.RegionSize;
}

// Whether every byte of [view, view + bytes) may be written, walking the records that query
// (VirtualQuery, or a table in tests) gives from view on: query(address, &record) is false
// when there is no record.
template <typename Query>
bool RangeWritable(const void* view, SIZE_T bytes, Query query)
{
    const ULONG_PTR begin = reinterpret_cast<ULONG_PTR>(view);
    if (!view || bytes > static_cast<ULONG_PTR>(-1) - begin)
        return false;
    const ULONG_PTR end = begin + bytes;
    for (ULONG_PTR at = begin; at < end;) {
        MEMORY_BASIC_INFORMATION info;
        if (!query(reinterpret_cast<const void*>(at), &info))
            return false;
        const ULONG_PTR next = WritableUpTo(info, view, at);
        if (next <= at)
            return false;
        at = next;
    }
    return true;
}

}  // namespace tarnwick::detail
