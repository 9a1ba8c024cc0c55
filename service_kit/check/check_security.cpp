#include "check_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "judgements.h"
#include "protocol.h"

namespace tarnwick::check {

namespace {


// With a count of 1 only a enters the SID and b is ignored. *sid takes over the allocated SID and
// stays as it was on failure.
bool MakeSid(BYTE count, DWORD a, DWORD b, UniqueSid* sid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID made = nullptr;
    if (!AllocateAndInitializeSid(&nt, count, a, b, 0, 0, 0, 0, 0, 0, &made))
        return false;
    sid->reset(made);
    return true;
}

bool AdministratorsSid(UniqueSid* sid)
{
    return MakeSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, sid);
}

bool SystemSid(UniqueSid* sid) { return MakeSid(1, SECURITY_LOCAL_SYSTEM_RID, 0, sid); }

// The first call is expected to fail and only tells the size. An empty result means failure. SIDs
// in the returned structure point into these same bytes, so the vector must outlive any use of
// them.
std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type)
{
    DWORD size = 0;
    GetTokenInformation(token, type, nullptr, 0, &size);
    std::vector<BYTE> bytes(size);
    if (size == 0 || !GetTokenInformation(token, type, bytes.data(), size, &size))
        bytes.clear();
    return bytes;
}

std::string SidText(PSID sid)
{
    std::string text;
    char* string = nullptr;
    if (ConvertSidToStringSidA(sid, &string)) {
        text = string;
        LocalFree(string);
    }
    char name[256], domain[256];
    DWORD nameSize = sizeof(name), domainSize = sizeof(domain);
    SID_NAME_USE use;
    // The name is there for the reader and the SID for certainty; an account that cannot be looked
    // up is shown by its SID alone. The domain is fetched because the call wants a buffer for it,
    // but it is not printed.
    if (LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return std::string(name) + " (" + text + ")";
    return text;
}

// False also when the token's user cannot be read, so false does not prove that the user counts in
// full.
bool UserDenyOnly(HANDLE token)
{
    const std::vector<BYTE> user = TokenInformation(token, TokenUser);
    return !user.empty() &&
           (reinterpret_cast<const TOKEN_USER*>(user.data())->User.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
}

// False when the group is marked otherwise, when it is not in the token, and when the groups
// cannot be read.
bool AdministratorsDenyOnly(HANDLE token)
{
    UniqueSid admins;
    const std::vector<BYTE> bytes = TokenInformation(token, TokenGroups);
    if (bytes.empty() || !AdministratorsSid(&admins))
        return false;
    const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(bytes.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (EqualSid(groups->Groups[i].Sid, admins.get()))
            return (groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0;
    }
    return false;
}

// The descriptor as it applies to a token whose user counts for deny entries only: the same,
// without the entries that allow that user something, and with LocalSystem as its owner. An
// owner is granted READ_CONTROL and WRITE_DAC whatever the list says; on a platform that runs
// everything as one account (Wine), the owner is always a group of that account (its primary
// group there), where on Windows the service's objects are its own account's.
bool WithoutAllowsFor(PSECURITY_DESCRIPTOR descriptor, PSID user, UniqueLocal* copy, std::string* problem)
{
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || !acl)
        return false;   // nothing to leave out
    UniqueLocal aclMemory(LocalAlloc(LPTR, acl->AclSize));
    UniqueLocal sdMemory(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH + acl->AclSize + SECURITY_MAX_SID_SIZE));
    if (!aclMemory || !sdMemory || !InitializeAcl(static_cast<PACL>(aclMemory.get()), acl->AclSize, ACL_REVISION)) {
        *problem = Format("no copy of the access list (error %lu)", GetLastError());
        return false;
    }
    PACL kept = static_cast<PACL>(aclMemory.get());
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace))
            continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user))
            continue;
        AddAce(kept, ACL_REVISION, MAXDWORD, ace, header->AceSize);
    }
    // AccessCheck wants an owner and a group; the group as it was.
    PSID owner = nullptr, group = nullptr;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
    // The copy lives in one block: the descriptor, the access list it points to, its owner.
    BYTE* block = static_cast<BYTE*>(sdMemory.get());
    PSECURITY_DESCRIPTOR made = block;
    PACL aclCopy = reinterpret_cast<PACL>(block + SECURITY_DESCRIPTOR_MIN_LENGTH);
    memcpy(aclCopy, kept, acl->AclSize);
    UniqueSid system;
    if (SystemSid(&system)) {
        PSID ownerCopy = block + SECURITY_DESCRIPTOR_MIN_LENGTH + acl->AclSize;
        CopySid(SECURITY_MAX_SID_SIZE, ownerCopy, system.get());
        owner = ownerCopy;
    }
    if (!InitializeSecurityDescriptor(made, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(made, TRUE, aclCopy, FALSE) ||
        !SetSecurityDescriptorOwner(made, owner, FALSE) || !SetSecurityDescriptorGroup(made, group, FALSE)) {
        *problem = Format("no copy of the descriptor (error %lu)", GetLastError());
        return false;
    }
    *copy = std::move(sdMemory);
    return true;
}

}  // namespace

