// tarnwick-check's parts, driven directly: its command line, its verdicts on what it saw, and
// its look at a pipe's access list, on pipes of this test's own with chosen access lists.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>
#include <string.h>

#include <string>
#include <vector>

#include "check_list.h"
#include "check_options.h"
#include "check_security.h"
#include "judgements.h"
#include "protocol.h"

namespace {

using namespace tarnwick::check;
using tarnwick::UniqueFile;
using tarnwick::UniqueHandle;
using tarnwick::UniqueLocal;

// Runs the parser on args as a command line would arrive, with the program's name in front, where
// argv[0] stands. args is taken by value, so the insertion changes only this call's copy.
bool Parse(std::vector<const char*> args, CheckOptions* options, std::string* problem)
{
    args.insert(args.begin(), "tarnwick-check");
    return ParseCheckOptions(static_cast<int>(args.size()), args.data(), options, problem);
}

TEST(CheckOptions, HelpStandsAlone)
{
    for (const char* help : {"--help", "-h"}) {
        CheckOptions o;
        std::string problem;
        ASSERT_TRUE(Parse({help}, &o, &problem)) << problem;
        EXPECT_TRUE(o.help);
        EXPECT_FALSE(Parse({help, "--pipe", "\\\\.\\pipe\\x"}, &o, &problem));
        EXPECT_FALSE(Parse({"--pipe", "\\\\.\\pipe\\x", help}, &o, &problem));
    }
    const std::string text = HelpText();
    for (const CheckInfo& c : kChecks) {
        EXPECT_NE(text.find(std::string("  ") + c.name + " "), std::string::npos) << c.name;
        EXPECT_NE(text.find(c.duty), std::string::npos) << c.name;
    }
    for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  "})
        EXPECT_NE(text.find(code), std::string::npos) << code;
    EXPECT_EQ(text.rfind(kUsage, 0), 0u);
}

struct PipeNameCase {
    const char* name;
    bool full;
};

// Puts each name both to IsFullPipeName and through `--pipe`, so the option cannot drift from the
// rule the function keeps.
TEST(CheckOptions, PipeNamesInFull)
{
    // A full name needs two leading backslashes, a server part, the word pipe in either case, and
    // something after it. The refused names each miss one of these: `\\\pipe\TarnwickPipe` has
    // nothing where the server belongs, and `\.\pipe\TarnwickPipe` starts with a single backslash.
    const PipeNameCase kCases[] = {
        {"\\\\.\\pipe\\TarnwickPipe", true},
        {"\\\\.\\PIPE\\TarnwickPipe", true},
        {"\\\\host\\pipe\\TarnwickPipe", true},
        {"TarnwickPipe", false},
        {"\\\\.\\pipe\\", false},
        {"\\\\.\\TarnwickPipe", false},
        {"\\\\\\pipe\\TarnwickPipe", false},
        {"\\.\\pipe\\TarnwickPipe", false},
        {"", false},
    };
    for (const PipeNameCase& c : kCases) {
        EXPECT_EQ(IsFullPipeName(c.name), c.full) << c.name;
        CheckOptions o;
        std::string problem;
        EXPECT_EQ(Parse({"--pipe", c.name}, &o, &problem), c.full) << c.name;
        // A refusal has to show the user the form that is wanted. After a success problem is not
        // looked at.
        if (!c.full) {
            EXPECT_NE(problem.find("\\\\.\\pipe\\NAME"), std::string::npos) << problem;
        }
    }
}

// bytes is the exact conversion expected when held is true; otherwise it only goes into the
// failure message.
struct CodePageCase {
    const wchar_t* text;
    UINT codePage;
    bool held;
    const char* bytes;
};

TEST(CheckOptions, TextsTheCodePageHoldsExactly)
{
    // A \x escape runs on for as long as hex digits follow. `\x83man` ends after 83 because m is
    // not one; a text going on with a letter from a to f would need its literal split there.
    const CodePageCase kCases[] = {
        {L"abc", 1252, true, "abc"},
        {L"", 1252, true, ""},
        {L"caf\u00e9", 1252, true, "caf\xe9"},
        {L"\u65e5\u672c\u8a9e", 1252, false, ""},                 // Japanese on a Western system
        {L"\u65e5\u672c\u8a9e", 932, true, "\x93\xfa\x96\x7b\x8c\xea"},
        {L"caf\u00e9", 932, false, ""},                           // best fit would send "cafe"
        {L"\u00a5", 932, false, ""},                              // best fit would send a backslash
        {L"\uff3c", 1252, false, ""},                             // full-width backslash
        {L"snow\u2603man", 65001, true, "snow\xe2\x98\x83man"},
    };
    for (const CodePageCase& c : kCases) {
        // The starting value shows up a conversion that reports success without storing anything.
        // What converted holds after a refusal is left open.
        std::string converted = "untouched";
        EXPECT_EQ(ToCodePage(c.text, c.codePage, &converted), c.held) << c.codePage << " " << c.bytes;
        if (c.held) {
            EXPECT_EQ(converted, c.bytes);
        }
    }
}

// --------------------------------------------------------------------------------------------

ReplyShape Reply(WORD status, DWORD firstRead = 14, DWORD total = 14, DWORD extra = 0, bool timedOut = false)
{
    ReplyShape r;
    // The status goes low byte first: 0x0102 would become 02 01. The other twelve reply bytes are
    // not set here, so a case that depends on them must fill them in itself.
    r.bytes[0] = static_cast<BYTE>(status);
    r.bytes[1] = static_cast<BYTE>(status >> 8);
    r.firstRead = firstRead;
    r.total = total;
    // No bytes means no read, and a first read that brought everything means one. So 7 of 14
    // counts two reads, while 7 and then a timeout (total 7) counts one. Bytes in extra do not add
    // a read.
    r.reads = total == 0 ? 0 : (firstRead == total ? 1 : 2);
    r.extra = extra;
    r.timedOut = timedOut;
    return r;
}

struct ReplyCase {
    ReplyShape reply;
    bool oneRead;
    const char* words;
};

TEST(CheckVerdicts, Replies)
{
    // The fourth case has firstRead equal to total, 7 and 7, and still must not pass as one read:
    // the reply has to be complete as well. The last two both have a total of 0 and differ only in
    // timedOut, which decides between "no reply" and "closed".
    const ReplyCase kCases[] = {
        {Reply(0), true, "14 bytes in one read, nothing after it"},
        {Reply(0, 14, 14, 3), false, "followed by 3 more bytes"},
        {Reply(0, 7, 14), false, "in pieces: the first read gave 7 of 14"},
        {Reply(0, 7, 7, 0, true), false, "incomplete: 7 of 14 bytes"},
        {Reply(0, 0, 0, 0, true), false, "no reply to Request0106 within 5000 ms"},
        {Reply(0, 0, 0, 0, false), false, "the connection was closed"},
    };
    for (const ReplyCase& c : kCases) {
        EXPECT_EQ(c.reply.OneRead(), c.oneRead) << c.words;
        const std::string words = DescribeReply(c.reply, "Request0106", 5000);
        EXPECT_NE(words.find(c.words), std::string::npos) << words;
    }
}

// Builds the options of an exchange without going through the parser, so the judgements can be
// tested apart from the command line.
CheckOptions Call(WORD code, const char* text, std::vector<BYTE> input = {}, DWORD outputLength = 0)
{
    CheckOptions o;
    o.exchange = code;
    o.text = text;
    o.input = std::move(input);
    // 0 stands for "not given" and keeps the default of CheckOptions, so a case cannot ask for an
    // output of length 0 through this function.
    if (outputLength)
        o.outputLength = outputLength;
    return o;
}

// Pins down where the result lies in the mapping for both kinds of call, and that filling marks
// only the result's bytes. The judgements below rest on both.
TEST(CheckVerdicts, Layouts)
{
    const CallLayout text = LayoutFor(Call(0x0107, "abc"));
    // 4 bytes of result word, 4 of text length and 4 of text make 12. The length counts the
    // closing zero, so "abc" gives 4, stored low byte first.
    EXPECT_EQ(text.size, 12u);
    EXPECT_EQ(text.resultAt, 0u);
    EXPECT_EQ(text.resultLength, 4u);
    const std::vector<BYTE> filled = FillForCall(text, Call(0x0107, "abc"), 0xA5);
    EXPECT_EQ(filled, (std::vector<BYTE>{0xA5, 0xA5, 0xA5, 0xA5, 4, 0, 0, 0, 'a', 'b', 'c', 0}));

    const CheckOptions buffer = Call(0x0002, "t", {1, 2}, 3);
    const CallLayout l = LayoutFor(buffer);
    // Two input bytes and three of output make 5, the output starting right after the input. The
    // text "t" takes no room in this mapping.
    EXPECT_EQ(l.size, 5u);
    EXPECT_EQ(l.resultAt, 2u);
    EXPECT_EQ(FillForCall(l, buffer, 0x5A), (std::vector<BYTE>{1, 2, 0x5A, 0x5A, 0x5A}));
}

// A service's writing of the result, as a function of what the mapping held before.
using Service = void (*)(std::vector<BYTE>& mapping, const CallLayout& layout);

// The first byte written equals the fill 0xA5, so under that fill it looks untouched. Under 0x5A
// the same byte changes, and that is what lets the judgement see the write.
void WritesWhole(std::vector<BYTE>& m, const CallLayout& l)
{
    for (DWORD i = 0; i < l.resultLength; ++i)
        m[l.resultAt + i] = static_cast<BYTE>(0xA5 + i);   // 0xA5 among the result: still written
}
// Stores the result as a 16-bit value, so the upper half of the four-byte word keeps its fill in
// both runs.
void Writes16Bits(std::vector<BYTE>& m, const CallLayout& l)
{
    m[l.resultAt] = 3;
    m[l.resultAt + 1] = 0;
}
// Ignores resultAt. With two input bytes and an output of 5 it writes mapping bytes 0 to 4 while
// the output lies at 2 to 6, so output bytes 3 and 4 stay as they were. Without input the output
// starts at 0 and the same writing is right.
void WritesAtZero(std::vector<BYTE>& m, const CallLayout& l)
{
    for (DWORD i = 0; i < l.resultLength; ++i)
        m[i] = static_cast<BYTE>(0x40 + i);
}
void WritesAllButLast(std::vector<BYTE>& m, const CallLayout& l)
{
    // Written as i + 1 < length because length - 1 would wrap round for an unsigned length of 0.
    // The 0x11 written differs from both fills.
    for (DWORD i = 0; i + 1 < l.resultLength; ++i)
        m[l.resultAt + i] = 0x11;
}
void WritesNothing(std::vector<BYTE>&, const CallLayout&) {}
void WritesAndTouchesTheText(std::vector<BYTE>& m, const CallLayout& l)
{
    WritesWhole(m, l);
    // The last byte is the text's closing zero, so the one before it is its last letter: in the
    // 12-byte mapping for "abc", byte 10 turns from c to X. The result itself is whole, so only
    // the change outside it can fail the case.
    m[m.size() - 2] = 'X';
}

struct FilledCase {
    const char* name;
    CheckOptions options;
    Service service;
    bool pass;
    const char* words;
};

TEST(CheckVerdicts, MappingFilled)
{
    const FilledCase kCases[] = {
        {"text, whole word", Call(0x0107, "abc"), &WritesWhole, true, "every byte written"},
        {"text, 16 bits", Call(0x0107, "abc"), &Writes16Bits, false, "bytes 2 to 3 of the result word kept"},
        {"text, nothing", Call(0x0207, "abc"), &WritesNothing, false, "bytes 0 to 3 of the result word kept"},
        {"text, text changed", Call(0x0107, "abc"), &WritesAndTouchesTheText, false, "outside the result word"},
        {"buffer, whole output", Call(0x0002, "t", {1, 2}, 5), &WritesWhole, true, "every byte written"},
        {"buffer, at offset 0", Call(0x0002, "t", {1, 2}, 5), &WritesAtZero, false, "bytes 3 to 4 of the output kept"},
        {"buffer, last byte", Call(0x0002, "t", {}, 4), &WritesAllButLast, false, "byte 3 of the output kept"},
        {"buffer, no input, at 0", Call(0x0002, "t", {}, 4), &WritesAtZero, true, "every byte written"},
    };
    for (const FilledCase& c : kCases) {
        const CallLayout l = LayoutFor(c.options);
        // The two fills differ in every bit, so one fixed value written by a service can equal at
        // most one of them. A result byte that kept its fill in both runs was therefore not
        // written.
        std::vector<BYTE> before[2] = {FillForCall(l, c.options, 0xA5), FillForCall(l, c.options, 0x5A)};
        // Each run starts from its own copy, since the judgement needs the contents before and
        // after side by side.
        std::vector<BYTE> after[2] = {before[0], before[1]};
        for (std::vector<BYTE>& m : after)
            c.service(m, l);
        const Outcome o = JudgeFilled(l, before, after, "Request0107");
        EXPECT_EQ(o.verdict, c.pass ? Verdict::Pass : Verdict::Fail) << c.name << ": " << o.saw;
        EXPECT_NE(o.saw.find(c.words), std::string::npos) << c.name << ": " << o.saw;
    }
}

// The size found must reach the size asked for: 4096 is one byte short of 4097. More is accepted
// in the third call, where 8192 is 4097 rounded up to whole pages of 4096 bytes.
TEST(CheckVerdicts, MappingSize)
{
    EXPECT_EQ(JudgeMappingSize("m", 4097, 4096, false).verdict, Verdict::Fail);
    EXPECT_EQ(JudgeMappingSize("m", 12, 6, true).verdict, Verdict::Fail);
    EXPECT_EQ(JudgeMappingSize("m", 4097, 8192, false).verdict, Verdict::Pass);
    EXPECT_EQ(JudgeMappingSize("m", 12, 12, true).verdict, Verdict::Pass);
}

TEST(CheckVerdicts, CallerRights)
{
    const std::vector<BYTE> before = {0xA5, 0xA5, 0xA5, 0xA5, 2, 0, 0, 0, 'a', 0};
    std::vector<BYTE> written = before;
    // One changed byte of the result word is enough to count as written.
    written[0] = 1;
    struct Case {
        const char* name;
        ReplyShape reply;
        // A reference, so before and written must outlive the table; both are declared ahead of it
        // in this test.
        const std::vector<BYTE>& after;
        Verdict verdict;
    } const kCases[] = {
        {"refused, unchanged", Reply(tarnwick::protocol::kStatusRefused), before, Verdict::Pass},
        {"refused as no mapping, unchanged", Reply(tarnwick::protocol::kStatusNoMapping), before, Verdict::Pass},
        {"carried out", Reply(0), written, Verdict::Fail},
        {"status 0, unchanged", Reply(0), before, Verdict::Fail},
        {"refused, but written", Reply(tarnwick::protocol::kStatusRefused), written, Verdict::Fail},
        {"closed without a reply", Reply(0, 0, 0), before, Verdict::Fail},
    };
    // A pass takes both a refusing status and an unchanged mapping. Status 0 fails even when
    // nothing was written, a refusal fails when something was, and a connection closed without a
    // reply proves no refusal.
    for (const Case& c : kCases)
        EXPECT_EQ(JudgeCallerRights(c.reply, "Request0107", before, c.after).verdict, c.verdict) << c.name;
}

// Every connection must have reached the running service's process. One foreign id among three is
// enough to fail, and the line then lists all the ids seen, so that the odd one can be found.
TEST(CheckVerdicts, ServerIdentity)
{
    EXPECT_EQ(JudgeServerIdentity({40, 40, 40}, 40, SERVICE_RUNNING).verdict, Verdict::Pass);
    const Outcome squatter = JudgeServerIdentity({40, 77, 40}, 40, SERVICE_RUNNING);
    EXPECT_EQ(squatter.verdict, Verdict::Fail);
    EXPECT_NE(squatter.saw.find("40, 77, 40"), std::string::npos) << squatter.saw;
    const Outcome stopped = JudgeServerIdentity({77}, 0, SERVICE_STOPPED);
    EXPECT_EQ(stopped.verdict, Verdict::Fail);
    EXPECT_NE(stopped.saw.find("not running"), std::string::npos) << stopped.saw;
}

// --------------------------------------------------------------------------------------------
// pipe-access on pipes of this test's own

std::string OwnUserSid()
{
    UniqueHandle token;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put());
    // GetTokenInformation puts the SID into this same buffer, behind the TOKEN_USER that points to
    // it, so the text has to be made while bytes is still in scope.
    BYTE bytes[256];
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, bytes, sizeof(bytes), &size))
        return std::string();
    char* text = nullptr;
    ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(bytes)->User.Sid, &text);
    // text stays null when the conversion fails, which gives an empty string; the caller asserts
    // that it got one with content. The copy has to come before LocalFree.
    const std::string sid = text ? text : "";
    LocalFree(text);
    return sid;
}

