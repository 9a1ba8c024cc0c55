// Started with a restricted primary token, it reports what the security helpers answer in
// a process of its own. Argument: the name of a mapping to open. The exit code holds bits:
//   1 IsUserAdminMember, 2 IsUserAdmin, 4 opened for FILE_MAP_READ|FILE_MAP_WRITE,
//   8 opened for FILE_MAP_ALL_ACCESS, 16 GetCurrentUserSid gave the token's user,
//   0x100 the probe could not run.
#include <windows.h>

#include "support.h"
#include "unique.h"

namespace {

enum : DWORD {
    kMember = 1,
    kAdmin = 2,
    kOpenedReadWrite = 4,
    kOpenedAll = 8,
    kCurrentUserMatches = 16,
    kProbeFailed = 0x100,
};

bool CanOpen(const char* name, DWORD access)
{
    tarnwick::UniqueHandle mapping(OpenFileMappingA(access, FALSE, name));
    return static_cast<bool>(mapping);
}

bool CurrentUserMatchesToken()
{
    tarnwick::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return false;
    DWORD user[128];
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &size))
        return false;
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    return GetCurrentUserSid(sid, &sidSize) &&
           EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return kProbeFailed;
    DWORD code = 0;
    if (IsUserAdminMember())
        code |= kMember;
    if (IsUserAdmin())
        code |= kAdmin;
    if (CanOpen(argv[1], FILE_MAP_READ | FILE_MAP_WRITE))
        code |= kOpenedReadWrite;
    if (CanOpen(argv[1], FILE_MAP_ALL_ACCESS))
        code |= kOpenedAll;
    if (CurrentUserMatchesToken())
        code |= kCurrentUserMatches;
    return static_cast<int>(code);
}