// The program's own token, with its user and Administrators made deny-only and its privileges
// removed, stands in for a standard user: what it may still do comes from its other groups, such
// as Everyone.
bool MakeStandardUserToken(UniqueHandle* token, std::string* problem)
{
    UniqueHandle own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, own.put())) {
        *problem = Format("this program's token does not open (error %lu)", GetLastError());
        return false;
    }
    const std::vector<BYTE> user = TokenInformation(own.get(), TokenUser);
    UniqueSid admins;
    if (user.empty() || !AdministratorsSid(&admins)) {
        *problem = Format("this program's token tells no user (error %lu)", GetLastError());
        return false;
    }
    SID_AND_ATTRIBUTES denyOnly[2] = {};
    denyOnly[0].Sid = admins.get();
    // Points into the bytes of user, which must stay alive until CreateRestrictedToken has
    // returned.
    denyOnly[1].Sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    UniqueHandle restricted;
    // DISABLE_MAX_PRIVILEGE drops every privilege except SeChangeNotifyPrivilege.
    if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 2, denyOnly, 0, nullptr, 0, nullptr,
                               restricted.put())) {
        *problem = Format("CreateRestrictedToken failed (error %lu)", GetLastError());
        return false;
    }
    // AccessCheck and SetThreadToken take an impersonation token.
    if (!DuplicateToken(restricted.get(), SecurityImpersonation, token->put())) {
        *problem = Format("DuplicateToken failed (error %lu)", GetLastError());
        return false;
    }
    return true;
}

bool FileRightsGranted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desired, DWORD* granted,
                       std::string* problem)
{
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&desired, &mapping);
    BYTE privilegeBytes[256] = {};
    DWORD privilegeLength = sizeof(privilegeBytes);
    BOOL status = FALSE;
    *granted = 0;
    // No access list lets everyone do everything.
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && (!present || !acl)) {
        *granted = desired == MAXIMUM_ALLOWED ? FILE_ALL_ACCESS : desired;
        return true;
    }
    // Wine leaves a restricted token's user as it was: deny-only is then applied to the
    // descriptor instead, so that the rights this account holds as the service's own (all one
    // account there) are not taken for a standard user's.
    UniqueLocal copy;
    const std::vector<BYTE> user = TokenInformation(token, TokenUser);
    if (!user.empty() && !UserDenyOnly(token)) {
        if (WithoutAllowsFor(descriptor, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &copy, problem))
            descriptor = copy.get();
        else if (!problem->empty())
            return false;
    }
    if (!AccessCheck(descriptor, token, desired, &mapping, reinterpret_cast<PRIVILEGE_SET*>(privilegeBytes),
                     &privilegeLength, granted, &status)) {
        *problem = Format("AccessCheck failed (error %lu)", GetLastError());
        return false;
    }
    if (!status)
        *granted = 0;   // nothing at all
    return true;
}

namespace {

// The accounts, other than Administrators and LocalSystem, that the descriptor's access list
// allows rights for which wanted(sid, mask) holds (mask with the generic rights mapped for files),
// as "Interactive (S-1-5-4)" joined with ", "; whenEveryone when there is no access list.
template <typename Wanted>
std::string Grantees(PSECURITY_DESCRIPTOR descriptor, const char* whenEveryone, Wanted wanted)
{
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted))
        return std::string();
    if (!present || !acl)
        return whenEveryone;
    UniqueSid admins, system;
    if (!AdministratorsSid(&admins) || !SystemSid(&system))
        return std::string();
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    std::string grantees;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace))
            continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        DWORD mask = allowed->Mask;
        MapGenericMask(&mask, &mapping);
        PSID sid = &allowed->SidStart;
        if (!wanted(sid, mask) || EqualSid(sid, admins.get()) || EqualSid(sid, system.get()))
            continue;
        grantees += (grantees.empty() ? "" : ", ") + SidText(sid);
    }
    return grantees;
}

}  // namespace

