// The framework's own process entry, seen from outside: a probe built on it (as the
// launcher is) runs its constructors in order after the DLL search restriction, gets
// WinMain's arguments, and runs its destructors at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "framework.h"

namespace {

struct ProbeRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string log;   // the steps it wrote at exit; empty when it wrote none
};

// Runs the probe with arguments after its quoted path; show < 0: no show state given.
ProbeRun RunEntryProbe(const std::string& arguments, int show)
{
    ProbeRun run;
    const std::string probe = tarnwick::test::BesideThisProgram("fw_entry_probe.exe");
    const std::string logPath = tarnwick::test::BesideThisProgram("fw_entry_probe.log");
    DeleteFileA(logPath.c_str());

    tarnwick::test::ChildProcess child;
    tarnwick::test::ChildOptions options;
    options.show = show;
    if (!child.Start(probe, "\"" + probe + "\"" + arguments, options))
        return run;
    child.Wait(30000);
    run.exitCode = child.exitCode();

    std::ifstream in(logPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    run.log = text.str();
    return run;
}

}  // namespace

TEST(FrameworkEntry, ConstructorsWinMainAndDestructorsInOrder)
{
    ProbeRun run = RunEntryProbe("  \tsome \"quoted arg\"", SW_SHOWMINNOACTIVE);
    EXPECT_EQ(7u, run.exitCode) << "ExitInstance's result is the exit code";
    EXPECT_EQ("ctor102 planted=0\n"   // the restriction ran before any other constructor
              "recorder\n"
              "app\n"
              "init cmd=some \"quoted arg\" show=7\n"
              "format=20000\n"
              "dtor-attr\n"
              "app-dtor\n",
              run.log);
}

TEST(FrameworkEntry, DefaultShowStateWithoutOne)
{
    ProbeRun run = RunEntryProbe("", -1);
    EXPECT_EQ(7u, run.exitCode);
    EXPECT_NE(std::string::npos, run.log.find("init cmd= show=10\n")) << run.log;   // SW_SHOWDEFAULT
}

TEST(FrameworkEntry, SkipProgramNameTable)
{
    struct Case {
        const char* commandLine;
        const char* arguments;
    } const cases[] = {
        {"", ""},
        {"setup.exe", ""},
        {"setup.exe a b", "a b"},
        {"setup.exe \t  a", "a"},
        {"\"C:\\Program Files\\setup.exe\" /q", "/q"},
        {"\"C:\\Program Files\\setup.exe\"", ""},
        {"\"C:\\Program Files\\setup.exe\"next", ""},            // no blank after the quote
        {"C:\\a\"b c\"d.exe e", "e"},                            // quotes inside the name
        {"\"unterminated quote a b", ""},
        {"\"C:\\\x95\x5c\\setup.exe\" \x95\x5c", "\x95\x5c"},    // double-byte text, trail 0x5C
        {"setup.exe\r\narg", "arg"},                             // any byte up to the space is blank
    };
    for (const Case& c : cases) {
        std::string line = c.commandLine;
        EXPECT_STREQ(c.arguments, AfxSkipProgramName(&line[0])) << c.commandLine;
    }
    EXPECT_EQ(nullptr, AfxSkipProgramName(nullptr));
}
