/* A C program that links every free function of both installed libraries, built with the
 * compiler's defaults: it fails to link when a library still needs the C++ runtime. */
#include <tarnwick/service_client.h>
#include <tarnwick/support.h>

#include <stdio.h>

/* A shape to store functions of differing signatures in one array. The cast is sound only because
   the entries are never called: a call through this type would not match the real parameters. */
typedef void (*AnyFunction)(void);
#define F(name) (AnyFunction)(name)

/* Naming a function here takes its address, which refers to its symbol without running it, so no
   arguments, rights or running service are needed. The list is kept by hand: a function added to
   either library goes unchecked until it gets an entry here. */
static AnyFunction const kEveryFunction[] = {
    F(OsInfoDetect), F(OsInfoIsType), F(OsInfoGetMajorVersion), F(OsInfoGetMinorVersion),
    F(OsInfoGetBuildNumber), F(OsInfoGetPlatformId), F(OsInfoGetServicePackMajor),
    F(OsInfoGetServicePackMinor), F(OsInfoGetSuiteMask), F(OsInfoGetProductType), F(OsInfoIsNT),
    F(IsFileExisting), F(CreateSingleInstanceMutex), F(GetModuleDirectory),
    F(HasAssociatedExecutable), F(ShellOpenFile), F(RunProcess), F(IsServiceRegistered),
    F(GetServiceVersion), F(GetServiceInstallPath), F(IsServiceRunning),
    F(IsUserAdminMember), F(IsUserAdmin), F(MakeSharedObjectSecurityAttributes), F(GetAccountSid),
    F(GetCurrentUserSid), F(AdjustProcessPrivileges), F(IsPrivilegeEnabled), F(SetProcessPrivilege),
    F(ConnectServicePipe), F(WritePipeExact), F(ReadPipeExact), F(SendRequestHeader),
    F(ReceiveReply), F(SendRequest0000), F(SendRequest0001), F(SendRequest0002),
    F(SendRequest0100), F(SendRequest0102), F(SendRequest0103), F(SendRequest0104),
    F(SendRequest0105), F(SendRequest0106), F(SendRequest0107), F(SendRequest0203),
    F(SendRequest0204), F(SendRequest0205), F(SendRequest0207), F(SendRequest0305),
    F(CallService0000), F(CallService0103), F(CallService0203), F(CallService0104),
    F(CallService0204), F(CallService0105), F(CallService0205), F(CallService0305),
    F(MakeSharedMemoryName), F(CreateSharedMemory), F(OpenSharedMemory), F(MapSharedMemory),
    F(AlignToDword), F(RequestServiceMapping), F(OpenServiceSharedMemory),
    F(CallServiceMapped0107), F(CallServiceMapped0207), F(CallServiceMapped0002),
};

int main(void)
{
    /* Passed by address below, because the call changes it as well as returning a value. */
    DWORD size = 5;
    /* 0x1002 lies 2 bytes past the DWORD boundary 0x1000, so the expected result is 2, with size
       going from 5 to 6. */
    const DWORD misalignment = AlignToDword(0x1002, &size);
    printf("%u functions; OS flag test %d; AlignToDword %lu %lu\n",
           (unsigned)(sizeof(kEveryFunction) / sizeof(kEveryFunction[0])),
           OsInfoIsType(0xFFFFFFFFu), (unsigned long)misalignment, (unsigned long)size);
    /* Only the alignment results decide the exit code; the OS flag result is printed but not
       checked. */
    return misalignment == 2 && size == 6 ? 0 : 1;
}
