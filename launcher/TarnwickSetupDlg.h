// The launcher's main dialog (never shown by the launcher's own start-up) and its About box.
#pragma once

#include "framework.h"

// Where an icon of iconExtent pixels starts so that it is centred in clientExtent pixels,
// rounding half up and truncating toward zero (a too small area gives -1, not -2).
int CenteredIconOffset(int clientExtent, int iconExtent);

class CTarnwickSetupDlg : public CDialog {
public:
    explicit CTarnwickSetupDlg(CWnd* parent = nullptr);
    ~CTarnwickSetupDlg() override;

    DECLARE_MESSAGE_MAP()
protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();

    HICON m_hIcon;   // a shared resource icon: never destroyed
};

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
    ~CAboutDlg() override;

    DECLARE_MESSAGE_MAP()
protected:
    void DoDataExchange(CDataExchange* dx) override;
};
