// Resource ids of the framework's test programs.
#pragma once

#define IDD_FW_TEST              200
#define IDC_FW_TEST_BUTTON       1001
#define IDC_FW_TEST_EDIT         1002
#define IDS_FW_SHORT             300
#define IDS_FW_LONG              301
#define IDS_FW_PROMPT            302
#define IDS_FW_LONG_JA           303
#define IDS_FW_MISSING           399
#define IDI_FW_TEST              210
