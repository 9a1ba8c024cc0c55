// Reads the log that the installer stand-in appends to: one record per run,
//   run cmdline=<hex> cwd=<hex> action=<word>\r\n
// and what it could not write there (<log>.failed). Header-only, for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::test {

struct InstallerRun {
    std::string cmdline;   // GetCommandLineA bytes of that run
    std::string cwd;       // GetCurrentDirectoryA bytes of that run
    std::string action;    // recorded, installed, removed or failed
};

// Decodes lowercase hex, two digits a byte; false on anything else.
inline bool DecodeInstallerHex(const std::string& hex, std::string& bytes)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Parses one record without its line end; false when it is not in the log's format.
inline bool ParseInstallerRecord(const std::string& line, InstallerRun& run)
{
    static const std::string kRun = "run cmdline=", kCwd = " cwd=", kAction = " action=";
    if (line.compare(0, kRun.size(), kRun) != 0)
        return false;
    size_t cwdAt = line.find(kCwd, kRun.size());
    if (cwdAt == std::string::npos)
        return false;
    size_t actionAt = line.find(kAction, cwdAt + kCwd.size());
    if (actionAt == std::string::npos)
        return false;
    if (!DecodeInstallerHex(line.substr(kRun.size(), cwdAt - kRun.size()), run.cmdline))
        return false;
    if (!DecodeInstallerHex(line.substr(cwdAt + kCwd.size(), actionAt - cwdAt - kCwd.size()), run.cwd))
        return false;
    run.action = line.substr(actionAt + kAction.size());
    return !run.action.empty();
}

// Every record of the log file, in order; an absent file gives none. A line that is not a
// whole record (no CRLF, or not in the format) sets *malformed when it is given.
inline std::vector<InstallerRun> ReadInstallerLog(const std::string& path, bool* malformed = nullptr)
{
    std::vector<InstallerRun> runs;
    if (malformed)
        *malformed = false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return runs;
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        InstallerRun run;
        if (end == std::string::npos || !ParseInstallerRecord(text.substr(at, end - at), run)) {
            if (malformed)
                *malformed = true;
            if (end == std::string::npos)
                break;
        } else {
            runs.push_back(run);
        }
        at = end + 2;
    }
    return runs;
}

// What the stand-in could not write to the log at `path`, one line each with its reason (it
// writes them to `path` + ".failed"); empty when it wrote every run.
inline std::string ReadInstallerLogFailures(const std::string& path)
{
    std::ifstream in(path + ".failed", std::ios::binary);
    if (!in)
        return std::string();
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace tarnwick::test
