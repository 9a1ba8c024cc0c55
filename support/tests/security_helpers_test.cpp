// Security and privilege helpers against the real token, objects and account database.
// The bench runs as an elevated administrator holding every privilege it knows; other
// callers are played by threads that impersonate restricted copies of the process token.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "support.h"
#include "unique.h"

namespace {

using tarnwick::Impersonation;
using tarnwick::UniqueHandle;
using tarnwick::UniqueLocal;

// Compares the answers of the security helpers with what Windows itself reports through token
// queries, object security and SID lookups. Small functions supply SIDs, token buffers and
// restricted tokens; tests walk tables of cases, impersonate such a token or start a child process
// with one, and then call the helpers. The process token is shared by the whole run, so a test
// that switches privileges has to switch them back before the next one starts. The leak tests
// compare handle values and heap bytes around loops of calls, and two more tests check that these
// probes notice a leak.
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kLocalSystemSid[] = "S-1-5-18";
constexpr char kInteractiveSid[] = "S-1-5-4";
constexpr char kEveryoneSid[] = "S-1-1-0";

// S-1-5-32-544 as stored: revision 1, two sub-authorities, authority 5, then 32 and 544.
const BYTE kAdministratorsSidBytes[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// The system allocates the SID with LocalAlloc, hence the UniqueLocal that takes it over. Text
// that does not parse leaves sid null, so the holder then gets a null pointer.
UniqueLocal SidFromString(const char* text)
{
    PSID sid = nullptr;
    ConvertStringSidToSidA(text, &sid);
    return UniqueLocal(sid);
}

// Serves the failure messages, so a SID that cannot be converted yields a readable word rather
// than an error. The text is copied into the string before LocalFree releases the system's buffer.
std::string SidToString(PSID sid)
{
    char* text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "(invalid)";
    std::string result = text;
    LocalFree(text);
    return result;
}

// The first call has no buffer and is expected to fail; it is made for the size it stores in
// needed. The second call fills the buffer. An empty vector means the query failed, and callers
// test for that. Structures such as TOKEN_USER hold pointers into this same buffer, so the vector
// must outlive any SID read from it.
std::vector<BYTE> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what)
{
    DWORD needed = 0;
    GetTokenInformation(token, what, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    if (!GetTokenInformation(token, what, buffer.data(), needed, &needed))
        buffer.clear();
    return buffer;
}

// Asks about the process token even when the calling thread is impersonating, because
// OpenProcessToken ignores the thread's token.
std::vector<BYTE> ProcessTokenInformation(TOKEN_INFORMATION_CLASS what)
{
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
        return {};
    return TokenInformation(token.get(), what);
}

// A copy of the process token in which the given groups count only for deny checks,
// ready for a thread to impersonate.
UniqueHandle RestrictedImpersonationToken(std::vector<const char*> denyOnly)
{
    UniqueHandle process;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()))
        return {};
    // disable holds bare pointers to the SIDs that sids owns, so sids has to live until
    // CreateRestrictedToken has returned. Growing the vector moves the holders, not the allocated
    // SIDs, so pointers taken earlier stay valid.
    std::vector<UniqueLocal> sids;
    std::vector<SID_AND_ATTRIBUTES> disable;
    for (const char* text : denyOnly) {
        sids.push_back(SidFromString(text));
        disable.push_back({static_cast<PSID>(sids.back().get()), 0});
    }
    UniqueHandle restricted;
    // With no names the count is 0 and the pointer null, which yields a plain copy with every
    // group left as it was. The "unrestricted copy" case relies on this.
    if (!CreateRestrictedToken(process.get(), 0, static_cast<DWORD>(disable.size()),
                               disable.empty() ? nullptr : disable.data(), 0, nullptr, 0, nullptr,
                               restricted.put()))
        return {};
    UniqueHandle impersonation;
    // Restricting a primary token gives another primary token, which a thread cannot impersonate;
    // the duplicate is an impersonation token. If this step fails the returned holder is empty,
    // which the tests catch with ASSERT_TRUE before they impersonate.
    DuplicateToken(restricted.get(), SecurityImpersonation, impersonation.put());
    return impersonation;
}

// Groups and privileges stay as they are and just the impersonation level varies. The result is
// empty when the token cannot be opened or duplicated.
UniqueHandle ProcessTokenCopy(SECURITY_IMPERSONATION_LEVEL level)
{
    UniqueHandle process, copy;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, process.put()))
        DuplicateToken(process.get(), level, copy.put());
    return copy;
}

// ---------------------------------------------------------------------------------------
// Administrator tests
// ---------------------------------------------------------------------------------------

TEST(AdminTests, ElevatedProcessAnswersOneForBoth)
{
    EXPECT_EQ(IsUserAdminMember(), 1);
    EXPECT_EQ(IsUserAdmin(), 1);
}

struct DenyOnlyCase {
    const char* name;
    std::vector<const char*> denyOnly;
    // The answer expected from IsUserAdminMember. It is 1 in every row, because that helper goes
    // by the process token's group list and not by the token the thread wears.
    int member;
    // The answer expected from IsUserAdmin, which follows the thread's token: it turns 0 as soon
    // as Administrators counts for deny checks only.
    int admin;
};

const DenyOnlyCase kDenyOnlyCases[] = {
    // The thread-token path with nothing taken away.
    {"unrestricted copy", {}, 1, 1},
    // What a filtered administrator token or a standard user looks like to the access check.
    {"administrators deny-only", {kAdministratorsSid}, 1, 0},
    // Only the Administrators entry decides.
    {"interactive deny-only", {kInteractiveSid}, 1, 1},
    {"administrators and interactive deny-only", {kAdministratorsSid, kInteractiveSid}, 1, 0},
};

TEST(AdminTests, ImpersonatingThreadIsJudgedByItsOwnTokenMembershipByTheProcess)
{
    for (const DenyOnlyCase& c : kDenyOnlyCases) {
        SCOPED_TRACE(c.name);
        UniqueHandle token = RestrictedImpersonationToken(c.denyOnly);
        ASSERT_TRUE(token);
        // The impersonation ends with each turn of the loop, before token is closed, so the next
        // restricted token is again made under the process's own identity. The check after the
        // loop depends on this too.
        Impersonation as(token.get());
        ASSERT_TRUE(as);
        EXPECT_EQ(IsUserAdminMember(), c.member);
        EXPECT_EQ(IsUserAdmin(), c.admin);
    }
    // Back to the process token.
    EXPECT_EQ(IsUserAdmin(), 1);
}