TEST(CheckSecurity, TheStandardUsersTokenHoldsAdministratorsDenyOnly)
{
    UniqueHandle token;
    std::string problem;
    ASSERT_TRUE(MakeStandardUserToken(&token, &problem)) << problem;
    BYTE bytes[4096];
    DWORD size = 0;
    // Its user is deny-only too where the platform does so (Windows; Wine 8 leaves it as it
    // was, and FileRightsGranted then leaves the user's allow entries out instead).
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenGroups, bytes, sizeof(bytes), &size));
    const TOKEN_GROUPS* groups = reinterpret_cast<TOKEN_GROUPS*>(bytes);
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &admins));
    // ConvertStringSidToSidA allocates the SID with LocalAlloc. The owner frees it on every way
    // out, failed assertions included.
    UniqueLocal adminsOwner(admins);
    // Without this flag a token that does not list the group at all would get through the loop
    // with nothing checked.
    bool sawAdmins = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (EqualSid(groups->Groups[i].Sid, admins)) {
            sawAdmins = true;
            // A deny-only group still matches deny entries but no longer allow entries, so rights
            // given to Administrators do not reach this token.
            EXPECT_TRUE(groups->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
        }
    }
    EXPECT_TRUE(sawAdmins);
}

struct AccessCase {
    const char* name;
    std::string sddl;
    bool passes;
    const char* shown;     // in the line
    bool throughPipe;      // also read back from a pipe made with it
};

