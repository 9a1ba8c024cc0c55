// Who is on the other end of a pipe, and the access the service gives: its pipe's access list,
// the access list of a mapping made for one caller, and the guard of a client's impersonation.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarnwick::serving {

// The pipe's access: LocalSystem and Administrators everything; interactive users may read and
// write requests and replies but not make instances of their own. On a pipe GENERIC_WRITE
// includes FILE_CREATE_PIPE_INSTANCE, with which any of them could serve the name beside the
// service and read the next caller's requests, so they get the write rights without it.
inline constexpr DWORD kCallerPipeRights = FILE_GENERIC_READ | (FILE_GENERIC_WRITE & ~FILE_CREATE_PIPE_INSTANCE);

class PipeSecurity {
public:
    PipeSecurity();
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;
    // Null when the access list could not be made.
    SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    BYTE acl_[256];
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
    bool ready_ = false;
};

// The access of a mapping made for one caller: the caller may read and write it, LocalSystem
// and Administrators everything, nobody else anything. Not the library's shared-object list
// (every interactive user), with which any user of the machine could read and rewrite another
// caller's exchange.
class CallerSectionSecurity {
public:
    explicit CallerSectionSecurity(PSID caller);
    CallerSectionSecurity(const CallerSectionSecurity&) = delete;
    CallerSectionSecurity& operator=(const CallerSectionSecurity&) = delete;
    // Null when the access list could not be made.
    SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
    bool ready_ = false;
};

// Impersonates the pipe's client for its lifetime; reverts on every path out. When reverting
// fails the thread would go on with the caller's rights, so the process ends instead.
class ImpersonatingClient {
public:
    explicit ImpersonatingClient(HANDLE pipe) : active_(ImpersonateNamedPipeClient(pipe) != FALSE) {}
    ~ImpersonatingClient();
    ImpersonatingClient(const ImpersonatingClient&) = delete;
    ImpersonatingClient& operator=(const ImpersonatingClient&) = delete;
    bool Active() const { return active_; }

private:
    bool active_;
};

// The process on the client end of a server's pipe instance; 0 where the system cannot tell
// (GetNamedPipeClientProcessId came with Vista).
DWORD ClientProcessOf(HANDLE pipe);
// The user SID of a process's token as bytes; empty when it could not be read.
std::string ProcessUserSid(DWORD process);
// The user SID of the pipe's client as bytes: from the client's token while impersonating it,
// else from the client process's token; empty when neither could be read.
std::string ClientUserSid(HANDLE pipe, DWORD clientProcess);

enum class ThreadOwner { kThatProcess, kAnother, kUnknown };
// Whether thread belongs to process: kUnknown when the system cannot tell (no such thread, or
// neither GetProcessIdOfThread nor a thread snapshot answers).
ThreadOwner OwnerOfThread(DWORD thread, DWORD process);

}  // namespace tarnwick::serving
