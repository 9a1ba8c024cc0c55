/*
 * Top-level windows are filtered down to one process's dialogs, each is read with timed messages,
 * and the answer goes back as a posted button command. BoxWatcher::Poll does one such pass, and
 * WatchUntilExit and WaitForBoxes repeat it, sleeping on the process handle in between. What Poll
 * remembers in live_ and boxes_ carries over from pass to pass, so a box is handled once although
 * its press takes effect later. The remaining functions turn what was seen into UTF-8 reports and
 * cut out the command line to start.
 */
#include "box_watcher.h"

#include <algorithm>

namespace tarnwick::test {

namespace {

// Other dialogs have this class too; ReadMessageBox later drops those without the text control.
constexpr wchar_t kDialogClass[] = L"#32770";
constexpr DWORD kPollMs = 10;
constexpr UINT kTextTimeoutMs = 2000;   // a hung target must not hang the watcher

struct FindContext {
    DWORD processId;
    std::vector<HWND>* found;
};

// Returns TRUE on every path, because FALSE would end EnumWindows and miss the boxes behind this
// window.
BOOL CALLBACK CollectBox(HWND window, LPARAM param)
{
    auto* context = reinterpret_cast<FindContext*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != context->processId)
        return TRUE;
    // A longer class name is cut to 15 characters, which still cannot equal the six of
    // kDialogClass.
    wchar_t className[16] = {};
    if (GetClassNameW(window, className, 16) == 0 || lstrcmpW(className, kDialogClass) != 0)
        return TRUE;
    // A box is created hidden and filled in before it is shown: only a visible one is complete.
    if (!IsWindowVisible(window) || !IsWindowEnabled(window))
        return TRUE;
    context->found->push_back(window);
    return TRUE;
}

// WM_GETTEXT is marshalled across processes; the time-out keeps a hung target from blocking us.
bool ReadTextW(HWND window, std::wstring& text)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &length))
        return false;
    // One extra element for the terminator, which WM_GETTEXT counts in the size it is given.
    std::vector<wchar_t> buffer(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, kTextTimeoutMs, &copied))
        return false;
    // The text may change between the two messages, so the shorter of the two lengths counts.
    text.assign(buffer.data(), std::min<size_t>(copied, length));
    return true;
}

bool ReadTextA(HWND window, std::string& text)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &length))
        return false;
    // The length may count UTF-16 units; a double-byte code page needs up to twice as many bytes.
    std::vector<char> buffer(length * 2 + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()),
                             SMTO_ABORTIFHUNG, kTextTimeoutMs, &copied))
        return false;
    // Stops at the first null, so the unused part of the doubled buffer stays out of the string.
    text.assign(buffer.data());
    return true;
}

// The button Enter would press: the dialog's default (DM_GETDEFID, which MB_DEFBUTTONn sets),
// else the one drawn as default, else OK.
int DefaultButton(HWND box)
{
    // The high word says whether the dialog has a default id, the low word is that id. A Yes/No
    // box with MB_DEFBUTTON2 answers with IDNO, which is taken only if such a button exists.
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(box, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, kTextTimeoutMs, &answer) &&
        HIWORD(answer) == DC_HASDEFID && GetDlgItem(box, LOWORD(answer)))
        return LOWORD(answer);
    for (int id = IDOK; id <= IDCONTINUE; ++id) {
        HWND button = GetDlgItem(box, id);
        // The low four bits of a button's style hold its type; the others are independent flags
        // and must be masked off.
        if (button && (GetWindowLongW(button, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON)
            return id;
    }
    return IDOK;
}

}  // namespace

const char* ButtonName(int id)
{
    switch (id) {
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDTRYAGAIN: return "Try Again";
    case IDCONTINUE: return "Continue";
    default: return "OK";
    }
}

std::vector<HWND> FindMessageBoxes(DWORD processId)
{
    std::vector<HWND> found;
    FindContext context{processId, &found};
    // EnumWindows makes all its callbacks before it returns, so pointing at locals is fine here.
    EnumWindows(&CollectBox, reinterpret_cast<LPARAM>(&context));
    return found;
}

