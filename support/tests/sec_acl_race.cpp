// Makes the first shared-object attributes of a fresh process from 32 threads at once.
// Exit code 0 when every thread got attributes referring to the one, complete access list.
#include <windows.h>

#include "support.h"

namespace {

// Each thread is created first and blocks on the manual-reset event g_go, so one SetEvent releases
// them nearly together into MakeSharedObjectSecurityAttributes. Each writes to its own slot of
// g_results, which main reads only after the wait for the threads has succeeded. main then
// compares the list pointers and checks the three entries in order. Exit codes 10 to 12 mean the
// setup failed, 1 to 4 a wrong result.
constexpr int kThreads = 32;

HANDLE g_go;

struct Result {
    int made;
    PACL dacl;
};

Result g_results[kThreads];

DWORD WINAPI MakeAttributes(void* context)
{
    Result* result = static_cast<Result*>(context);
    if (WaitForSingleObject(g_go, 30000) != WAIT_OBJECT_0)
        return 1;   // never released: made stays 0, and main says so
    // The descriptor dies with this thread, yet main reads result->dacl later: that holds because
    // the list lives outside the descriptor.
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    result->made = MakeSharedObjectSecurityAttributes(&sd, &sa);
    BOOL present = FALSE, defaulted = FALSE;
    if (result->made)
        GetSecurityDescriptorDacl(&sd, &present, &result->dacl, &defaulted);
    return 0;
}

// count says how many of rid0 and rid1 belong to the SID: 18 with count 1 is S-1-5-18, 32 and 544
// with count 2 is S-1-5-32-544.
bool AceIs(PACL acl, DWORD index, DWORD rid0, DWORD rid1, BYTE count, DWORD mask)
{
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(acl, index, reinterpret_cast<void**>(&ace)))
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID expected = nullptr;
    if (!AllocateAndInitializeSid(&nt, count, rid0, rid1, 0, 0, 0, 0, 0, 0, &expected))
        return false;
    bool same = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceFlags == 0 &&
                ace->Mask == mask && EqualSid(&ace->SidStart, expected);
    FreeSid(expected);
    return same;
}

}  // namespace

int main()
{
    g_go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!g_go)
        return 10;
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        threads[i] = CreateThread(nullptr, 0, MakeAttributes, &g_results[i], 0, nullptr);
        if (!threads[i])
            return 11;
    }
    SetEvent(g_go);
    if (WaitForMultipleObjects(kThreads, threads, TRUE, 30000) != WAIT_OBJECT_0)
        return 12;

    PACL first = g_results[0].dacl;
    for (const Result& r : g_results) {
        if (r.made != 1)
            return 1;
        if (!r.dacl || r.dacl != first)
            return 2;
    }
    if (!IsValidAcl(first) || first->AceCount != 3)
        return 3;
    if (!AceIs(first, 0, SECURITY_LOCAL_SYSTEM_RID, 0, 1, GENERIC_ALL) ||
        !AceIs(first, 1, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2, GENERIC_ALL) ||
        !AceIs(first, 2, SECURITY_INTERACTIVE_RID, 0, 1, GENERIC_READ | GENERIC_WRITE))
        return 4;
    return 0;
}
