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

For tools/try.sh, which keeps to processes, Wine and signals:
  try_report.py cases              the cases, one a line: "<number><TAB><name><TAB><title><TAB>
                                   <version word registered before, or empty>"
  try_report.py registration       reads `reg query` of the service's Parameters key (which is
                                   there) on standard input and prints it as the launcher sees
                                   it: Version and InstallPath
  try_report.py registered-word    the same input; prints the Version word as 0x..., or "-"
  try_report.py record LOG         what the stand-in installer recorded of its own runs
  try_report.py listing FOLDER     the first two levels of a medium, as Windows shows them
  try_report.py shown              each line of standard input with control characters escaped
  try_report.py status CODE        try's last line: the exit status and what it means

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
    if len(sys.argv) >= 2 and sys.argv[1] in TRY_COMMANDS:
        return TRY_COMMANDS[sys.argv[1]](*sys.argv[2:])
    if len(sys.argv) != 3:
        print("usage: try_report.py LAUNCHER.exe WATCHED_OUTPUT | table RESULTS | a command for tools/try.sh"
              " (--help says more)", file=sys.stderr)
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
            box = {"caption": line, "text": [], "shown by": None, "answer": None}
            seen.append(box)
            program = None
        elif box is not None and line.startswith("  | "):
            box["text"].append(line[4:])
        elif box is not None and line.startswith("  shown by: "):
            box["shown by"] = line[len("  shown by: "):]
        elif box is not None and re.match(r"  (\[.* pressed\]|\(waiting .*\))$", line):
            box["answer"] = line.strip()
            box = None
        elif line.startswith("program "):
            program = [line.split(": ", 1)[1] if ": " in line else line, {}]
            started.append(program)
            box = None
        elif line.startswith("  window: ") and program is not None:
            program[1].setdefault("windows", []).append(line[len("  window: "):])
        elif line.startswith("  ") and program is not None and ": " in line:
            key, value = line.strip().split(": ", 1)
            program[1][key] = value
        elif line.startswith("exit code "):
            launcher_exit = exit_code_text(line[len("exit code "):])
        elif line.startswith("still running: "):
            launcher_exit = "(still running after %s, ended by make try)" % line[len("still running: "):]
        elif line.startswith("still running after ") or line.startswith("time limit: "):
            pass   # shown while the case ran, and in the heading
        elif line.strip() and line != "(no message box)":
            print("  " + shown(line))
    print("what the user sees:")
    if not seen:
        print("  (no message box)")
    for entry in seen:
        if entry["shown by"] is None:
            # The launcher's own: which of its messages it is.
            number = message_number(strings, "\n".join(entry["text"]))
            messages.append(number)
            print("  %s   (message %s)" % (entry["caption"], number))
        else:
            print("  %s   (shown by %s)" % (shown(entry["caption"]), shown(entry["shown by"])))
        for text in entry["text"]:
            print("    | " + text)
        if entry["answer"]:
            print("    " + entry["answer"])
    print("programs the launcher started:")
    count = 0
    for path, facts in started:
        count += 1
        print("  %d. %s" % (count, shown(path)))
        if "started by" in facts:
            print("     started by   %s" % shown(facts["started by"]))
        print("     command line %s" % shown(facts.get("command line", "(not seen)")))
        if "left the job" in facts:
            print("     left make try's job (%s): followed outside it and waited for" % facts["left the job"])
        if "still running" in facts:
            code = "running"
            print("     exit code    (still running after %s, ended by make try)" % facts["still running"])
        else:
            code = exit_code_word(facts.get("exit code", "(not seen)"))
            print("     exit code    %s" % exit_code_text(facts.get("exit code", "(not seen)")))
        if "crash handler" in facts:
            print("     it crashed: the system's crash handler ran (%s), not a program it started"
                  % shown(facts["crash handler"]))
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


# What an exit code that is a Windows exception status means: the program crashed.
CRASHES = {
    0x80000003: "a breakpoint",
    0xC0000005: "an access violation",
    0xC000001D: "an illegal instruction",
    0xC0000094: "an integer division by zero",
    0xC00000FD: "a stack overflow",
    0xC0000135: "a DLL that was not found",
    0xC0000139: "an entry point that was not found",
    0xC0000142: "a DLL that failed to start",
    0xC000007B: "a program or DLL for another machine",
    0xC0000374: "a corrupted heap",
    0xC0000409: "a stack buffer overrun",
}


def exit_code_word(code):
    """An exit code as the table shows it: in hexadecimal when it is a Windows status."""
    if not code.isdigit() or int(code) < 0x80000000:
        return code
    return "0x%08X" % int(code)


