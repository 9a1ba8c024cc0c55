// The framework's own allocation operators over the process heap. libstdc++'s versions
// would throw std::bad_alloc and bring the whole exception runtime into the executable.
#include <windows.h>

#include <new>

void* operator new(size_t size)
{
    void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
    if (p == nullptr)
        ExitProcess(ERROR_NOT_ENOUGH_MEMORY);   // nothing sensible can go on without it
    return p;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
}

void operator delete(void* p) noexcept
{
    if (p != nullptr)
        HeapFree(GetProcessHeap(), 0, p);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept
{
    operator delete(p);
}
