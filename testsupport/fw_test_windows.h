// Test helpers that look at the windows of a thread from a second thread: message boxes
// (recorded and closed with OK) and dialogs. Header-only, shared with the launcher's tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::test {

inline std::string WindowText(HWND hwnd)
{
    char buffer[4096] = {};
    GetWindowTextA(hwnd, buffer, sizeof(buffer));
    return buffer;
}

inline std::string ClassOf(HWND hwnd)
{
    char buffer[256] = {};
    GetClassNameA(hwnd, buffer, sizeof(buffer));
    return buffer;
}

// A visible top-level dialog-class window of the thread, optionally with that caption.
inline HWND FindThreadDialog(DWORD threadId, const char* caption = nullptr, HWND except = nullptr)
{
    struct Search {
        const char* caption;
        HWND except;
        HWND found;
    } search = {caption, except, nullptr};
    EnumThreadWindows(
        threadId,
        [](HWND hwnd, LPARAM lp) WINAPI -> BOOL {
            auto* s = reinterpret_cast<Search*>(lp);
            if (hwnd == s->except || !IsWindowVisible(hwnd) || ClassOf(hwnd) != "#32770")
                return TRUE;
            if (s->caption != nullptr && WindowText(hwnd) != s->caption)
                return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Polls until the thread shows such a dialog. The bound only keeps a broken test from
// hanging the suite; it is no performance limit.
inline HWND WaitForThreadDialog(DWORD threadId, const char* caption = nullptr, HWND except = nullptr)
{
    for (int i = 0; i < 2000; ++i) {
        if (HWND hwnd = FindThreadDialog(threadId, caption, except))
            return hwnd;
        Sleep(10);
    }
    return nullptr;
}

inline bool WaitUntilGone(HWND hwnd)
{
    for (int i = 0; i < 2000; ++i) {
        if (!IsWindow(hwnd) || !IsWindowVisible(hwnd))
            return true;
        Sleep(10);
    }
    return false;
}

struct SeenBox {
    std::string caption;
    std::string text;
    HICON icon = nullptr;        // the icon static's STM_GETICON, compared in-process
    DWORD helpContext = 0;
    std::vector<int> buttons;    // ids of the visible buttons
};

inline SeenBox ReadMessageBox(HWND box)
{
    SeenBox seen;
    seen.caption = WindowText(box);
    seen.helpContext = GetWindowContextHelpId(box);
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        std::string cls = ClassOf(child);
        LONG style = GetWindowLongA(child, GWL_STYLE);
        if (_stricmp(cls.c_str(), "Static") == 0) {
            if ((style & SS_TYPEMASK) == SS_ICON)
                seen.icon = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
            else if (!WindowText(child).empty())
                seen.text = WindowText(child);
        } else if (_stricmp(cls.c_str(), "Button") == 0 && IsWindowVisible(child)) {
            seen.buttons.push_back(GetDlgCtrlID(child));
        }
    }
    return seen;
}

// Records every message box the thread shows and closes it with OK, until stopped.
class BoxWatcher {
public:
    // onBox, when given, runs on the watcher's thread while each box is still open.
    explicit BoxWatcher(DWORD threadId, void (*onBox)(void*) = nullptr, void* context = nullptr)
        : threadId_(threadId), onBox_(onBox), context_(context)
    {
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &BoxWatcher::Main, this, 0, nullptr);
    }
    ~BoxWatcher() { Stop(); }
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    std::vector<SeenBox> Stop()
    {
        if (thread_ != nullptr) {
            SetEvent(stop_);
            if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "the box watcher's thread did not end within 10 s of being told to";
                TerminateThread(thread_, 1);
            }
            CloseHandle(thread_);
            CloseHandle(stop_);
            thread_ = nullptr;
        }
        return seen_;
    }

private:
    static DWORD WINAPI Main(void* self)
    {
        auto* w = static_cast<BoxWatcher*>(self);
        while (WaitForSingleObject(w->stop_, 5) == WAIT_TIMEOUT) {
            HWND box = FindThreadDialog(w->threadId_);
            if (box == nullptr || w->IsHandled(box))
                continue;
            w->handled_.push_back(box);
            w->seen_.push_back(ReadMessageBox(box));
            if (w->onBox_ != nullptr)
                w->onBox_(w->context_);
            PostMessageA(box, WM_COMMAND, IDOK, 0);
        }
        return 0;
    }
    bool IsHandled(HWND box) const
    {
        for (HWND h : handled_)
            if (h == box)
                return true;
        return false;
    }

    DWORD threadId_;
    void (*onBox_)(void*);
    void* context_;
    HANDLE stop_ = nullptr;
    HANDLE thread_ = nullptr;
    std::vector<HWND> handled_;
    std::vector<SeenBox> seen_;
};

}  // namespace tarnwick::test