TEST(AdminTests, DeniedOnlyGroupIsStillListedInTheToken)
{
    // The restricted token keeps the Administrators entry, flagged for deny checks only:
    // that is why membership stays 1 while the access check fails.
    UniqueHandle token = RestrictedImpersonationToken({kAdministratorsSid});
    ASSERT_TRUE(token);
    std::vector<BYTE> buffer = TokenInformation(token.get(), TokenGroups);
    ASSERT_FALSE(buffer.empty());
    UniqueLocal admins = SidFromString(kAdministratorsSid);
    const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    bool found = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (EqualSid(groups->Groups[i].Sid, admins.get())) {
            found = true;
            // A deny-only group stays in the list but loses its enabled bit. Code that merely
            // looks for the SID therefore finds it, while an access check gives it no grant.
            EXPECT_NE(groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY, 0u);
            EXPECT_EQ(groups->Groups[i].Attributes & SE_GROUP_ENABLED, 0u);
        }
    }
    EXPECT_TRUE(found);
}

TEST(AdminTests, TokenTooWeakToCheckAnswersZero)
{
    // An identification-level token cannot be raised to the impersonation level the check
    // needs; an anonymous-level one cannot even be opened. Neither is an administrator then.
    const SECURITY_IMPERSONATION_LEVEL levels[] = {SecurityIdentification, SecurityAnonymous};
    for (SECURITY_IMPERSONATION_LEVEL level : levels) {
        SCOPED_TRACE(level);
        UniqueHandle token = ProcessTokenCopy(level);
        ASSERT_TRUE(token);
        Impersonation as(token.get());
        ASSERT_TRUE(as);
        EXPECT_EQ(IsUserAdmin(), 0);
        EXPECT_EQ(IsUserAdminMember(), 1);
    }
}

TEST(AdminTests, RestrictingSidsWithoutAdministratorsAnswerZero)
{
    // A restricted token whose restricting list lacks Administrators fails the second pass
    // of the access check, like a token without the group.
    UniqueHandle process;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()));
    UniqueLocal everyone = SidFromString(kEveryoneSid);
    // No group is disabled and no privilege removed here, so Administrators stays enabled in the
    // ordinary group list. A 0 from IsUserAdmin can then come only from the restricting list,
    // which names Everyone alone.
    SID_AND_ATTRIBUTES restricting = {everyone.get(), 0};
    UniqueHandle restricted, impersonation;
    ASSERT_TRUE(CreateRestrictedToken(process.get(), 0, 0, nullptr, 0, nullptr, 1, &restricting,
                                      restricted.put()));
    ASSERT_TRUE(DuplicateToken(restricted.get(), SecurityImpersonation, impersonation.put()));
    // TokenInformation returns an empty buffer when the query fails. The test has to stop there,
    // since without restricting SIDs the token would be an ordinary copy and the access check
    // would pass.
    if (TokenInformation(impersonation.get(), TokenRestrictedSids).empty())
        GTEST_SKIP() << "restricting SIDs are dropped by this platform (Wine 8: TokenRestrictedSids "
                        "fails with ERROR_INVALID_FUNCTION)";
    Impersonation as(impersonation.get());
    ASSERT_TRUE(as);
    EXPECT_EQ(IsUserAdmin(), 0);
    EXPECT_EQ(IsUserAdminMember(), 1);
}

// ---------------------------------------------------------------------------------------
// Shared-object security attributes
// ---------------------------------------------------------------------------------------

struct ExpectedAce {
    const char* sid;
    // The rights as asked for, before the system maps them to a particular object type.
    DWORD generic;
};

// The order counts: ExpectSharedAcl compares entry i of the list with row i of this table, so a
// new or moved entry must be changed here as well, along with the count of 3 it asserts.
const ExpectedAce kSharedAces[] = {
    {kLocalSystemSid, GENERIC_ALL},
    {kAdministratorsSid, GENERIC_ALL},
    {kInteractiveSid, GENERIC_READ | GENERIC_WRITE},
};

// mapping null: the rights must be stored as generic rights. Otherwise an object may hold
// them either as given (Wine maps at check time) or mapped for its type (Windows maps them
// when the object is made).
void ExpectSharedAcl(PACL acl, const GENERIC_MAPPING* mapping)
{
    // A failed ASSERT leaves this function but not the test that called it. These first checks
    // keep the loop from walking a null, damaged or shorter list.
    ASSERT_NE(acl, nullptr);
    ASSERT_TRUE(IsValidAcl(acl));
    EXPECT_EQ(acl->AclRevision, ACL_REVISION);
    ASSERT_EQ(acl->AceCount, 3u);
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags, 0);
        UniqueLocal sid = SidFromString(kSharedAces[i].sid);
        // The SID is stored inside the entry, beginning at SidStart, so the address of that field
        // serves as the SID pointer.
        EXPECT_TRUE(EqualSid(&ace->SidStart, sid.get()))
            << SidToString(&ace->SidStart) << " instead of " << kSharedAces[i].sid;
        if (!mapping) {
            EXPECT_EQ(ace->Mask, kSharedAces[i].generic);
            continue;
        }
        // MapGenericMask replaces the generic bits with the type's own. For a section,
        // GENERIC_READ | GENERIC_WRITE becomes 0x20007: READ_CONTROL 0x20000, query 1, map write 2
        // and map read 4. The const_cast is there because the function takes a non-const pointer,
        // though it only reads the mapping.
        DWORD mapped = kSharedAces[i].generic;
        MapGenericMask(&mapped, const_cast<GENERIC_MAPPING*>(mapping));
        EXPECT_TRUE(ace->Mask == kSharedAces[i].generic || ace->Mask == mapped)
            << std::hex << ace->Mask << " is neither " << kSharedAces[i].generic << " nor " << mapped;
        std::printf("ACE %lu %s: stored as %08lx (%s)\n", i, kSharedAces[i].sid, ace->Mask,
                    ace->Mask == mapped ? "mapped for the type" : "generic");
    }
}

