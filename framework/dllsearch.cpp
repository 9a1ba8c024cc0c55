// Keeps later LoadLibrary calls from picking up DLLs planted beside the executable or in
// the current folder (a setup program is often started from a download folder).
#include "framework.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

int AfxApplyDllSearchRestriction(AfxSetDefaultDllDirectoriesFn setDefault, AfxSetDllDirectoryAFn setDirectory)
{
    if (setDefault != nullptr && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32))
        return AfxDllSearchSystem32;
    // Older systems (before the KB2533623 update): at least leave out the current folder.
    if (setDirectory != nullptr && setDirectory(""))
        return AfxDllSearchNoCurrentDir;
    return AfxDllSearchUnchanged;
}

int AfxRestrictDllSearch()
{
    // kernel32 is always mapped; both functions are newer than Windows 2000.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr)
        return AfxDllSearchUnchanged;
    // Through the generic function type, which GCC accepts as a cast between signatures.
    typedef void (*AnyFn)();
    auto setDefault = reinterpret_cast<AfxSetDefaultDllDirectoriesFn>(
        reinterpret_cast<AnyFn>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    auto setDirectory = reinterpret_cast<AfxSetDllDirectoryAFn>(
        reinterpret_cast<AnyFn>(GetProcAddress(kernel, "SetDllDirectoryA")));
    return AfxApplyDllSearchRestriction(setDefault, setDirectory);
}
