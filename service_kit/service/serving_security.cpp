#include "serving_security.h"

#include <tlhelp32.h>

#include "unique.h"
#include "well_known_sid.h"

namespace tarnwick::serving {
namespace {

constexpr DWORD kAceBody = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);

template <typename Fn>
Fn KernelFunction(const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

std::string TokenUserSid(HANDLE token)
{
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
        return std::string();
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    if (!IsValidSid(sid))
        return std::string();
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// A descriptor with acl as its access list, and attributes for it whose handles are not inherited.
bool AttachDacl(PACL acl, SECURITY_DESCRIPTOR* descriptor, SECURITY_ATTRIBUTES* attributes)
{
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE))
        return false;
    attributes->nLength = sizeof(*attributes);
    attributes->lpSecurityDescriptor = descriptor;
    attributes->bInheritHandle = FALSE;
    return true;
}

}  // namespace

PipeSecurity::PipeSecurity()
{
    UniqueSid system, admins, interactive;
    if (!MakeWellKnownSid(WellKnownSid::LocalSystem, &system) ||
        !MakeWellKnownSid(WellKnownSid::Administrators, &admins) ||
        !MakeWellKnownSid(WellKnownSid::InteractiveUsers, &interactive))
        return;
    PACL acl = reinterpret_cast<PACL>(acl_);
    if (!InitializeAcl(acl, sizeof(acl_), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kCallerPipeRights, interactive.get()) ||
        !AttachDacl(acl, &descriptor_, &attributes_))
        return;
    ready_ = true;
}

CallerSectionSecurity::CallerSectionSecurity(PSID caller)
{
    UniqueSid system, admins;
    if (!caller || !IsValidSid(caller) || !MakeWellKnownSid(WellKnownSid::LocalSystem, &system) ||
        !MakeWellKnownSid(WellKnownSid::Administrators, &admins))
        return;
    acl_.resize(sizeof(ACL) + 3 * kAceBody + GetLengthSid(system.get()) + GetLengthSid(admins.get()) +
                GetLengthSid(caller));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, admins.get()) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, caller) ||
        !AttachDacl(acl, &descriptor_, &attributes_))
        return;
    ready_ = true;
}

ImpersonatingClient::~ImpersonatingClient()
{
    if (active_ && !RevertToSelf())
        TerminateProcess(GetCurrentProcess(), ERROR_CANNOT_IMPERSONATE);
}

DWORD ClientProcessOf(HANDLE pipe)
{
    using Query = BOOL(WINAPI*)(HANDLE, ULONG*);
    static const Query query = KernelFunction<Query>("GetNamedPipeClientProcessId");
    ULONG process = 0;
    return query && query(pipe, &process) ? process : 0;
}

std::string ProcessUserSid(DWORD process)
{
    UniqueHandle handle(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process));
    UniqueHandle token;
    if (!handle || !OpenProcessToken(handle.get(), TOKEN_QUERY, token.put()))
        return std::string();
    return TokenUserSid(token.get());
}

std::string ClientUserSid(HANDLE pipe, DWORD clientProcess)
{
    UniqueHandle token;
    {
        ImpersonatingClient caller(pipe);
        // Opened as the service: the caller's token need not let its own user query it.
        if (caller.Active())
            OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
    }
    std::string sid = token ? TokenUserSid(token.get()) : std::string();
    if (sid.empty() && clientProcess)
        sid = ProcessUserSid(clientProcess);
    return sid;
}

ThreadOwner OwnerOfThread(DWORD thread, DWORD process)
{
    using Owner = DWORD(WINAPI*)(HANDLE);
    static const Owner owner = KernelFunction<Owner>("GetProcessIdOfThread");
    if (owner) {
        UniqueHandle handle(OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread));
        if (!handle)
            return GetLastError() == ERROR_INVALID_PARAMETER ? ThreadOwner::kAnother : ThreadOwner::kUnknown;
        const DWORD id = owner(handle.get());
        if (id != 0)
            return id == process ? ThreadOwner::kThatProcess : ThreadOwner::kAnother;
    }
    // Before Vista: the process's threads from a snapshot.
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    if (!snapshot || !Thread32First(snapshot.get(), &entry))
        return ThreadOwner::kUnknown;
    do {
        if (entry.th32ThreadID == thread)
            return entry.th32OwnerProcessID == process ? ThreadOwner::kThatProcess : ThreadOwner::kAnother;
    } while (Thread32Next(snapshot.get(), &entry));
    return ThreadOwner::kAnother;   // no such thread
}

}  // namespace tarnwick::serving
