#!/usr/bin/env python3
"""Reads what run_watched.exe saw of one launcher run and prints it for make try.

  try_report.py LAUNCHER.exe WATCHED_OUTPUT
      Prints the boxes (with the number of the launcher's message each one shows) and the
      programs started, indented; the last line is "summary<TAB><messages><TAB><installer
      runs><TAB><exit codes>", where <messages> is "-" without a box, else the message numbers
      joined by ",", "?" for a box whose text is none of the launcher's messages, and <exit
      codes> those of the installer runs joined by ",", "running" for one still running when
      the case's time ran out ("-" without a run).
  try_report.py table RESULTS
      Prints the table of the cases, one line of RESULTS each: "<case><TAB><messages><TAB>
      <runs><TAB><exit codes><TAB><version word registered after, or ->", and says whether each
      went as a working installer's would. Exit status 0 when all did, 4 when one did not.

The message numbers come from the launcher's own string table, so a maker's rebuilt launcher
with other texts is read as it is.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Names are printed with control characters escaped, so a name cannot break the report's lines.
from medium_check import shown  # noqa: E402
from pe_reader import string_tables  # noqa: E402
from service_version import required_version, version_text  # noqa: E402


def pattern(text):
    """A message's format as a pattern for the text shown: %d and the like stand for anything."""
    parts = re.split(r"(%%|%[-+ #0]*\d*(?:\.\d+)?[hlL]*[dioxXucsSfeEgG])", text.replace("\r\n", "\n"))
    out = ""
    for i, part in enumerate(parts):
        if i % 2 == 0:
            out += re.escape(part)
        else:
            out += "%" if part == "%%" else ".*?"
    return re.compile(out + r"\Z", re.S)


def message_number(strings, text):
    text = text.replace("\r\n", "\n")
    for number in sorted(strings):
        if any(pattern(t).match(text) for t in strings[number]):
            return str(number)
    return "?"


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) != 3:
        print("usage: try_report.py LAUNCHER.exe WATCHED_OUTPUT | table RESULTS (--help says more)", file=sys.stderr)
        return 2
    if sys.argv[1] == "table":
        return table(sys.argv[2])
    with open(sys.argv[1], "rb") as f:
        strings = string_tables(f.read())
    lines = open(sys.argv[2], "rb").read().decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
    messages, runs, codes = [], 0, []
    launcher_exit = "(not seen: the launcher did not end)"
    box = None
    program = None
    seen, started = [], []
    for line in lines:
        if line.startswith("message box "):
            box = []
            seen.append([line, box])
        elif line.startswith("  | ") and box is not None:
            box.append(line[4:])
        elif line.startswith("  [OK pressed]") or line.startswith("  (waiting"):
            if box is not None:
                seen[-1].append(line.strip())
            box = None
        elif line.startswith("program "):
            program = [line.split(": ", 1)[1] if ": " in line else line, {}]
            started.append(program)
        elif line.startswith("  window: ") and program is not None:
            program[1].setdefault("windows", []).append(line[len("  window: "):])
        elif line.startswith("  ") and program is not None and ": " in line:
            key, value = line.strip().split(": ", 1)
            program[1][key] = value
        elif line.startswith("exit code "):
            launcher_exit = line[len("exit code "):]
        elif line.startswith("still running: "):
            launcher_exit = "(still running after %s, ended by make try)" % line[len("still running: "):]
        elif line.startswith("still running after "):
            pass   # shown while the case ran
        elif line.strip() and line != "(no message box)":
            print("  " + shown(line))
    print("what the user sees:")
    if not seen:
        print("  (no message box)")
    for entry in seen:
        number = message_number(strings, "\n".join(entry[1]))
        messages.append(number)
        print("  %s   (message %s)" % (entry[0], number))
        for text in entry[1]:
            print("    | " + text)
        if len(entry) > 2:
            print("    " + entry[2])
    print("programs the launcher started:")
    count = 0
    for path, facts in started:
        count += 1
        print("  %d. %s" % (count, shown(path)))
        if "started by" in facts:
            print("     started by   %s" % shown(facts["started by"]))
        print("     command line %s" % shown(facts.get("command line", "(not seen)")))
        if "still running" in facts:
            code = "running"
            print("     exit code    (still running after %s, ended by make try)" % facts["still running"])
        else:
            code = facts.get("exit code", "(not seen)")
            print("     exit code    %s" % code)
        for title in facts.get("windows", []):
            print("     its window   %s was open" % shown(title))
        # Runs of the installer the launcher started itself; one still running counts too.
        if "started by" not in facts and re.search(r"\\tarnwick\\setup\.exe$", path, re.I):
            runs += 1
            codes.append(code)
    if count == 0:
        print("  (none)")
    print("the launcher's exit code: %s" % launcher_exit)
    print("summary\t%s\t%d\t%s" % (",".join(messages) if messages else "-", runs, ",".join(codes) if codes else "-"))
    return 0


CURRENT = required_version()   # what the launcher takes as installed and current
# What a working installer gives in each case: the message, the runs, and 1.30 or later after.
EXPECTED = {
    "not registered": ("-", 1),
    "1.20": ("103", 2),
    version_text(CURRENT): ("102", 0),
}


def judge(case, messages, runs, codes, after):
    """Why a case did not go as a working installer's would: [] when it did."""
    want_messages, want_runs = EXPECTED[case]
    why = []
    if messages != want_messages:
        why.append("message %s, not %s" % (messages, want_messages))
    if runs != want_runs:
        why.append("%d installer run%s, not %d" % (runs, "" if runs == 1 else "s", want_runs))
    bad = [c for c in codes if c != "0"]
    if bad:
        why.append("exit code%s %s" % ("s" if len(bad) > 1 else "", ", ".join(
            "still running" if c == "running" else c for c in bad)))
    if after is None:
        why.append("not registered after")
    elif after < CURRENT:
        why.append("%s registered after" % version_text(after))
    return why


def table(path):
    rows = []
    for line in open(path, encoding="utf-8").read().splitlines():
        case, messages, runs, codes, after = line.split("\t")
        codes = [] if codes == "-" else codes.split(",")
        after = None if after == "-" else int(after, 0)
        rows.append((case, messages, int(runs), codes, after, judge(case, messages, int(runs), codes, after)))
    form = "%-15s %-8s %-15s %-11s %-17s %s"
    print(form % ("case", "message", "installer runs", "exit codes", "registered after", "as expected"))
    for case, messages, runs, codes, after, why in rows:
        print(form % (case, messages, runs, ",".join(codes) if codes else "-", "-" if after is None else version_text(after),
                      "yes" if not why else "NO: " + "; ".join(why)))
    return 0 if all(not r[5] for r in rows) else 4


if __name__ == "__main__":
    sys.exit(main())
