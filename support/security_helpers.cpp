// Security and privilege helpers: administrator tests, attributes for objects shared with
// the Tarnwick Service, account SIDs and the privileges of the process token.
#include "support.h"

#include "once.h"
#include "unique.h"
#include "well_known_sid.h"

using tarnwick::UniqueHandle;
using tarnwick::UniqueLocal;
using tarnwick::UniqueSid;

namespace {

// The group list is read into a fixed buffer; a longer list does not fit and answers 0.
// The entries hold pointers, so the buffer is aligned as TOKEN_GROUPS (8 bytes on x86_64).
constexpr DWORD kTokenGroupsBufferSize = 1024;
union TokenGroupsBuffer {
    TOKEN_GROUPS groups;
    BYTE bytes[kTokenGroupsBufferSize];
};
static_assert(sizeof(TokenGroupsBuffer) == kTokenGroupsBufferSize, "1024 bytes of group list");
static_assert(alignof(TokenGroupsBuffer) >= alignof(SID_AND_ATTRIBUTES) && alignof(TokenGroupsBuffer) >= alignof(PSID),
              "group entries hold pointers");

// Rights of the private descriptor of IsUserAdmin; they mean nothing outside it.
constexpr DWORD kPrivateRead = 1;
constexpr DWORD kPrivateWrite = 2;
constexpr DWORD kPrivateAll = kPrivateRead | kPrivateWrite;

// ACL header plus one access-allowed entry without its SID's bytes.
constexpr DWORD kOneAceAclOverhead = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
static_assert(kOneAceAclOverhead == 16, "ACL header and one ACE body take 16 bytes");

// UNLEN + 1 and MAX_PATH; lmcons.h is not pulled in for one number.
constexpr DWORD kUserNameBufferSize = 257;
constexpr DWORD kDomainNameBufferSize = MAX_PATH;

// A SID with up to two sub-authorities in storage of its own, so nothing is freed.
constexpr DWORD SidLength(BYTE subAuthorities) { return 8 + 4u * subAuthorities; }

struct SmallSid {
    DWORD storage[SidLength(2) / sizeof(DWORD)];

    bool Init(DWORD rid0, DWORD rid1, BYTE count)
    {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        if (!InitializeSid(sid(), &nt, count))
            return false;
        *GetSidSubAuthority(sid(), 0) = rid0;
        if (count > 1)
            *GetSidSubAuthority(sid(), 1) = rid1;
        return IsValidSid(sid()) != FALSE;
    }
    PSID sid() { return storage; }
};

// The shared-object access list: LocalSystem and Administrators all, interactive users read
// and write. Its size is fixed: header plus three entries with their SIDs.
constexpr DWORD kAceBody = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
constexpr DWORD kSharedAclSize =
    sizeof(ACL) + 3 * kAceBody + SidLength(1) + SidLength(2) + SidLength(1);
static_assert(kSharedAclSize == 72, "8 header + 3 x 8 entry bodies + SIDs of 12, 16 and 12");

DWORD g_sharedAcl[(kSharedAclSize + sizeof(DWORD) - 1) / sizeof(DWORD)];

volatile LONG g_sharedAclState = tarnwick::kOnceNotBuilt;

bool BuildSharedAcl(void*)
{
    SmallSid system, admins, interactive;
    if (!system.Init(SECURITY_LOCAL_SYSTEM_RID, 0, 1) ||
        !admins.Init(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2) ||
        !interactive.Init(SECURITY_INTERACTIVE_RID, 0, 1))
        return false;

    PACL acl = reinterpret_cast<PACL>(g_sharedAcl);
    return InitializeAcl(acl, sizeof(g_sharedAcl), ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.sid()) &&
           AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.sid()) &&
           AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, interactive.sid());
}

PACL SharedAcl()
{
    if (!tarnwick::BuildOnce(&g_sharedAclState, BuildSharedAcl, nullptr))
        return nullptr;
    return reinterpret_cast<PACL>(g_sharedAcl);
}

bool MakeAdministratorsSid(UniqueSid& sid)
{
    return tarnwick::MakeWellKnownSid(tarnwick::WellKnownSid::Administrators, &sid);
}

}  // namespace

extern "C" {

int IsUserAdminMember(void)
{
    // The process token even when this thread impersonates somebody.
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, token.put()))
        return 0;

    TokenGroupsBuffer buffer;
    DWORD returned = 0;
    if (!GetTokenInformation(token.get(), TokenGroups, &buffer, sizeof(buffer), &returned))
        return 0;

    UniqueSid admins;
    if (!MakeAdministratorsSid(admins))
        return 0;

    // Deny-only and disabled entries count as membership too.
    const TOKEN_GROUPS* groups = &buffer.groups;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (EqualSid(admins.get(), groups->Groups[i].Sid))
            return 1;
    }
    return 0;
}

