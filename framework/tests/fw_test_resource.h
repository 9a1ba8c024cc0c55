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

// Strings in English (United States) and Japanese, for the one-language rule of a message and
// its caption: 320-335 and 352-367 are two blocks of the string table.
#define IDS_FW_PAIR_TEXT         320   // both languages
#define IDS_FW_PAIR_EN_ONLY      321   // no Japanese copy (an empty entry of the Japanese block)
#define IDS_FW_PAIR_KOREAN       322   // its Japanese copy is Korean text, which 932 cannot carry
#define IDS_FW_PAIR_CAPTION      330   // both languages
#define IDS_FW_PAIR_CAPTION_EN   331   // no Japanese copy
#define IDS_FW_PAIR_OTHER_BLOCK  352   // English only, in a block that has no Japanese copy at all
