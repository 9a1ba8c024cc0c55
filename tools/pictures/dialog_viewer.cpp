// dialog_viewer.exe: shows one dialog of the launcher with the launcher's own classes, taking
// templates, icon and strings from the built executable, loaded as data (nothing of it runs).
//
//   dialog_viewer.exe <path of TarnwickSetup.exe> 100|102
//
// 102 is the main dialog, with the About entry its initialisation adds to the system menu;
// 100 is the About dialog. Returns the dialog's result; 2 on bad usage or an unloadable file.
#include <windows.h>

#include <cstdlib>

#include "TarnwickSetup.h"
#include "TarnwickSetupDlg.h"
#include "help.h"
#include "resource.h"

namespace {

constexpr int kExitUsage = 2;
constexpr char kUsage[] =
    "usage: dialog_viewer.exe <path of TarnwickSetup.exe> 100|102\n"
    "Shows one dialog of the launcher with the launcher's own classes, from the built executable\n"
    "loaded as data: 102 the main dialog, 100 the About dialog. Returns the dialog's result;\n"
    "2 on bad usage or an unloadable file.\n";

int Usage()
{
    fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tarnwick::AnswerHelp(argc, argv, kUsage))
        return 0;
    if (argc != 3)
        return Usage();
    const long id = std::strtol(argv[2], nullptr, 10);
    if (id != IDD_ABOUTBOX && id != IDD_TARNWICKSETUP_DIALOG)
        return Usage();

    HMODULE launcher = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (launcher == nullptr)
        return kExitUsage;
    // The framework loads templates, icons and strings from the application's instance.
    theApp.m_hInstance = launcher;

    INT_PTR result;
    if (id == IDD_ABOUTBOX) {
        CAboutDlg about;
        result = about.DoModal();
    } else {
        CTarnwickSetupDlg main;
        result = main.DoModal();
    }
    theApp.m_hInstance = nullptr;
    FreeLibrary(launcher);
    return static_cast<int>(result);
}