int IsUserAdmin(void)
{
    UniqueHandle token;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, token.put())) {
        if (GetLastError() != ERROR_NO_TOKEN)
            return 0;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, token.put()))
            return 0;
    }

    // AccessCheck wants an impersonation token, whatever the first one was.
    UniqueHandle impersonation;
    if (!DuplicateToken(token.get(), SecurityImpersonation, impersonation.put()))
        return 0;

    UniqueSid admins;
    if (!MakeAdministratorsSid(admins))
        return 0;

    UniqueLocal descriptorMemory(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptorMemory)
        return 0;
    PSECURITY_DESCRIPTOR descriptor = descriptorMemory.get();
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION))
        return 0;

    const DWORD aclSize = GetLengthSid(admins.get()) + kOneAceAclOverhead;
    UniqueLocal aclMemory(LocalAlloc(LPTR, aclSize));
    if (!aclMemory)
        return 0;
    PACL acl = static_cast<PACL>(aclMemory.get());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kPrivateAll, admins.get()) ||
        !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE))
        return 0;

    // Owner and group only complete the descriptor; the answer does not depend on them.
    SetSecurityDescriptorGroup(descriptor, admins.get(), FALSE);
    SetSecurityDescriptorOwner(descriptor, admins.get(), FALSE);

    if (!IsValidSecurityDescriptor(descriptor))
        return 0;

    GENERIC_MAPPING mapping = {kPrivateRead, kPrivateWrite, 0, kPrivateAll};
    PRIVILEGE_SET privileges = {};
    DWORD privilegesLength = sizeof(privileges);
    DWORD granted = 0;
    BOOL accessStatus = FALSE;
    if (!AccessCheck(descriptor, impersonation.get(), kPrivateRead, &mapping, &privileges,
                     &privilegesLength, &granted, &accessStatus))
        return 0;
    return accessStatus ? 1 : 0;
}

int MakeSharedObjectSecurityAttributes(SECURITY_DESCRIPTOR* descriptor, SECURITY_ATTRIBUTES* attributes)
{
    if (descriptor == nullptr || attributes == nullptr)
        return 0;
    PACL acl = SharedAcl();
    if (!acl)
        return 0;

    // Without owner and group the system takes both from the creator's token.
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION))
        return 0;
    if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE))
        return 0;

    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = descriptor;
    attributes->bInheritHandle = FALSE;
    return 1;
}

int GetAccountSid(const char* accountName, PSID sid, DWORD* sidSize)
{
    if (accountName == nullptr || sidSize == nullptr)
        return 0;
    // The domain name and the account type are not wanted; the lookup insists on both.
    char domain[kDomainNameBufferSize];
    DWORD domainSize = sizeof(domain);
    SID_NAME_USE use;
    if (!LookupAccountNameA(nullptr, accountName, sid, sidSize, domain, &domainSize, &use))
        return 0;
    return IsValidSid(sid) ? 1 : 0;
}

int GetCurrentUserSid(PSID sid, DWORD* sidSize)
{
    if (sidSize == nullptr)
        return 0;
    // The impersonated user's name when this thread impersonates.
    char userName[kUserNameBufferSize];
    DWORD userNameSize = sizeof(userName);
    if (!GetUserNameA(userName, &userNameSize))
        return 0;
    return GetAccountSid(userName, sid, sidSize);
}

int AdjustProcessPrivileges(TOKEN_PRIVILEGES* privileges)
{
    if (privileges == nullptr)
        return 0;
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, token.put()))
        return 0;
    // Success includes ERROR_NOT_ALL_ASSIGNED: privileges the token lacks are skipped.
    return AdjustTokenPrivileges(token.get(), FALSE, privileges, 0, nullptr, nullptr);
}

int IsPrivilegeEnabled(const char* privilegeName)
{
    if (privilegeName == nullptr)
        return 0;
    LUID luid;
    if (!LookupPrivilegeValueA(nullptr, privilegeName, &luid))
        return 0;

    PRIVILEGE_SET required = {};
    required.PrivilegeCount = 1;
    required.Control = PRIVILEGE_SET_ALL_NECESSARY;
    required.Privilege[0].Luid = luid;
    required.Privilege[0].Attributes = SE_PRIVILEGE_ENABLED;

    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, token.put()))
        return 0;

    BOOL enabled = FALSE;
    if (!PrivilegeCheck(token.get(), &required, &enabled))
        return 0;
    return enabled ? 1 : 0;
}

int SetProcessPrivilege(const char* privilegeName, int enable)
{
    if (privilegeName == nullptr)
        return 0;
    TOKEN_PRIVILEGES change = {};
    if (!LookupPrivilegeValueA(nullptr, privilegeName, &change.Privileges[0].Luid))
        return 0;
    change.PrivilegeCount = 1;
    change.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    return AdjustProcessPrivileges(&change);
}

}  // extern "C"
