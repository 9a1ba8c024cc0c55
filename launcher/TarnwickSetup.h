// The setup launcher's application object: all of its work happens in InitInstance.
#pragma once

#include "framework.h"

class CTarnwickSetupApp : public CWinApp {
public:
    CTarnwickSetupApp();
    ~CTarnwickSetupApp() override;

    DECLARE_MESSAGE_MAP()
public:
    // Decides and runs the installer; always FALSE, so no message loop follows.
    BOOL InitInstance() override;

    HANDLE m_hInstanceMutex = nullptr;   // held while this copy runs
};

extern CTarnwickSetupApp theApp;
