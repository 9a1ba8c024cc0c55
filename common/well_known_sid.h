// The well-known accounts the project's access lists and checks name, made one way everywhere.
#pragma once

#include <windows.h>

#include "unique.h"

namespace tarnwick {

enum class WellKnownSid {
    LocalSystem,        // S-1-5-18
    Administrators,     // S-1-5-32-544
    InteractiveUsers,   // S-1-5-4
    Everyone,           // S-1-1-0
};

// A new SID for the account (freed with FreeSid by its owner); false when it could not be made.
inline bool MakeWellKnownSid(WellKnownSid which, UniqueSid* sid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID made = nullptr;
    BOOL ok = FALSE;
    switch (which) {
    case WellKnownSid::LocalSystem:
        ok = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &made);
        break;
    case WellKnownSid::Administrators:
        ok = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                      &made);
        break;
    case WellKnownSid::InteractiveUsers:
        ok = AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &made);
        break;
    case WellKnownSid::Everyone:
        ok = AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &made);
        break;
    }
    if (!ok)
        return false;
    sid->reset(made);
    return true;
}

}  // namespace tarnwick