TEST(SharedObjectAttributes, FillsAttributesAndAbsoluteDescriptor)
{
    SECURITY_DESCRIPTOR sd;
    // Both structures are filled with junk first, so a field the helper leaves unset shows up as
    // 0xCC bytes instead of passing by chance as zero.
    std::memset(&sd, 0xCC, sizeof(sd));
    SECURITY_ATTRIBUTES sa;
    std::memset(&sa, 0xCC, sizeof(sa));
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&sd, &sa), 1);
    EXPECT_EQ(sa.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(sa.lpSecurityDescriptor, &sd);
    EXPECT_EQ(sa.bInheritHandle, FALSE);

    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    EXPECT_EQ(sd.Revision, SECURITY_DESCRIPTOR_REVISION);
    // An absolute descriptor points to its list, whereas a self-relative one carries it in the
    // same block. The clear flag goes with the descriptor being the caller's own fixed-size
    // structure.
    EXPECT_EQ(sd.Control & SE_SELF_RELATIVE, 0);
    // Both flags start with the opposite of the expected value, so the checks below hold only if
    // the call has written them.
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    ExpectSharedAcl(dacl, nullptr);

    // Owner, group and system list are left to the creator's token.
    PSID owner = &sd, group = &sd;
    // owner and group start non-null for the same reason: a null afterwards must have come from
    // the call.
    ASSERT_TRUE(GetSecurityDescriptorOwner(&sd, &owner, &defaulted));
    EXPECT_EQ(owner, nullptr);
    ASSERT_TRUE(GetSecurityDescriptorGroup(&sd, &group, &defaulted));
    EXPECT_EQ(group, nullptr);
    // present is still TRUE from the query for the access list, so FALSE has to be written by this
    // call. Without a system list the call need not touch sacl, so that pointer is not tested.
    PACL sacl = dacl;
    ASSERT_TRUE(GetSecurityDescriptorSacl(&sd, &present, &sacl, &defaulted));
    EXPECT_FALSE(present);
}

TEST(SharedObjectAttributes, TwoDescriptorsShareOneAccessList)
{
    SECURITY_DESCRIPTOR first, second;
    SECURITY_ATTRIBUTES firstSa, secondSa;
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&first, &firstSa), 1);
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&second, &secondSa), 1);
    EXPECT_EQ(secondSa.lpSecurityDescriptor, &second);
    BOOL present, defaulted;
    PACL a = nullptr, b = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&first, &present, &a, &defaulted));
    ASSERT_TRUE(GetSecurityDescriptorDacl(&second, &present, &b, &defaulted));
    EXPECT_NE(a, nullptr);
    // Equal pointers show that the list itself is shared, not just that its contents match.
    // Changing or freeing it through one descriptor would therefore affect every other descriptor
    // that refers to it.
    EXPECT_EQ(a, b);
}

// winnt.h of this toolchain names the event's query right only in the kernel headers.
constexpr DWORD kEventQueryState = 0x0001;

// Rights of the two object types as the system maps generic rights for them.
constexpr GENERIC_MAPPING kSectionMapping = {
    STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
    STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
    STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE,
    SECTION_ALL_ACCESS,
};
// The masks stand in the order of GENERIC_MAPPING: read, write, execute, all. For an event,
// GENERIC_READ | GENERIC_WRITE becomes 0x20003: READ_CONTROL 0x20000, query 1 and modify 2.
constexpr GENERIC_MAPPING kEventMapping = {
    STANDARD_RIGHTS_READ | kEventQueryState,
    STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
    EVENT_ALL_ACCESS,
};

// The process id keeps two runs of the bench apart, and kind keeps the objects of one run apart.
// The Global prefix makes the name visible from every session. The name must stay free of blanks,
// since it is handed to sec_token_probe unquoted and the probe accepts exactly one argument.
std::string UniqueObjectName(const char* kind)
{
    char name[96];
    std::snprintf(name, sizeof(name), "Global\\TarnwickSecTest-%s-%lu", kind, GetCurrentProcessId());
    return name;
}

struct ObjectKind {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing, so they convert to it.
    HANDLE (*create)(SECURITY_ATTRIBUTES*, const char*);
    // Handed to ExpectSharedAcl, so that rights already mapped for this type are accepted as well
    // as generic ones.
    const GENERIC_MAPPING* mapping;
};

const ObjectKind kObjectKinds[] = {
    {"mapping",
     [](SECURITY_ATTRIBUTES* sa, const char* name) {
         return CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, 4096, name);
     },
     &kSectionMapping},
    {"event",
     [](SECURITY_ATTRIBUTES* sa, const char* name) { return CreateEventA(sa, TRUE, FALSE, name); },
     &kEventMapping},
};

