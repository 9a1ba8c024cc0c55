// Resource ids of the setup launcher, shared by the resource script and the code.
#pragma once

#define IDD_ABOUTBOX                100
#define IDS_ABOUTBOX                101
#define IDD_TARNWICKSETUP_DIALOG    102
#define IDS_VERSION_CURRENT         102
#define IDS_VERSION_OLD             103
#define IDS_UNSUPPORTED_OS          104
#define IDR_MAINFRAME               128

// The About entry of the main dialog's system menu. System commands keep their low four
// bits for the system, so the id is a multiple of 16 below 0xF000.
#define IDM_ABOUTBOX                0x0010

// The framework's title string.
#define IDS_APP_TITLE               57344