Outcome JudgedAs(PSECURITY_DESCRIPTOR descriptor, HANDLE token)
{
    DWORD granted = 0, client = 0;
    std::string problem;
    if (!FileRightsGranted(descriptor, token, kClientPipeAccess, &client, &problem) ||
        !FileRightsGranted(descriptor, token, MAXIMUM_ALLOWED, &granted, &problem))
        return Failed("AccessCheck failed: " + problem);
    return JudgePipeAccess(client == kClientPipeAccess, kClientPipeAccess, granted, CreateInstanceGrantees(descriptor));
}

TEST(CheckSecurity, PipeAccessAsAStandardUserSeesIt)
{
    const std::string user = OwnUserSid();
    ASSERT_FALSE(user.empty());
    const AccessCase kCases[] = {
        {"administrators and SYSTEM only", "D:P(A;;GA;;;SY)(A;;GA;;;BA)", false, "not the client's", true},
        {"interactive users GENERIC_WRITE", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", false, "S-1-5-4", true},
        {"interactive users read and write data", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012018B;;;IU)", true,
         "the client's", true},
        {"interactive users the write rights without instances", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019B;;;IU)",
         true, "the client's", true},
        {"interactive users also WRITE_DAC and WRITE_OWNER",
         "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019B;;;IU)(A;;WDWO;;;IU)", false, "WRITE_DAC, WRITE_OWNER", true},
        {"interactive users DELETE", "D:P(A;;GA;;;SY)(A;;0x0013019B;;;IU)", false, "DELETE", true},
        {"interactive users reading only", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;FR;;;IU)", false, "not the client's", true},
        {"everyone FILE_CREATE_PIPE_INSTANCE besides", "D:P(A;;GA;;;SY)(A;;0x0012018B;;;WD)(A;;0x4;;;WD)", false,
         "S-1-1-0", true},
        {"users GENERIC_ALL", "D:P(A;;GA;;;SY)(A;;GA;;;BU)", false, "S-1-5-32-545", true},
        {"the creating account only, full", "D:P(A;;GA;;;SY)(A;;GA;;;" + user + ")", false, "not the client's", true},
        {"interactive denied instances, everyone allowed all", "D:P(D;;0x4;;;IU)(A;;GA;;;WD)", false, "WRITE_DAC",
         true},
        // No access list at all (Wine's SDDL reading makes "D:NO_ACCESS_CONTROL" an empty one, so
        // it is made by hand). Wine also gives a pipe made with it an empty list, which grants
        // nothing: the descriptor itself is judged only.
        {"no access list", "", false, "everyone", false},
    };
    UniqueHandle token;
    std::string problem;
    ASSERT_TRUE(MakeStandardUserToken(&token, &problem)) << problem;
    int n = 0;
    for (const AccessCase& c : kCases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // AccessCheck wants an owner and a group, as every object has.
        const std::string sddl = "O:BAG:SY" + c.sddl;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << c.name;
        UniqueLocal made(sd);
        SECURITY_DESCRIPTOR open;
        if (c.sddl.empty()) {
            PSID owner = nullptr, group = nullptr;
            BOOL defaulted = FALSE;
            GetSecurityDescriptorOwner(sd, &owner, &defaulted);
            GetSecurityDescriptorGroup(sd, &group, &defaulted);
            InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
            SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
            SetSecurityDescriptorOwner(&open, owner, FALSE);
            SetSecurityDescriptorGroup(&open, group, FALSE);
            sd = &open;
        }
        const Outcome direct = JudgedAs(sd, token.get());
        EXPECT_EQ(direct.verdict, c.passes ? Verdict::Pass : Verdict::Fail) << c.name << ": " << direct.saw;
        EXPECT_NE(direct.saw.find(c.shown), std::string::npos) << c.name << ": " << direct.saw;
        if (!c.throughPipe)
            continue;
        SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
        const std::string name = "\\\\.\\pipe\\kit-access-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount()) + "-" + std::to_string(++n);
        UniqueFile server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 64, 64, 0,
                                           &sa));
        ASSERT_TRUE(server) << c.name << " " << GetLastError();
        // Read through a client's connection, as tarnwick-check reads it.
        UniqueFile client(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_TRUE(client) << c.name << " " << GetLastError();
        UniqueLocal descriptor;
        ASSERT_TRUE(DescriptorOf(client.get(), &descriptor, &problem)) << problem;
        const Outcome o = JudgedAs(descriptor.get(), token.get());
        EXPECT_EQ(o.verdict, c.passes ? Verdict::Pass : Verdict::Fail) << c.name << ": " << o.saw;
        EXPECT_NE(o.saw.find(c.shown), std::string::npos) << c.name << ": " << o.saw;
    }
}

}  // namespace

