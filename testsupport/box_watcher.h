// Watches another process's message boxes from outside: finds each standard message box
// (dialog class "#32770") that the process shows, reads its caption and text, records them
// in the order they appeared and, unless only observing, answers it with its default button
// (OK on a box that has only OK), as a user pressing Enter would.
// For tests and the demo; it knows nothing of the program it watches.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tarnwick::test {

// The static control that holds a message box's text, on Windows and on Wine.
constexpr int kMessageBoxTextId = 0xFFFF;

struct MessageBoxSeen {
    HWND window = nullptr;
    std::wstring caption;       // exactly as shown, UTF-16
    std::wstring text;
    std::string captionAnsi;    // the same in this process's ANSI code page
    std::string textAnsi;
    int defaultButton = IDOK;   // the button Enter presses (IDOK, IDYES, ...)
    bool answered = false;      // the default button was pressed by the watcher
};

// The visible, enabled message boxes that belong to the process, top-level windows only.
std::vector<HWND> FindMessageBoxes(DWORD processId);

// Reads caption, text and default button of one message box; false when the window has gone
// meanwhile.
bool ReadMessageBox(HWND box, MessageBoxSeen& seen);

// Closes the box as the OK button would. Posted, so a busy target cannot block the caller.
bool PressOk(HWND box);

// Closes the box as its button `id` would (posted, like PressOk).
bool PressButton(HWND box, int id);

// A message box button's name in reports ("OK", "Yes", "No", ...), the same in every language.
const char* ButtonName(int id);

// PressOk, then waits (timeoutMs at most) until the box is gone or hidden. A watcher started
// after PressOk alone may still find the box open, take it for a new one and answer it again.
bool CloseWithOk(HWND box, DWORD timeoutMs);

// Converts UTF-16 to UTF-8 for printing.
std::string ToUtf8(const std::wstring& text);

// For the watching programs (box_watcher.exe, run_watched.exe): their report on standard
// output; a box as they report it (caption, the program that showed it when shownBy is given,
// each line of text, which button was pressed); and the raw text after the first " -- " of their
// own command line, so quoting survives untouched.
void Print(const std::string& text);
void PrintBox(const MessageBoxSeen& box, bool observing, const std::string& shownBy = std::string());
std::wstring CommandAfterSeparator();

class BoxWatcher {
public:
    // Called for each new box, after reading it and before answering it.
    using OnBox = std::function<void(const MessageBoxSeen&)>;

    explicit BoxWatcher(DWORD processId, bool pressOk = true) : processId_(processId), pressOk_(pressOk) {}

    void SetOnBox(OnBox onBox) { onBox_ = std::move(onBox); }

    // Looks once at the process's windows; records (and answers with its default button) every
    // box not seen before.
    // Returns how many new boxes it found.
    size_t Poll();

    // Polls until the process has ended or the time is up; true when it ended.
    bool WatchUntilExit(HANDLE process, DWORD timeoutMs);

    // Polls until at least `count` boxes have been seen, the process ends, or the time is up.
    bool WaitForBoxes(HANDLE process, size_t count, DWORD timeoutMs);

    const std::vector<MessageBoxSeen>& boxes() const { return boxes_; }

    // Boxes of the process open right now (seen or not).
    std::vector<HWND> OpenBoxes() const { return FindMessageBoxes(processId_); }

private:
    DWORD processId_;
    bool pressOk_;
    OnBox onBox_;
    std::vector<MessageBoxSeen> boxes_;
    std::vector<HWND> live_;   // recorded boxes that still exist, so none is recorded twice
};

}  // namespace tarnwick::test
