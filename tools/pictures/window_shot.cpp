// window_shot.exe: waits for the first dialog window on the desktop (a message box or a dialog,
// class "#32770"), saves the screen under it as a 24-bit BMP, then closes it as OK would.
//
//   window_shot.exe [--system-menu] [--timeout <ms>] --out <file.bmp>
//
// With --system-menu the window's system menu is opened first and its last entry selected;
// the picture then covers the window and the menu. The screen is read back from the display,
// so the window frame and caption are in the picture exactly as drawn. Exit 2: bad usage;
// exit 3: no window appeared in time; exit 4: the picture could not be taken or written.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "help.h"
#include "unique.h"

namespace {

using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;

constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitPicture = 4;
constexpr char kUsage[] =
    "usage: window_shot.exe [--system-menu] [--timeout <ms>] --out <file.bmp>\n"
    "Waits for the first dialog window on the desktop, saves the screen under it as a 24-bit BMP\n"
    "and closes it as OK would; --system-menu opens its system menu first. Exit 2: bad usage;\n"
    "3: no window appeared in time; 4: the picture could not be taken or written.\n";

int Usage()
{
    fputs(kUsage, stderr);
    return kExitUsage;
}
constexpr DWORD kDefaultTimeoutMs = 30000;
constexpr DWORD kPollMs = 50;
constexpr DWORD kCloseMs = 5000;
// The target paints on its own thread after it shows a window; long enough for that and for
// the display server to have the drawing.
constexpr DWORD kSettleMs = 700;

HWND FindVisibleTopLevel(const wchar_t* className)
{
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, className, nullptr)) != nullptr) {
        if (IsWindowVisible(window))
            return window;
    }
    return nullptr;
}

HWND WaitForVisibleTopLevel(const wchar_t* className, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        HWND window = FindVisibleTopLevel(className);
        if (window != nullptr)
            return window;
        if (GetTickCount() - start >= timeoutMs)
            return nullptr;
        Sleep(kPollMs);
    }
}

// A bottom-up 24-bit BMP of the screen rectangle.
bool SaveScreen(const RECT& area, const char* path)
{
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0)
        return false;

    BITMAPINFOHEADER header = {};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    header.biSizeImage = stride * static_cast<DWORD>(height);

    HDC screen = GetDC(nullptr);
    if (screen == nullptr)
        return false;
    HDC memory = CreateCompatibleDC(screen);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits,
                                      nullptr, 0);
    bool copied = false;
    if (memory != nullptr && bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        copied = BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY) != 0;
        GdiFlush();
        SelectObject(memory, old);
    }
    bool written = false;
    if (copied) {
        BITMAPFILEHEADER file = {};
        file.bfType = 0x4D42;   // "BM"
        file.bfOffBits = sizeof(file) + sizeof(header);
        file.bfSize = file.bfOffBits + header.biSizeImage;
        UniqueFile out(CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD n1 = 0, n2 = 0, n3 = 0;
        written = out && WriteFile(out.get(), &file, sizeof(file), &n1, nullptr) &&
                  WriteFile(out.get(), &header, sizeof(header), &n2, nullptr) &&
                  WriteFile(out.get(), bits, header.biSizeImage, &n3, nullptr) && n3 == header.biSizeImage;
    }
    if (bitmap != nullptr)
        DeleteObject(bitmap);
    if (memory != nullptr)
        DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return written;
}

void PostKey(HWND window, WPARAM key)
{
    PostMessageW(window, WM_KEYDOWN, key, 1);
    PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

}  // namespace

int main(int argc, char** argv)
{
    if (tarnwick::AnswerHelp(argc, argv, kUsage))
        return 0;
    bool systemMenu = false;
    DWORD timeoutMs = kDefaultTimeoutMs;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-menu") == 0)
            systemMenu = true;
        else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
            timeoutMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc)
            out = argv[++i];
        else
            return Usage();
    }
    if (out == nullptr)
        return Usage();

    HWND window = WaitForVisibleTopLevel(L"#32770", timeoutMs);
    if (window == nullptr)
        return kExitTimeout;
    // Returns once the target is back in its message loop, where it paints next.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &ignored);
    Sleep(kSettleMs);

    RECT area;
    GetWindowRect(window, &area);
    HWND menu = nullptr;
    if (systemMenu) {
        // Alt+Space: the system menu, opened from the keyboard as a user would.
        PostMessageW(window, WM_SYSCOMMAND, SC_KEYMENU, ' ');
        menu = WaitForVisibleTopLevel(L"#32768", timeoutMs);
        if (menu == nullptr)
            return kExitTimeout;
        PostKey(menu, VK_END);   // the entry the dialog adds is the last one
        Sleep(kSettleMs);
        RECT menuArea;
        GetWindowRect(menu, &menuArea);
        UnionRect(&area, &area, &menuArea);
    }

    const bool saved = SaveScreen(area, out);

    // Escape twice: the first closes the menu, the second leaves the menu mode it was opened in.
    if (menu != nullptr) {
        PostKey(menu, VK_ESCAPE);
        PostKey(menu, VK_ESCAPE);
        for (DWORD waited = 0; IsWindowVisible(menu) && waited < kCloseMs; waited += kPollMs)
            Sleep(kPollMs);
    }
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
    for (DWORD waited = 0; IsWindow(window) && waited < kCloseMs; waited += kPollMs)
        Sleep(kPollMs);
    if (IsWindow(window)) {
        // Still open: end its program, so no window of the run stays behind.
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, processId));
        if (process)
            TerminateProcess(process.get(), 1);
    }
    return saved ? 0 : kExitPicture;
}
