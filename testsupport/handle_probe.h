// Leak checks for tests and benchmarks of this process's handles.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string.h>

namespace tarnwick::test {

// This process's open handles whose object type is `type` (L"File" for pipes, L"Section" for
// mappings). A run that uses locks from several threads makes the lock's event or semaphore
// the first time it is contended, at any moment; counting one type is blind to those.
inline size_t OpenHandlesOfType(const wchar_t* type)
{
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const QueryObject query =
        reinterpret_cast<QueryObject>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    constexpr int kObjectTypeInformation = 2;
    constexpr ULONG_PTR kLastSlot = 4096 * 4;   // far above what a test holds at once
    const size_t typeLength = wcslen(type);
    size_t count = 0;
    for (ULONG_PTR value = 4; query && value <= kLastSlot; value += 4) {
        DWORD flags = 0;
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            continue;
        union {
            UNICODE_STRING name;   // the type information begins with the type's name
            BYTE bytes[1024];
        } info = {};
        if (query(reinterpret_cast<HANDLE>(value), kObjectTypeInformation, &info, sizeof(info), nullptr) < 0)
            continue;
        if (info.name.Buffer && info.name.Length / sizeof(wchar_t) == typeLength &&
            wcsncmp(info.name.Buffer, type, typeLength) == 0)
            ++count;
    }
    return count;
}

// The access a handle holds, as the system granted it when the handle was made (0 when it
// cannot say).
inline ACCESS_MASK GrantedAccess(HANDLE handle)
{
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const QueryObject query =
        reinterpret_cast<QueryObject>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    OBJECT_BASIC_INFORMATION info = {};   // the exact size: Windows refuses another
    return query && query(handle, ObjectBasicInformation, &info, sizeof(info), nullptr) >= 0 ? info.GrantedAccess : 0;
}

// The handles of the kinds the service client opens: pipe connections and mappings. Counted by
// type, since GetProcessHandleCount answers 0 under Wine and the lowest free handle value moves
// whenever a lock is first contended.
inline size_t PipeAndMappingHandles()
{
    return OpenHandlesOfType(L"File") + OpenHandlesOfType(L"Section");
}

}  // namespace tarnwick::test
