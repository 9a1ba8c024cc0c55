// Leak checks for tests and benchmarks of this process's handles.
#pragma once

#include <windows.h>

namespace tarnwick::testdoubles {

// The value the next handle gets: handles are handed out from the lowest free slot, so a leak
// shows as a higher value. (GetProcessHandleCount answers 0 under Wine.)
inline ULONG_PTR NextHandleValue()
{
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(h);
    return reinterpret_cast<ULONG_PTR>(h);
}

}  // namespace tarnwick::testdoubles
