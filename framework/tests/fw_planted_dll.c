// A DLL that the search-order tests plant beside a program or in its current folder.
#include <windows.h>

__declspec(dllexport) int FwPlantedMarker(void)
{
    return 42;
}
