// What a case needs of the machine it runs on: each function gives the reason it cannot run
// here, empty when it can, and such a case skips with it (GTEST_SKIP() << reason), so that the
// bundle's run on a machine without it says why instead of failing. The bench offers all of
// them under Wine; what only Windows shows skips under Wine (RunningUnderWine).
#pragma once

#include <windows.h>
#include <lm.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace tarnwick::test {

// True under Wine (ntdll exports wine_get_version), where a behaviour that only Windows
// enforces cannot be shown: such a test skips there with its reason.
inline bool RunningUnderWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Another Windows version for one program: Wine's per-program Version setting, which Windows
// itself ignores (it shows its own version).
inline std::string WithoutOtherVersions()
{
    if (RunningUnderWine())
        return std::string();
    return "another Windows version comes from Wine's per-program Version setting: the bench runs this under Wine";
}

// The rights to register services and write HKEY_LOCAL_MACHINE: an elevated administrator.
inline std::string WithoutAdministrator()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
        if (!CheckTokenMembership(nullptr, admins, &member))
            member = FALSE;
        FreeSid(admins);
    }
    return member ? std::string() : "needs administrator rights (run the bundle from an elevated prompt)";
}

inline std::string WithoutShare(const char* share)
{
    const DWORD attributes = GetFileAttributesA(share);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::string();
    return std::string("needs the writable share ") + share + " (the bench's is an empty folder)";
}

// A writable drive of that letter whose root the case may write, such as the bench's T:.
inline std::string WithoutDrive(char letter)
{
    const char root[] = {letter, ':', '\\', '\0'};
    const UINT type = GetDriveTypeA(root);
    if (type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK)
        return std::string();
    return std::string("needs a drive ") + letter + ": whose root it may write (the bench's is an empty folder)";
}

// The system's ANSI code page, which only the system's settings choose. The bench chooses 932
// with LANG=ja_JP.UTF-8: a run where that did not take fails, as it would prove nothing.
inline std::string WithoutCodePage(UINT codePage)
{
    if (GetACP() == codePage)
        return std::string();
    char lang[64] = {};
    if (codePage == 932 && GetEnvironmentVariableA("LANG", lang, sizeof(lang)) > 0 && strncmp(lang, "ja_JP", 5) == 0)
        ADD_FAILURE() << "LANG=" << lang << " gave the code page " << GetACP();
    return "needs the ANSI code page " + std::to_string(codePage) + ", the system has " + std::to_string(GetACP());
}

// A second user: a local standard account made for one test and deleted with the object, whose
// logons give tokens of another user than this program's. Making it takes administrator
// rights; where the machine refuses (a domain controller, a password policy), why() says so.
class SecondUser {
public:
    SecondUser()
    {
        if (!(why_ = WithoutAdministrator()).empty())
            return;
        netapi_ = LoadLibraryA("netapi32.dll");
        add_ = reinterpret_cast<Add>(reinterpret_cast<void*>(GetProcAddress(netapi_, "NetUserAdd")));
        delete_ = reinterpret_cast<Delete>(reinterpret_cast<void*>(GetProcAddress(netapi_, "NetUserDel")));
        if (!add_ || !delete_) {
            why_ = "needs netapi32's NetUserAdd to make a second account";
            return;
        }
        const DWORD tag = GetTickCount() ^ (GetCurrentProcessId() << 16);
        swprintf(name_, sizeof(name_) / sizeof(name_[0]), L"twtest%08lx", tag);
        swprintf(password_, sizeof(password_) / sizeof(password_[0]), L"Tw-%08lx-%08lx-a9Z", tag, GetTickCount());
        USER_INFO_1 info = {};
        info.usri1_name = name_;
        info.usri1_password = password_;
        info.usri1_priv = USER_PRIV_USER;
        info.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
        const DWORD status = add_(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr);
        if (status != NERR_Success)
            why_ = "needs a second account; this machine did not let one be made (NetUserAdd: " +
                   std::to_string(status) + ")";
        else
            made_ = true;
    }
    ~SecondUser()
    {
        if (made_)
            delete_(nullptr, name_);
        if (netapi_)
            FreeLibrary(netapi_);
    }
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;

    const std::string& why() const { return why_; }

    // A token of this user from a logon of that type (LOGON32_LOGON_INTERACTIVE, ..._NETWORK),
    // for ImpersonateLoggedOnUser; null when the logon is refused, with the error in *error.
    HANDLE Logon(DWORD type, DWORD* error) const
    {
        HANDLE token = nullptr;
        if (!made_ || !LogonUserW(name_, L".", password_, type, LOGON32_PROVIDER_DEFAULT, &token)) {
            *error = made_ ? GetLastError() : ERROR_NO_SUCH_USER;
            return nullptr;
        }
        return token;
    }

private:
    using Add = NET_API_STATUS(WINAPI*)(LPCWSTR, DWORD, LPBYTE, LPDWORD);
    using Delete = NET_API_STATUS(WINAPI*)(LPCWSTR, LPCWSTR);
    std::string why_;
    HMODULE netapi_ = nullptr;
    Add add_ = nullptr;
    Delete delete_ = nullptr;
    bool made_ = false;
    wchar_t name_[32] = {};
    wchar_t password_[48] = {};
};

}  // namespace tarnwick::test
