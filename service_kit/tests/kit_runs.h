// What the kit's program tests share: a run of tarnwick-check (found with the helpers) with its
// lines read back, and a broken server that breaks one duty for as long as the object lives.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>

#include <map>
#include <string>

#include "check_list.h"
#include "child_process.h"
#include "unique.h"
#include "sup_test_support.h"

namespace tarnwick::kit_test {

using tarnwick::test::Helper;
using tarnwick::test::UniqueName;

struct Captured {
    DWORD exitCode = 0xFFFFFFFF;
    DWORD ms = 0;                                  // from the start to the end of the run
    std::string output;
    std::map<std::string, std::string> verdicts;   // check id -> PASS, FAIL or SKIP
    std::map<std::string, std::string> saw;        // check id -> the rest of its line
};

// Runs a program with its standard output in a pipe (and its errors too, with errors), up to
// four minutes: longer than tarnwick-check's own bound on a run.
inline Captured RunCaptured(const std::string& program, const std::string& arguments, bool errors = false)
{
    Captured run;
    tarnwick::test::ChildProcess child;
    tarnwick::test::ChildOptions options;
    options.captureOutput = true;
    options.captureErrors = errors;
    const DWORD start = GetTickCount();
    if (!child.Start("", "\"" + program + "\" " + arguments, options))
        return run;
    run.output = child.ReadAll();
    child.Wait(240000);
    run.ms = GetTickCount() - start;
    run.exitCode = child.exitCode();
    size_t at = 0;
    while (at < run.output.size()) {
        size_t end = run.output.find('\n', at);
        if (end == std::string::npos)
            end = run.output.size();
        std::string line = run.output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        char verdict[8] = {}, id[32] = {};
        int rest = 0;
        const std::string v = sscanf(line.c_str(), "%7s %31s %n", verdict, id, &rest) >= 2 ? verdict : "";
        if (v == "PASS" || v == "FAIL" || v == "SKIP") {
            run.verdicts[id] = verdict;
            run.saw[id] = line.substr(static_cast<size_t>(rest));
        }
        at = end + 1;
    }
    return run;
}

// A line for every check, in the order of the list (RunCaptured reads only lines that start
// with one of the three verdicts).
inline void ExpectEveryLine(const Captured& run)
{
    ASSERT_EQ(run.verdicts.size(), tarnwick::check::kCheckCount) << run.output;
    size_t previous = 0;
    for (const tarnwick::check::CheckInfo& c : tarnwick::check::kChecks) {
        const size_t at = run.output.find(std::string(" ") + c.name + " ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << run.output;
        EXPECT_GE(at, previous) << c.name;
        previous = at;
    }
}

// A server that breaks one duty, on the default pipe, for as long as the object lives.
class BrokenServer {
public:
    explicit BrokenServer(const std::string& duty)
    {
        const std::string readyName = UniqueName("ready"), stopName = UniqueName("stop");
        ready_.reset(CreateEventA(nullptr, TRUE, FALSE, readyName.c_str()));
        stop_.reset(CreateEventA(nullptr, TRUE, FALSE, stopName.c_str()));
        const std::string commandLine = "\"" + Helper("broken_service.exe") + "\" --break=" + duty +
                                        " --ready-event " + readyName + " --stop-event " + stopName;
        if (!process_.Start("", commandLine))
            return;
        const HANDLE waits[] = {ready_.get(), process_.handle()};
        ready = WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }
    ~BrokenServer()
    {
        if (!process_)
            return;
        SetEvent(stop_.get());
        process_.EndsWithin(10000);   // else it is ended as process_ goes
    }
    DWORD id() const { return process_.id(); }
    bool ready = false;

private:
    UniqueHandle ready_, stop_;
    tarnwick::test::ChildProcess process_;
};

}  // namespace tarnwick::kit_test
