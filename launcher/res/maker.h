// The maker's name and legal notice, used by the version block and the About dialog.
#pragma once

#define TARNWICK_COMPANY_NAME   "Tarnwick Project"
#define TARNWICK_LEGAL_NOTICE   "Copyright (C) Tarnwick Project"
