// Tries to load tw_planted.dll by bare name, after the restriction that argv[1] names:
//   none | system32 | nocwd | auto
// Exit code: 10 + the restriction's result when the DLL loaded, 20 + it when it did not,
// 2 for a bad argument.
#include <string.h>

#include "framework.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    typedef void (*AnyFn)();
    auto setDefault = reinterpret_cast<AfxSetDefaultDllDirectoriesFn>(
        reinterpret_cast<AnyFn>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    auto setDirectory = reinterpret_cast<AfxSetDllDirectoryAFn>(
        reinterpret_cast<AnyFn>(GetProcAddress(kernel, "SetDllDirectoryA")));

    int applied;
    if (strcmp(argv[1], "none") == 0)
        applied = AfxApplyDllSearchRestriction(nullptr, nullptr);
    else if (strcmp(argv[1], "system32") == 0)
        applied = AfxApplyDllSearchRestriction(setDefault, nullptr);
    else if (strcmp(argv[1], "nocwd") == 0)
        applied = AfxApplyDllSearchRestriction(nullptr, setDirectory);
    else if (strcmp(argv[1], "auto") == 0)
        applied = AfxRestrictDllSearch();
    else
        return 2;

    HMODULE planted = LoadLibraryA("tw_planted.dll");
    return (planted != nullptr ? 10 : 20) + applied;
}
