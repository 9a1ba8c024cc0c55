/* The smallest sensible Win32 program: one message box. The size bench builds it exactly as
   the launcher is built, as the floor that the toolchain and its static runtime set. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)instance;
    (void)previous;
    (void)commandLine;
    (void)show;
    MessageBoxA(NULL, "Hello from a minimal Win32 program.", "Minimal", MB_OK | MB_ICONINFORMATION);
    return 0;
}