TEST(SharedObjectAttributes, ObjectsMadeWithThemCarryTheListAndTheCreatorsOwner)
{
    // The default owner is read from TokenOwner and not from TokenUser, because the two may
    // differ: an elevated administrator's token can name the Administrators group as owner of new
    // objects.
    std::vector<BYTE> owner = ProcessTokenInformation(TokenOwner);
    std::vector<BYTE> primaryGroup = ProcessTokenInformation(TokenPrimaryGroup);
    ASSERT_FALSE(owner.empty());
    ASSERT_FALSE(primaryGroup.empty());
    for (const ObjectKind& kind : kObjectKinds) {
        SCOPED_TRACE(kind.name);
        SECURITY_DESCRIPTOR sd;
        SECURITY_ATTRIBUTES sa;
        ASSERT_EQ(MakeSharedObjectSecurityAttributes(&sd, &sa), 1);
        UniqueHandle object(kind.create(&sa, UniqueObjectName(kind.name).c_str()));
        ASSERT_TRUE(object);
        // When the name is already taken, the create call opens the existing object and ignores
        // the descriptor in sa. The checks below would then judge somebody else's access list.
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

        PSID objectOwner = nullptr, objectGroup = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_EQ(GetSecurityInfo(object.get(), SE_KERNEL_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION,
                                  &objectOwner, &objectGroup, &dacl, nullptr, &raw),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // objectOwner, objectGroup and dacl all point into this one block, so it must stay
        // allocated until the last check of this turn is done.
        UniqueLocal held(raw);
        PSID tokenOwner = reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
        PSID tokenGroup = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primaryGroup.data())->PrimaryGroup;
        EXPECT_TRUE(EqualSid(objectOwner, tokenOwner))
            << SidToString(objectOwner) << " vs " << SidToString(tokenOwner);
        EXPECT_TRUE(EqualSid(objectGroup, tokenGroup))
            << SidToString(objectGroup) << " vs " << SidToString(tokenGroup);
        ExpectSharedAcl(dacl, kind.mapping);
        // Not inherited by children.
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(object.get(), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

// The three flags tell whether opening the mapping should succeed, by the access asked for. The
// Interactive entry maps to 0x20007 on a section: that covers read and write (4 and 2, together 6)
// but not FILE_MAP_ALL_ACCESS, 0xF001F. Hence the row with true, true, false.
struct OpenCase {
    const char* name;
    std::vector<const char*> denyOnly;
    bool readWrite;
    bool read;
    bool all;
};

const OpenCase kOpenCases[] = {
    // The elevated creator itself: Administrators grants all.
    {"elevated administrator", {}, true, true, true},
    // Administrators kept only for deny checks: the Interactive entry is all that is left.
    {"interactive user, not an administrator", {kAdministratorsSid}, true, true, false},
    // Neither LocalSystem, nor an administrator, nor interactive: nothing is granted.
    {"non-interactive user", {kAdministratorsSid, kInteractiveSid}, false, false, false},
    // Administrators alone is enough for everything.
    {"administrator without interactive", {kInteractiveSid}, true, true, true},
};

TEST(SharedObjectAttributes, MappingAdmitsCallersByTheirGroups)
{
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&sd, &sa), 1);
    std::string name = UniqueObjectName("open");
    // This handle keeps the name alive for the whole loop. If it were closed earlier, the opens
    // would fail because the object is gone, not because access is refused.
    UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, name.c_str()));
    ASSERT_TRUE(mapping);

    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        UniqueHandle token = RestrictedImpersonationToken(c.denyOnly);
        ASSERT_TRUE(token);
        Impersonation as(token.get());
        ASSERT_TRUE(as);
        const struct {
            DWORD access;
            bool expected;
        } opens[] = {
            {FILE_MAP_READ | FILE_MAP_WRITE, c.readWrite},
            {FILE_MAP_READ, c.read},
            {FILE_MAP_ALL_ACCESS, c.all},
        };
        for (const auto& o : opens) {
            SCOPED_TRACE(o.access);
            SetLastError(0);
            UniqueHandle opened(OpenFileMappingA(o.access, FALSE, name.c_str()));
            // Read straight after the open, before a gtest macro or another system call can
            // replace the value.
            DWORD error = GetLastError();
            EXPECT_EQ(static_cast<bool>(opened), o.expected);
            if (!o.expected) {
                // This error tells a refusal by the access list from a name that was not found,
                // which would also give a null handle.
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
            }
            if (opened && (o.access & FILE_MAP_WRITE)) {
                // The granted rights are real: a view can be written.
                void* view = MapViewOfFile(opened.get(), FILE_MAP_WRITE, 0, 0, 0);
                EXPECT_NE(view, nullptr);
                if (view) {
                    static_cast<char*>(view)[0] = 1;
                    UnmapViewOfFile(view);
                }
            }
        }
    }
}

// Runs the child to its end, with the given primary token when there is one; its exit code,
// or ~0u when it could not be run.
DWORD RunChild(const std::string& program, const std::string& arguments, HANDLE primaryToken)
{
    // The quotes keep a program path with blanks in one piece. The arguments are appended as they
    // are, so a caller whose argument contains a blank would have to quote it.
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty())
        commandLine += " " + arguments;
    tarnwick::test::ChildProcess child;
    tarnwick::test::ChildOptions options;
    options.token = primaryToken;
    if (!child.Start(program, commandLine, options)) {
        // ADD_FAILURE records the failure without returning, which an ASSERT could not do in a
        // function with a return value. The ~0u that follows cannot match any code the tests
        // expect, as those lie between 0 and 31.
        ADD_FAILURE() << program << " not started, error " << child.startError();
        return ~0u;
    }
    return child.Wait(60000) ? child.exitCode() : ~0u;
}

TEST(SharedObjectAttributes, FirstCallsRacingInFreshProcessesBuildOneList)
{
    // Each run of the child is a new process whose 32 threads make the first call together.
    const std::string child = tarnwick::test::BesideThisProgram("sec_acl_race.exe");
    // A process can race for its first call just once; afterwards the list exists. Repeating the
    // race therefore takes a new process for each of the ten runs. A non-zero code names the step
    // that failed in the child.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(RunChild(child, "", nullptr), 0u);
    }
}

// Bits of sec_token_probe's exit code.
enum : DWORD {
    // These values must stay equal to the enum in sec_token_probe.cpp, which is declared
    // separately. The probe's 0x100 for "could not run" has no name here: it is in none of the
    // expected values, so it shows up as a mismatch.
    kProbeMember = 1,
    kProbeAdmin = 2,
    kProbeOpenedReadWrite = 4,
    kProbeOpenedAll = 8,
    kProbeCurrentUserMatches = 16,
};

struct ProcessCase {
    const char* name;
    std::vector<const char*> denyOnly;
    DWORD expected;
};

// In numbers the rows expect 31 (1+2+4+8+16), 21 (1+4+16) and 17 (1+16). Losing Administrators
// takes away bits 2 and 8; losing Interactive as well takes away bit 4.
const ProcessCase kProcessCases[] = {
    {"elevated administrator", {},
     kProbeMember | kProbeAdmin | kProbeOpenedReadWrite | kProbeOpenedAll | kProbeCurrentUserMatches},
    // The shape of a filtered administrator token under User Account Control.
    {"administrators deny-only", {kAdministratorsSid},
     kProbeMember | kProbeOpenedReadWrite | kProbeCurrentUserMatches},
    {"administrators and interactive deny-only", {kAdministratorsSid, kInteractiveSid},
     kProbeMember | kProbeCurrentUserMatches},
};