def exit_code_text(code):
    """An exit code as the report shows it: a Windows status with what it means."""
    word = exit_code_word(code)
    if word == code:
        return code
    meaning = CRASHES.get(int(code))
    return "%s (%s)" % (word, "the program crashed: " + meaning if meaning else "a Windows status: it did not end normally")


CURRENT = required_version()   # what the launcher takes as installed and current
OLD = 0x00011400               # 1.20: an older version, which the launcher replaces
# The cases make try runs: number, name, title, the version registered before (None: nothing),
# and what a working installer gives: the message, the runs, and 1.30 or later after.
CASES = [
    (1, "not registered", "Fresh install: the Tarnwick Service is not registered", None, "-", 1),
    (2, version_text(OLD), "Upgrade: Tarnwick Service %s is registered" % version_text(OLD), OLD, "103", 2),
    (3, version_text(CURRENT), "Already current: Tarnwick Service %s is registered" % version_text(CURRENT),
     CURRENT, "102", 0),
]
EXPECTED = {name: (messages, runs) for _, name, _, _, messages, runs in CASES}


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


# ---- For tools/try.sh: what it reads and shows, so that the shell keeps to processes, Wine and
# signals.

def cases():
    for number, name, title, before, _, _ in CASES:
        print("%d\t%s\t%s\t%s" % (number, name, title, "" if before is None else "0x%08X" % before))
    return 0


def reg_values(text):
    """{name: (type, data)} of what `reg query` prints for one key."""
    values = {}
    for line in text.replace("\r", "").splitlines():
        m = re.match(r"\s+(\S+)\s+(REG_\w+)[ \t]*(.*)$", line)
        if m:
            values[m.group(1)] = (m.group(2), m.group(3))
    return values


def version_word(values):
    kind, data = values.get("Version", (None, ""))
    if kind != "REG_DWORD":
        return None
    try:
        return int(data, 16) & 0xFFFFFFFF
    except ValueError:
        return None


def registration():
    values = reg_values(sys.stdin.read())
    word = version_word(values)
    out = "no Version value" if word is None else "Version 0x%08X (%d.%d.%d)" % (
        word, word >> 16 & 0xFF, word >> 8 & 0xFF, word & 0xFF)
    if values.get("InstallPath", ("", ""))[1]:
        out += ", InstallPath " + shown(values["InstallPath"][1])
    print(out)
    return 0


def registered_word():
    word = version_word(reg_values(sys.stdin.read()))
    print("-" if word is None else "0x%08X" % word)
    return 0


ACTIONS = {"installed": "installed Tarnwick Service " + version_text(CURRENT), "removed": "removed the installed version",
           "recorded": "only recorded the run"}


def record(log):
    """The stand-in installer's own log: a line a run, "<time> cwd=<hex> action=<what>"."""
    if not os.path.isfile(log) or os.path.getsize(log) == 0:
        return 0
    print("the stand-in installer's own record:")
    lines = [l for l in open(log, "rb").read().decode("ascii", "replace").split("\r\n") if l]
    for n, line in enumerate(lines, 1):
        fields = dict(part.split("=", 1) for part in line.split(" ")[1:] if "=" in part)
        folder = bytes.fromhex(fields.get("cwd", "")).decode("cp1252", "replace")
        action = fields.get("action", "?")
        print("  run %d: folder %s; %s" % (n, shown(folder), ACTIONS.get(action, action)))
    return 0


def listing(top, limit=20):
    """The first two levels of a medium as Windows shows them, folders with a backslash."""
    out = []
    for name in sorted(os.listdir(top)):
        if os.path.isdir(os.path.join(top, name)):
            out.append(name + "\\")
            out += [name + "\\" + n + ("\\" if os.path.isdir(os.path.join(top, name, n)) else "")
                    for n in sorted(os.listdir(os.path.join(top, name)))]
        else:
            out.append(name)
    for line in out[:limit]:
        print("  " + shown(line))
    return 0


def shown_lines():
    for line in sys.stdin:
        print(shown(line.rstrip("\n")))
    return 0


STATUS = {
    0: "every case went as a working installer's would",
    1: "the medium cannot be used",
    2: "the cases could not run",
    4: "a case did not go as it would with a working installer",
    129: "stopped (SIGHUP)",
    130: "stopped (SIGINT)",
    143: "stopped (SIGTERM)",
}


def status(code):
    print("try: exit status %s: %s" % (code, STATUS.get(int(code), "the cases could not run")))
    return 0


TRY_COMMANDS = {
    "cases": cases,
    "registration": registration,
    "registered-word": registered_word,
    "record": record,
    "listing": listing,
    "shown": shown_lines,
    "status": status,
}


if __name__ == "__main__":
    sys.exit(main())