// On false, seen may be partly filled; Poll discards it then.
bool ReadMessageBox(HWND box, MessageBoxSeen& seen)
{
    seen.window = box;
    HWND textControl = GetDlgItem(box, kMessageBoxTextId);
    if (!textControl)
        return false;
    if (!ReadTextW(box, seen.caption) || !ReadTextW(textControl, seen.text) || !ReadTextA(box, seen.captionAnsi) ||
        !ReadTextA(textControl, seen.textAnsi))
        return false;
    seen.defaultButton = DefaultButton(box);
    return true;
}

bool PressOk(HWND box)
{
    return PressButton(box, IDOK);
}

bool PressButton(HWND box, int id)
{
    HWND button = GetDlgItem(box, id);
    // True means only that the message was queued; the box may still be open when this returns.
    return PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)) != 0;
}

bool CloseWithOk(HWND box, DWORD timeoutMs)
{
    if (!PressOk(box))
        return false;
    const DWORD start = GetTickCount();
    while (IsWindow(box) && IsWindowVisible(box)) {
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x00000010
        // gives 32 ms.
        if (GetTickCount() - start >= timeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}

std::string ToUtf8(const std::wstring& text)
{
    // WideCharToMultiByte fails on a length of zero, so empty text is handled first.
    if (text.empty())
        return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], bytes, nullptr, nullptr);
    return out;
}

size_t BoxWatcher::Poll()
{
    // Must come before the search: Windows can reuse a handle value, and a stale entry would hide
    // a new box.
    live_.erase(std::remove_if(live_.begin(), live_.end(), [](HWND w) { return !IsWindow(w); }), live_.end());

    size_t added = 0;
    for (HWND box : FindMessageBoxes(processId_)) {
        if (std::find(live_.begin(), live_.end(), box) != live_.end())
            continue;
        MessageBoxSeen seen;
        if (!ReadMessageBox(box, seen))
            continue;   // gone between finding and reading; a box that stays is read next time
        // Recorded before the answer, since a posted press can leave the box open for the next
        // polls.
        live_.push_back(box);
        // The callback sees answered still false; only the copy stored in boxes_ gets the result
        // of the press.
        if (onBox_)
            onBox_(seen);
        if (pressOk_)
            seen.answered = PressButton(box, seen.defaultButton);
        boxes_.push_back(seen);
        ++added;
    }
    return added;
}

bool BoxWatcher::WatchUntilExit(HANDLE process, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        Poll();
        // This wait is also the pause between polls, and it ends at once when the process does.
        if (WaitForSingleObject(process, kPollMs) == WAIT_OBJECT_0)
            return true;
        if (timeoutMs != INFINITE && GetTickCount() - start >= timeoutMs)
            return false;
    }
}

bool BoxWatcher::WaitForBoxes(HANDLE process, size_t count, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        Poll();
        // Counts all boxes since the watcher was made: with two already recorded, a count of 3
        // waits for one more.
        if (boxes_.size() >= count)
            return true;
        if (WaitForSingleObject(process, kPollMs) == WAIT_OBJECT_0) {
            Poll();
            return boxes_.size() >= count;
        }
        if (timeoutMs != INFINITE && GetTickCount() - start >= timeoutMs)
            return false;
    }
}

void Print(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void PrintBox(const MessageBoxSeen& box, bool observing, const std::string& shownBy)
{
    std::string out = "message box \"" + ToUtf8(box.caption) + "\"\n";
    if (!shownBy.empty())
        out += "  shown by: " + shownBy + "\n";
    const std::string text = ToUtf8(box.text);
    size_t at = 0;
    // "a\nb" gives two lines, and an empty text still gives one bare "  | " line.
    for (;;) {
        const size_t end = text.find('\n', at);
        out += "  | " + text.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    const std::string button = ButtonName(box.defaultButton);
    // The wording follows observing, not box.answered, which is not yet set when this runs from
    // the callback.
    out += observing ? "  (waiting for the user to press " + button + ")\n" : "  [" + button + " pressed]\n";
    Print(out);
}

std::wstring CommandAfterSeparator()
{
    const std::wstring all = GetCommandLineW();
    const size_t at = all.find(L" -- ");
    // Skips the four characters of the separator: from x.exe --observe -- "a b.exe" /s remains "a
    // b.exe" /s, quotes included.
    return at == std::wstring::npos ? std::wstring() : all.substr(at + 4);
}

}  // namespace tarnwick::test
