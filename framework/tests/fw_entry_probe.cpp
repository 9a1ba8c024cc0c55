// A GUI program on the framework's own entry, as the launcher is built. It notes each step
// of its start and end and, from the destructor that runs last, writes them to the file
// beside it named fw_entry_probe.log, one step a line:
//   ctor102 planted=<0|1>   a constructor of priority 102; 1 when tw_planted.dll loaded by
//                           bare name, that is, the DLL search was not yet restricted
//   recorder                the first unprioritised static object
//   app                     the application object's constructor
//   init cmd=<text> show=<n>  InitInstance with the arguments and show state WinMain got
//   format=<length>         a CString::Format result far longer than any first buffer
//   dtor-attr               a destructor function
//   app-dtor                the application object's destructor
// The exit code is ExitInstance's, 7.
#include <string.h>

#include "framework.h"

namespace {

char g_steps[4096];

void Note(const char* step)
{
    lstrcatA(g_steps, step);
    lstrcatA(g_steps, "\n");
}

// Constructed first of the unprioritised objects, so destroyed last.
class CRecorder {
public:
    CRecorder() { Note("recorder"); }
    ~CRecorder()
    {
        char path[MAX_PATH] = {};
        DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH - 8);
        char* dot = strrchr(path, '.');
        lstrcpyA(dot != nullptr ? dot : path + n, ".log");
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return;
        DWORD written = 0;
        WriteFile(file, g_steps, static_cast<DWORD>(lstrlenA(g_steps)), &written, nullptr);
        CloseHandle(file);
    }
};

CRecorder g_recorder;

__attribute__((constructor(102))) void ConstructEarly()
{
    HMODULE planted = LoadLibraryA("tw_planted.dll");
    Note(planted != nullptr ? "ctor102 planted=1" : "ctor102 planted=0");
}

__attribute__((destructor)) void DestructAtExit()
{
    Note("dtor-attr");
}

class CEntryProbeApp : public CWinApp {
public:
    CEntryProbeApp() { Note("app"); }
    ~CEntryProbeApp() override { Note("app-dtor"); }

    BOOL InitInstance() override
    {
        CString step;
        step.Format("init cmd=%s show=%d", m_lpCmdLine, m_nCmdShow);
        Note(step);
        CString padding;
        padding.Format("%20000d", 1);
        step.Format("format=%d", padding.GetLength());
        Note(step);
        return FALSE;
    }
    int ExitInstance() override { return 7; }
};

CEntryProbeApp g_app;

}  // namespace