std::string CreateInstanceGrantees(PSECURITY_DESCRIPTOR descriptor)
{
    return Grantees(descriptor, "everyone (the pipe has no access list)",
                    [](PSID, DWORD mask) { return (mask & FILE_CREATE_PIPE_INSTANCE) != 0; });
}

std::string ForeignGrantees(PSECURITY_DESCRIPTOR descriptor, HANDLE token)
{
    const std::vector<BYTE> user = TokenInformation(token, TokenUser);
    const std::vector<BYTE> groups = TokenInformation(token, TokenGroups);
    // The caller: its user, and its logon session.
    auto caller = [&](PSID sid) {
        if (!user.empty() && EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
            return true;
        if (groups.empty())
            return false;
        const TOKEN_GROUPS* g = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
        for (DWORD i = 0; i < g->GroupCount; ++i) {
            if ((g->Groups[i].Attributes & SE_GROUP_LOGON_ID) && EqualSid(sid, g->Groups[i].Sid))
                return true;
        }
        return false;
    };
    return Grantees(descriptor, "everyone (no access list)",
                    [&](PSID sid, DWORD mask) { return mask != 0 && !caller(sid); });
}

bool DescriptorOf(HANDLE object, UniqueLocal* descriptor, std::string* problem)
{
    PSECURITY_DESCRIPTOR got = nullptr;
    const DWORD error = GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &got);
    // GetSecurityInfo returns its error directly, so GetLastError is not asked. On success the
    // descriptor is one LocalAlloc block that passes to the caller.
    if (error != ERROR_SUCCESS) {
        *problem = Format("GetSecurityInfo failed (error %lu)", error);
        return false;
    }
    descriptor->reset(got);
    return true;
}

bool PipeHandsOverCallersToken(HANDLE token, std::string* seen)
{
    char name[96];
    snprintf(name, sizeof(name), "\\\\.\\pipe\\tarnwick-check-handover-%lu-%lu", GetCurrentProcessId(),
             GetTickCount());
    UniqueFile server(CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                       64, 64, 0, nullptr));
    UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!server || !event) {
        *seen = Format("no pipe of this program's own to try it on (error %lu)", GetLastError());
        return false;
    }
    OVERLAPPED ov = {};
    ov.hEvent = event.get();
    ConnectNamedPipe(server.get(), &ov);   // completes once the client below is there
    UniqueFile client;
    {
        Impersonation as(token);
        if (!as) {
            *seen = Format("SetThreadToken failed (error %lu)", GetLastError());
            return false;
        }
        client.reset(CreateFileA(name, tarnwick::protocol::kClientPipeAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    DWORD n = 0;
    BYTE byte = 1;
    if (!client || WaitForSingleObject(event.get(), 5000) != WAIT_OBJECT_0 ||
        !WriteFile(client.get(), &byte, 1, &n, nullptr)) {
        *seen = Format("the pipe of this program's own did not connect (error %lu)", GetLastError());
        CancelIo(server.get());
        GetOverlappedResult(server.get(), &ov, &n, TRUE);
        return false;
    }
    // Windows lets a server impersonate only once it has read from the pipe.
    ResetEvent(event.get());
    OVERLAPPED readOv = {};
    readOv.hEvent = event.get();
    if (!ReadFile(server.get(), &byte, 1, nullptr, &readOv) && GetLastError() != ERROR_IO_PENDING) {
        *seen = Format("the pipe of this program's own gave no byte (error %lu)", GetLastError());
        return false;
    }
    GetOverlappedResult(server.get(), &readOv, &n, TRUE);
    if (!ImpersonateNamedPipeClient(server.get())) {
        *seen = Format("ImpersonateNamedPipeClient failed (error %lu)", GetLastError());
        return false;
    }
    UniqueHandle got;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, got.put());
    RevertToSelf();
    if (!opened) {
        *seen = Format("ImpersonateNamedPipeClient gave no token (error %lu)", GetLastError());
        return false;
    }
    // The standard user's token has its user and Administrators deny-only (Wine makes only
    // Administrators so); this program's own token has its user as it is, and Administrators
    // deny-only only when it runs filtered already.
    UniqueHandle own;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.put());
    const bool handedOver = UserDenyOnly(got.get()) ||
                            (AdministratorsDenyOnly(got.get()) && !(own && AdministratorsDenyOnly(own.get())));
    *seen = handedOver ? "a pipe server gets its caller's token"
                       : "ImpersonateNamedPipeClient gave the server of a pipe of this program's own the server's "
                         "own token, not the one its caller connected with";
    return handedOver;
}

}  // namespace tarnwick::check
