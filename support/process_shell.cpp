// The two shell helpers, kept in their own file so that a program which does not call them
// imports nothing from shell32.
#include "support.h"   // windows.h first: shellapi.h relies on it

#include <shellapi.h>

extern "C" {

int HasAssociatedExecutable(const char* file, const char* defaultFolder)
{
    if (file == nullptr)
        return 0;
    char program[MAX_PATH] = {};   // the program found is not handed back
    const INT_PTR result = reinterpret_cast<INT_PTR>(FindExecutableA(file, defaultFolder, program));
    return result > 32 ? 1 : 0;
}

int ShellOpenFile(const char* file)
{
    if (file == nullptr)
        return 0;
    const INT_PTR result =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", file, nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32 ? 1 : 0;
}

}  // extern "C"
