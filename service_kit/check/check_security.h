// tarnwick-check's look at access as a standard user meets it: a standard user's token made
// from this program's own, the rights a descriptor grants such a token, and whether a pipe
// server gets its caller's token at all.
#pragma once

#include <windows.h>

#include <string>

#include "unique.h"

namespace tarnwick::check {

// An impersonation token for a standard user beside this program's: this program's token with
// Administrators and its own user deny-only and no privilege beyond the one every user has.
// Its groups (Everyone, Users, Interactive, Authenticated Users) still count, as they do for
// any other user who is logged on.
bool MakeStandardUserToken(UniqueHandle* token, std::string* problem);

// The rights AccessCheck grants the token on an object of the file family (pipes) with this
// descriptor when desired (MAXIMUM_ALLOWED: all it may have) is asked for: 0 when not all of
// desired is granted; false when AccessCheck itself failed.
bool FileRightsGranted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desired, DWORD* granted,
                       std::string* problem);

// The accounts other than Administrators and SYSTEM that the descriptor's access list allows
// FILE_CREATE_PIPE_INSTANCE, as "Interactive (S-1-5-4)", joined with ", ".
std::string CreateInstanceGrantees(PSECURITY_DESCRIPTOR descriptor);

// The accounts the descriptor's access list allows anything, apart from the token's user, its
// logon session, LocalSystem and Administrators, as "Everyone (S-1-1-0)", joined with ", ";
// "everyone (no access list)" when it has none.
std::string ForeignGrantees(PSECURITY_DESCRIPTOR descriptor, HANDLE token);

// The security descriptor of an open handle (owner, group, access list), LocalFree'd by the owner.
bool DescriptorOf(HANDLE object, UniqueLocal* descriptor, std::string* problem);

// Whether a pipe server gets the token of a client that connects while impersonating token:
// tried on a pipe of this program's own, whose server end impersonates the client after one
// byte. *seen tells what the server got.
bool PipeHandsOverCallersToken(HANDLE token, std::string* seen);

}  // namespace tarnwick::check