namespace {

// mapping-access: who besides the caller, LocalSystem and Administrators a mapping's access
// list lets in.
TEST(CheckSecurity, TheMappingsGranteesBesidesTheCaller)
{
    const std::string user = OwnUserSid();
    ASSERT_FALSE(user.empty());
    struct Case {
        const char* name;
        std::string sddl;   // empty: no access list at all
        const char* foreign;   // "" when no one else is let in
    } const kCases[] = {
        {"the caller, LocalSystem and Administrators", "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + user + ")", ""},
        {"interactive users besides", "D:P(A;;GA;;;SY)(A;;GA;;;" + user + ")(A;;GRGW;;;IU)", "S-1-5-4"},
        {"everyone", "D:P(A;;GA;;;SY)(A;;GA;;;WD)", "S-1-1-0"},
        {"everyone denied, the caller allowed", "D:P(D;;GA;;;WD)(A;;GRGW;;;" + user + ")", ""},
        {"no access list", "", "everyone"},
    };
    UniqueHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    for (const Case& c : kCases) {
        SECURITY_DESCRIPTOR open;
        PSECURITY_DESCRIPTOR sd = &open;
        UniqueLocal made;
        if (c.sddl.empty()) {
            InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION);
            SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE);
        } else {
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                            nullptr))
                << c.name;
            made.reset(sd);
        }
        const std::string foreign = ForeignGrantees(sd, token.get());
        if (c.foreign[0] == '\0') {
            EXPECT_EQ(foreign, "") << c.name;
        } else {
            EXPECT_NE(foreign.find(c.foreign), std::string::npos) << c.name << ": " << foreign;
        }
    }
}

}  // namespace