TEST(SharedObjectAttributes, ProcessesWithRestrictedTokensGetTheirShare)
{
    // Real processes whose primary token is a restricted copy of ours: the administrator
    // tests and the mapping's access list judge the process token, not a thread's.
    SECURITY_DESCRIPTOR sd;
    SECURITY_ATTRIBUTES sa;
    ASSERT_EQ(MakeSharedObjectSecurityAttributes(&sd, &sa), 1);
    std::string name = UniqueObjectName("process");
    UniqueHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, name.c_str()));
    // The child opens the mapping by name, so this handle has to stay open until the last child
    // has ended.
    ASSERT_TRUE(mapping);
    const std::string child = tarnwick::test::BesideThisProgram("sec_token_probe.exe");

    UniqueHandle process;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.put()));
    for (const ProcessCase& c : kProcessCases) {
        SCOPED_TRACE(c.name);
        // As in RestrictedImpersonationToken, sids owns what disable points to and must outlive
        // the call that makes the token.
        std::vector<UniqueLocal> sids;
        std::vector<SID_AND_ATTRIBUTES> disable;
        for (const char* text : c.denyOnly) {
            sids.push_back(SidFromString(text));
            disable.push_back({static_cast<PSID>(sids.back().get()), 0});
        }
        // Starting a process takes a primary token, and a restricted copy of a primary token is
        // one already. That is why the duplication step of RestrictedImpersonationToken is absent
        // here.
        UniqueHandle primary;
        ASSERT_TRUE(CreateRestrictedToken(process.get(), 0, static_cast<DWORD>(disable.size()),
                                          disable.empty() ? nullptr : disable.data(), 0, nullptr, 0,
                                          nullptr, primary.put()));
        EXPECT_EQ(RunChild(child, name, primary.get()), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Account SIDs
// ---------------------------------------------------------------------------------------

std::string CurrentUserName()
{
    // Room for the longest user name Windows allows, 256 characters, and the terminating null. A
    // failed call gives an empty string, which KnownAccountsGiveTheirSids rejects before using it.
    char name[257];
    DWORD size = sizeof(name);
    return GetUserNameA(name, &size) ? name : "";
}

// The SID in a TOKEN_USER is a pointer into the query's buffer, which is gone when this function
// returns. The bytes are therefore copied, exactly GetLengthSid of them, so that whole vectors can
// be compared.
std::vector<BYTE> ProcessUserSid()
{
    std::vector<BYTE> user = ProcessTokenInformation(TokenUser);
    if (user.empty())
        return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

TEST(AccountSids, KnownAccountsGiveTheirSids)
{
    const std::string user = CurrentUserName();
    ASSERT_FALSE(user.empty());
    const struct {
        std::string account;
        const char* sid;   // null: the process token's user
    } cases[] = {
        {"Administrators", kAdministratorsSid},
        {"BUILTIN\\Administrators", kAdministratorsSid},
        {"SYSTEM", kLocalSystemSid},
        {"Everyone", kEveryoneSid},
        {"INTERACTIVE", kInteractiveSid},
        {user, nullptr},
    };
    const std::vector<BYTE> processUser = ProcessUserSid();
    ASSERT_FALSE(processUser.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(buffer);
        ASSERT_EQ(GetAccountSid(c.account.c_str(), buffer, &size), 1);
        // size goes in as the capacity of the buffer, SECURITY_MAX_SID_SIZE, and must come back as
        // the length of the SID written. The byte comparison for the current user below depends on
        // that length.
        EXPECT_EQ(size, GetLengthSid(buffer));
        if (c.sid) {
            UniqueLocal expected = SidFromString(c.sid);
            EXPECT_TRUE(EqualSid(buffer, expected.get())) << SidToString(buffer);
        } else {
            EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), processUser) << SidToString(buffer);
        }
    }
}

// The second name puts a real group behind an unknown domain, so it also shows that the domain
// part is not ignored.
TEST(AccountSids, UnknownAccountAnswersZero)
{
    // An empty name is no test of this: the lookup answers it with a domain's SID (BUILTIN here).
    const char* names[] = {"TarnwickNoSuchAccount", "NoSuchDomainXyz\\Administrators"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(buffer);
        EXPECT_EQ(GetAccountSid(name, buffer, &size), 0);
    }
}

TEST(AccountSids, TooSmallBufferReportsTheLengthNeeded)
{
    // A null buffer with size 0 asks for the length. The SID takes 16 bytes: 8 for the fixed part
    // and 4 for each of its two sub-authorities. The answer is still 0, so callers have to look at
    // size to tell this from an unknown account.
    DWORD size = 0;
    EXPECT_EQ(GetAccountSid("Administrators", nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(kAdministratorsSidBytes));

    BYTE buffer[SECURITY_MAX_SID_SIZE];
    // One byte short, 15 instead of 16: the call must fail and raise size to 16.
    size = sizeof(kAdministratorsSidBytes) - 1;
    EXPECT_EQ(GetAccountSid("Administrators", buffer, &size), 0);
    EXPECT_EQ(size, sizeof(kAdministratorsSidBytes));

    std::memset(buffer, 0xEE, sizeof(buffer));
    // size still holds the 16 reported by the failed call, so this is the usual second step: the
    // reported length used as the capacity, fitting exactly. The junk in the buffer makes a write
    // to byte 16 visible.
    ASSERT_EQ(GetAccountSid("Administrators", buffer, &size), 1);
    EXPECT_EQ(size, sizeof(kAdministratorsSidBytes));
    EXPECT_EQ(std::memcmp(buffer, kAdministratorsSidBytes, sizeof(kAdministratorsSidBytes)), 0);
    EXPECT_EQ(buffer[sizeof(kAdministratorsSidBytes)], 0xEE);   // nothing written past the SID
}

TEST(AccountSids, CurrentUserSidIsTheBareNamesSid)
{
    BYTE byName[SECURITY_MAX_SID_SIZE];
    DWORD byNameSize = sizeof(byName);
    ASSERT_EQ(GetAccountSid(CurrentUserName().c_str(), byName, &byNameSize), 1);

    BYTE current[SECURITY_MAX_SID_SIZE];
    DWORD currentSize = sizeof(current);
    ASSERT_EQ(GetCurrentUserSid(current, &currentSize), 1);
    EXPECT_EQ(currentSize, byNameSize);
    EXPECT_TRUE(EqualSid(current, byName));
    // The token is a third source beside the two helpers, so an error shared by both name lookups
    // would still be noticed.
    EXPECT_EQ(std::vector<BYTE>(current, current + currentSize), ProcessUserSid());

    // The length query works as for GetAccountSid: no buffer, answer 0, and the needed length left
    // in the size argument.
    DWORD needed = 0;
    EXPECT_EQ(GetCurrentUserSid(nullptr, &needed), 0);
    EXPECT_EQ(needed, byNameSize);
}

TEST(AccountSids, ImpersonatingThreadGetsTheImpersonatedUser)
{
    // The restricted copy keeps the same user, so the answer is the same SID; what this
    // shows is that the impersonated thread can still name and look itself up.
    UniqueHandle token = RestrictedImpersonationToken({kAdministratorsSid, kInteractiveSid});
    ASSERT_TRUE(token);
    // The expected user is read from the restricted token itself before the impersonation starts.
    // expected points into tokenUser, which therefore stays in scope up to the comparison.
    std::vector<BYTE> tokenUser = TokenInformation(token.get(), TokenUser);
    ASSERT_FALSE(tokenUser.empty());
    PSID expected = reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid;
    Impersonation as(token.get());
    ASSERT_TRUE(as);
    BYTE current[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(current);
    ASSERT_EQ(GetCurrentUserSid(current, &size), 1);
    EXPECT_TRUE(EqualSid(current, expected)) << SidToString(current);
}

// ---------------------------------------------------------------------------------------
// Privileges of the process token
// ---------------------------------------------------------------------------------------

struct HeldPrivilege {
    std::string name;
    LUID luid;
    DWORD attributes;
};

// Returns a snapshot: attributes does not follow later changes, so tests query again after
// switching something. Entries whose LUID has no name on this system are left out, and a failed
// token query gives an empty list.
std::vector<HeldPrivilege> HeldPrivileges()
{
    std::vector<BYTE> buffer = ProcessTokenInformation(TokenPrivileges);
    std::vector<HeldPrivilege> held;
    if (buffer.empty())
        return held;
    const TOKEN_PRIVILEGES* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
        char name[64];
        // Set anew on each turn, because the lookup replaces the capacity with the length of the
        // name it wrote.
        DWORD size = sizeof(name);
        LUID luid = list->Privileges[i].Luid;
        if (LookupPrivilegeNameA(nullptr, &luid, name, &size))
            held.push_back({name, luid, list->Privileges[i].Attributes});
    }
    return held;
}

// Held privileges that are disabled now; each test puts back what it changed.
std::vector<std::string> DisabledHeldPrivileges()
{
    // The names keep the order of the token, so lists taken before and after a test can be
    // compared directly to show that everything was put back.
    std::vector<std::string> names;
    for (const HeldPrivilege& p : HeldPrivileges()) {
        if (!(p.attributes & SE_PRIVILEGE_ENABLED))
            names.push_back(p.name);
    }
    return names;
}

TEST(Privileges, EnabledStateMatchesTheToken)
{
    std::vector<HeldPrivilege> held = HeldPrivileges();
    ASSERT_FALSE(held.empty());
    int enabled = 0;
    for (const HeldPrivilege& p : held) {
        SCOPED_TRACE(p.name);
        // The attributes are a set of flags, and a privilege may carry others such as
        // SE_PRIVILEGE_ENABLED_BY_DEFAULT. The enabled bit is therefore masked out instead of
        // comparing the whole value.
        int expected = (p.attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
        enabled += expected;
        EXPECT_EQ(IsPrivilegeEnabled(p.name.c_str()), expected);
    }
    std::printf("token holds %zu privileges, %d enabled\n", held.size(), enabled);
}

TEST(Privileges, UnknownNameAnswersZeroAndLeavesTheTokenAlone)
{
    // The raw bytes of the privilege list are kept, so the comparison at the end notices a change
    // to any entry, not just to one the test names.
    const std::vector<BYTE> before = ProcessTokenInformation(TokenPrivileges);
    ASSERT_FALSE(before.empty());
    const char* names[] = {"SeTarnwickNoSuchPrivilege", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SetProcessPrivilege(name, 1), 0);
        EXPECT_EQ(SetProcessPrivilege(name, 0), 0);
        EXPECT_EQ(IsPrivilegeEnabled(name), 0);
    }
    EXPECT_EQ(ProcessTokenInformation(TokenPrivileges), before);
}

TEST(Privileges, EnablingAndDisablingAHeldPrivilege)
{
    // Working only on privileges that start out disabled means that the closing disable restores
    // the original state.
    std::vector<std::string> disabled = DisabledHeldPrivileges();
    ASSERT_FALSE(disabled.empty()) << "the token holds no disabled privilege to switch";
    for (const std::string& name : disabled) {
        SCOPED_TRACE(name);
        ASSERT_EQ(IsPrivilegeEnabled(name.c_str()), 0);
        EXPECT_EQ(SetProcessPrivilege(name.c_str(), 1), 1);
        EXPECT_EQ(IsPrivilegeEnabled(name.c_str()), 1);
        EXPECT_EQ(SetProcessPrivilege(name.c_str(), 0), 1);
        EXPECT_EQ(IsPrivilegeEnabled(name.c_str()), 0);
    }
    // Confirms that the token is back as it was, which later tests count on when they look for
    // disabled privileges to switch.
    EXPECT_EQ(DisabledHeldPrivileges(), disabled);
}

TEST(Privileges, AdjustAppliesACallerBuiltList)
{
    std::vector<std::string> disabled = DisabledHeldPrivileges();
    ASSERT_GE(disabled.size(), 2u);
    // Room for two entries: the record declares one.
    struct {
        // Laid out like TOKEN_PRIVILEGES, so its address can be passed as one: the count takes 4
        // bytes and each entry 12 (8 for the LUID, 4 for the attributes), 28 in all with no
        // padding.
        DWORD count;
        LUID_AND_ATTRIBUTES entries[2];
    } list = {};
    list.count = 2;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, disabled[i].c_str(), &list.entries[i].Luid));
        list.entries[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    TOKEN_PRIVILEGES* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(&list);
    // Tested for non-zero rather than for 1, unlike SetProcessPrivilege: this test relies on no
    // particular success value.
    EXPECT_NE(AdjustProcessPrivileges(privileges), 0);
    EXPECT_EQ(IsPrivilegeEnabled(disabled[0].c_str()), 1);
    EXPECT_EQ(IsPrivilegeEnabled(disabled[1].c_str()), 1);

    // Zero attributes disable a privilege but leave it in the token. SE_PRIVILEGE_REMOVED would
    // take it out for good, and the state could not be restored.
    list.entries[0].Attributes = 0;
    list.entries[1].Attributes = 0;
    EXPECT_NE(AdjustProcessPrivileges(privileges), 0);
    EXPECT_EQ(IsPrivilegeEnabled(disabled[0].c_str()), 0);
    EXPECT_EQ(IsPrivilegeEnabled(disabled[1].c_str()), 0);
    EXPECT_EQ(DisabledHeldPrivileges(), disabled);
}

TEST(Privileges, PrivilegeNotHeldIsAcceptedButStaysOff)
{
    // Privileges the system knows by name but the token does not hold.
    std::vector<std::string> notHeld;
    std::vector<HeldPrivilege> held = HeldPrivileges();
    // Privilege values start at 2 (SeCreateTokenPrivilege); 64 is well past the known ones.
    for (DWORD value = 2; value <= 64; ++value) {
        LUID luid = {value, 0};
        char name[64];
        DWORD size = sizeof(name);
        // Values with no privilege behind them fail the lookup and are skipped, so the upper bound
        // may lie beyond the last known one.
        if (!LookupPrivilegeNameA(nullptr, &luid, name, &size))
            continue;
        bool isHeld = false;
        for (const HeldPrivilege& p : held)
            isHeld = isHeld || (p.luid.LowPart == value && p.luid.HighPart == 0);
        if (!isHeld)
            notHeld.push_back(name);
    }
    ASSERT_FALSE(notHeld.empty()) << "the token holds every privilege the system knows";
    const std::vector<BYTE> before = ProcessTokenInformation(TokenPrivileges);
    for (const std::string& name : notHeld) {
        SCOPED_TRACE(name);
        // Windows treats an adjustment as successful even when the token lacks the privilege, and
        // reports the shortfall only through the last error. A return of 1 therefore does not
        // prove that the privilege is on; a caller has to check the last error or ask
        // IsPrivilegeEnabled.
        EXPECT_EQ(SetProcessPrivilege(name.c_str(), 1), 1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
        EXPECT_EQ(IsPrivilegeEnabled(name.c_str()), 0);
    }
    EXPECT_EQ(ProcessTokenInformation(TokenPrivileges), before);
    std::printf("%zu known privileges not held, e.g. %s\n", notHeld.size(), notHeld[0].c_str());
}

// ---------------------------------------------------------------------------------------
// Null arguments: refused with 0 before anything is looked up or written
// ---------------------------------------------------------------------------------------

TEST(NullArguments, EveryHelperAnswersZero)
{
    // These are static so that the lambdas can use them without capturing, which lets each lambda
    // convert to the plain function pointer in Case.
    static SECURITY_DESCRIPTOR descriptor;
    static SECURITY_ATTRIBUTES attributes;
    static BYTE sid[SECURITY_MAX_SID_SIZE];
    static DWORD sidSize;
    struct Case {
        const char* name;
        int (*call)();
    };
    const Case kCases[] = {
        {"attributes without descriptor", [] { return MakeSharedObjectSecurityAttributes(nullptr, &attributes); }},
        {"descriptor without attributes", [] { return MakeSharedObjectSecurityAttributes(&descriptor, nullptr); }},
        {"attributes, both null", [] { return MakeSharedObjectSecurityAttributes(nullptr, nullptr); }},
        {"account sid without name", [] { return GetAccountSid(nullptr, sid, &sidSize); }},
        {"account sid without size", [] { return GetAccountSid("Administrators", sid, nullptr); }},
        {"account sid, all null", [] { return GetAccountSid(nullptr, nullptr, nullptr); }},
        {"current user sid without size", [] { return GetCurrentUserSid(sid, nullptr); }},
        {"current user sid, all null", [] { return GetCurrentUserSid(nullptr, nullptr); }},
        {"adjust without a list", [] { return AdjustProcessPrivileges(nullptr); }},
        {"enabled test without name", [] { return IsPrivilegeEnabled(nullptr); }},
        {"enable without name", [] { return SetProcessPrivilege(nullptr, 1); }},
        {"disable without name", [] { return SetProcessPrivilege(nullptr, 0); }},
    };
    for (const Case& c : kCases) {
        // The pattern is renewed before every call, so a stray write is charged to the case that
        // made it. An untouched nLength then reads 0x5A5A5A5A.
        std::memset(&attributes, 0x5A, sizeof(attributes));
        std::memset(sid, 0x5A, sizeof(sid));
        sidSize = sizeof(sid);
        EXPECT_EQ(c.call(), 0) << c.name;
        // Nothing the caller handed over was written.
        EXPECT_EQ(attributes.nLength, 0x5A5A5A5Au) << c.name;
        EXPECT_EQ(sid[0], 0x5A) << c.name;
        EXPECT_EQ(sidSize, sizeof(sid)) << c.name;
    }
    // The same calls with every argument present still work.
    sidSize = sizeof(sid);
    // The counterpart of the table: with the same variables and no null among them the helpers
    // succeed, so the zeros above come from the null arguments and not from the setup.
    EXPECT_EQ(MakeSharedObjectSecurityAttributes(&descriptor, &attributes), 1);
    EXPECT_EQ(GetAccountSid("Administrators", sid, &sidSize), 1);
}

// ---------------------------------------------------------------------------------------
// Nothing is left behind
// ---------------------------------------------------------------------------------------

TEST(Leaks, RepeatedCallsLeaveNoHandle)
{
    // The handle count is not reported here, but a freed handle slot is handed out again:
    // a fresh handle gets the same value after the loop unless the loop kept one.
    constexpr int kRounds = 300;
    std::vector<std::string> disabled = DisabledHeldPrivileges();
    ASSERT_FALSE(disabled.empty());
    // Points into the first string of disabled, which must stay unchanged while the lambdas use
    // it.
    const char* privilege = disabled[0].c_str();
    UniqueHandle restricted = RestrictedImpersonationToken({kAdministratorsSid});
    ASSERT_TRUE(restricted);
    const struct {
        const char* name;
        // std::function is needed because some of the lambdas capture local variables, which a
        // plain function pointer cannot carry.
        std::function<void()> call;
    } cases[] = {
        {"IsUserAdminMember", [] { IsUserAdminMember(); }},
        {"IsUserAdmin", [] { IsUserAdmin(); }},
        {"IsUserAdmin impersonating",
         [&] {
             Impersonation as(restricted.get());
             IsUserAdmin();
         }},
        {"MakeSharedObjectSecurityAttributes",
         [] {
             SECURITY_DESCRIPTOR sd;
             SECURITY_ATTRIBUTES sa;
             MakeSharedObjectSecurityAttributes(&sd, &sa);
         }},
        {"GetAccountSid",
         [] {
             BYTE sid[SECURITY_MAX_SID_SIZE];
             DWORD size = sizeof(sid);
             GetAccountSid("Administrators", sid, &size);
             // The first call has replaced size with the length of the SID, 16, so the full
             // capacity is restored for the second.
             size = sizeof(sid);
             GetAccountSid("TarnwickNoSuchAccount", sid, &size);
         }},
        {"GetCurrentUserSid",
         [] {
             BYTE sid[SECURITY_MAX_SID_SIZE];
             DWORD size = sizeof(sid);
             GetCurrentUserSid(sid, &size);
         }},
        {"IsPrivilegeEnabled", [&] { IsPrivilegeEnabled(privilege); }},
        {"SetProcessPrivilege",
         [&] {
             // On and off in the same round, so the token ends up as it was however many rounds
             // are run.
             SetProcessPrivilege(privilege, 1);
             SetProcessPrivilege(privilege, 0);
         }},
        {"AdjustProcessPrivileges",
         [] {
             // A list with a count of 0 names no privilege, so the call runs its whole path
             // without changing the token.
             TOKEN_PRIVILEGES none = {};
             AdjustProcessPrivileges(&none);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE before = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(before, nullptr);
        // Closed at once: from here on before is just a number, the value of the slot that the
        // next new handle is expected to get. A handle kept by the loop would occupy that slot and
        // push after to another value.
        CloseHandle(before);
        for (int i = 0; i < kRounds; ++i)
            c.call();
        HANDLE after = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(after, nullptr);
        CloseHandle(after);
        EXPECT_EQ(after, before);
    }
}

// Bytes in use on the process heap, where LocalAlloc takes its blocks.
size_t ProcessHeapBytesInUse()
{
    HANDLE heap = GetProcessHeap();
    size_t total = 0;
    // The lock keeps other threads from changing the heap during the walk. A result of 0 means
    // that it could not be taken, which the memory test rejects before it compares anything.
    if (!HeapLock(heap))
        return 0;
    // The walk starts at the first block because lpData is null, and HeapWalk then uses the same
    // entry to keep its place. The entry must be zeroed beforehand and left alone between calls.
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry)) {
        // Free and uncommitted ranges also turn up in the walk; counting them would hide a leak,
        // since a block merely moves from free to busy.
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            total += entry.cbData;
    }
    HeapUnlock(heap);
    return total;
}

TEST(Leaks, RepeatedCallsLeaveNoMemory)
{
    // IsUserAdmin allocates its descriptor and list with LocalAlloc, the others leave
    // allocation to the system; a missed LocalFree would grow the heap by about 56 bytes a call.
    constexpr int kRounds = 300;
    const struct {
        const char* name;
        // A plain function pointer here, so helpers without parameters go into the table directly
        // and the others through a lambda that captures nothing.
        int (*call)();
    } cases[] = {
        {"IsUserAdmin", IsUserAdmin},
        {"IsUserAdminMember", IsUserAdminMember},
        {"MakeSharedObjectSecurityAttributes",
         [] {
             SECURITY_DESCRIPTOR sd;
             SECURITY_ATTRIBUTES sa;
             return MakeSharedObjectSecurityAttributes(&sd, &sa);
         }},
        {"GetAccountSid",
         [] {
             BYTE sid[SECURITY_MAX_SID_SIZE];
             DWORD size = sizeof(sid);
             return GetAccountSid("Administrators", sid, &size);
         }},
        {"GetCurrentUserSid",
         [] {
             BYTE sid[SECURITY_MAX_SID_SIZE];
             DWORD size = sizeof(sid);
             return GetCurrentUserSid(sid, &size);
         }},
        {"IsPrivilegeEnabled", [] { return IsPrivilegeEnabled("SeChangeNotifyPrivilege"); }},
        {"SetProcessPrivilege", [] { return SetProcessPrivilege("SeChangeNotifyPrivilege", 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 20; ++i)   // lets the system make its caches first
            c.call();
        // Nothing between the two readings may allocate and keep memory, or it would count as a
        // leak of the helper. The trace message is therefore made before the first one. One
        // 56-byte block kept per call would add 16800 bytes over the 300 rounds.
        size_t before = ProcessHeapBytesInUse();
        ASSERT_GT(before, 0u);
        for (int i = 0; i < kRounds; ++i)
            c.call();
        EXPECT_EQ(ProcessHeapBytesInUse(), before);
    }
}

TEST(Leaks, HeapProbeNoticesAKeptBlock)
{
    size_t before = ProcessHeapBytesInUse();
    // The block is as large as the one a missed LocalFree would leave behind, so this shows that a
    // single such leak is enough to be seen.
    UniqueLocal kept(LocalAlloc(LPTR, 56));
    ASSERT_TRUE(kept);
    // At least 56 more, not exactly: the check asks whether the block is noticed and leaves room
    // for other allocations.
    EXPECT_GE(ProcessHeapBytesInUse(), before + 56);
}

TEST(Leaks, ProbeNoticesAKeptHandle)
{
    // The same probe around a loop that keeps one handle gives a different value.
    HANDLE before = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(before, nullptr);
    CloseHandle(before);
    // Takes the slot that closing before has just freed and holds it to the end of the test, so
    // the next event must get a different value.
    UniqueHandle kept(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    HANDLE after = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(after, nullptr);
    CloseHandle(after);
    EXPECT_NE(after, before);
}

}  // namespace
