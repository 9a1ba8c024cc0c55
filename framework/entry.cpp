// The process entry of a program built on the framework, in place of the C runtime's
// start-up: the runtime's version also parses arguments, sets up stdio modes, signals,
// floating point and thread-local callbacks, none of which a framework program uses.
// Linked only into programs that ask for it (tarnwick_use_framework_entry in CMake);
// msvcrt.dll initialises itself when it is loaded.
#include <stdlib.h>

#include "framework.h"

extern "C" {

typedef void (*AfxInitFn)();
// Laid out by the linker's script: -1, the constructors in ascending priority order
// (the DLL search restriction's priority 101 last), 0.
extern AfxInitFn __CTOR_LIST__[];
// -1, the destructors, 0.
extern AfxInitFn __DTOR_LIST__[];

// The compiler registers each static object's destructor here; exit() runs the list
// that _onexit keeps, last registered first.
int atexit(void (*fn)())
{
    return _onexit(reinterpret_cast<_onexit_t>(reinterpret_cast<void*>(fn))) != nullptr ? 0 : -1;
}

}  // extern "C"

namespace {

void RunStaticDestructors()
{
    for (AfxInitFn* p = __DTOR_LIST__ + 1; *p != nullptr; ++p)
        (*p)();
}

// As the compiler's own start-up does: from the end of the list, so that the constructors
// of the lowest priority number run first and unprioritised ones last.
void RunStaticConstructors()
{
    AfxInitFn* end = __CTOR_LIST__ + 1;
    while (*end != nullptr)
        ++end;
    while (--end > __CTOR_LIST__)
        (*end)();
    atexit(&RunStaticDestructors);
}

}  // namespace

// The name the linker takes as the entry of a GUI program. The stack is aligned here,
// because the system does not promise more than four bytes on x86.
extern "C" __attribute__((noreturn)) void WinMainCRTStartup();
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void WinMainCRTStartup()
{
    RunStaticConstructors();

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    ::GetStartupInfoA(&startup);
    int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : SW_SHOWDEFAULT;
    char* arguments = AfxSkipProgramName(::GetCommandLineA());

    // exit() runs the destructors registered above and during construction.
    exit(WinMain(::GetModuleHandleA(nullptr), nullptr, arguments, show));
}
