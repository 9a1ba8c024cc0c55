#!/usr/bin/env python3
"""Reads what run_watched.exe saw of one launcher run and prints it for make try.

  try_report.py LAUNCHER.exe WATCHED_OUTPUT
      Prints the boxes (with the number of the launcher's message each one shows) and the
      programs started, indented; the last line is "summary <messages> <installer runs>", where
      <messages> is "-" without a box, else the message numbers joined by ",", "?" for a box
      whose text is none of the launcher's messages.

The message numbers come from the launcher's own string table, so a maker's rebuilt launcher
with other texts is read as it is.
"""
import re
import struct
import sys

RT_STRING = 6


def resource_strings(data):
    """{id: [text, ...]} of every string table of a PE file, every language."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections_at = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    dirs_at = pe + 24 + (96 if magic == 0x10B else 112)
    rsrc_rva = struct.unpack_from("<I", data, dirs_at + 2 * 8)[0]
    if rsrc_rva == 0:
        return {}
    sections = []
    for i in range(struct.unpack_from("<H", data, pe + 6)[0]):
        s = sections_at + 40 * i
        vsize, va, rsize, raw = struct.unpack_from("<4I", data, s + 8)
        sections.append((va, max(vsize, rsize), raw))

    def offset(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("rva outside the sections")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield name, target

    strings = {}
    for type_id, type_target in entries(0):
        if type_id != RT_STRING or not type_target & 0x80000000:
            continue
        for block_id, block_target in entries(type_target & 0x7FFFFFFF):
            for _, leaf in entries(block_target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                at, end = offset(rva), offset(rva) + size
                for n in range(16):
                    if at + 2 > end:
                        break
                    length = struct.unpack_from("<H", data, at)[0]
                    text = data[at + 2:at + 2 + 2 * length].decode("utf-16-le", "replace")
                    at += 2 + 2 * length
                    if text:
                        strings.setdefault((block_id - 1) * 16 + n, []).append(text)
    return strings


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
    with open(sys.argv[1], "rb") as f:
        strings = resource_strings(f.read())
    lines = open(sys.argv[2], "rb").read().decode("utf-8", "replace").replace("\r\n", "\n").split("\n")
    messages, runs = [], 0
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
        elif line.startswith("  ") and program is not None and ": " in line:
            key, value = line.strip().split(": ", 1)
            program[1][key] = value
        elif line.startswith("exit code "):
            launcher_exit = line[len("exit code "):]
        elif line.strip() and line != "(no message box)":
            print("  " + line)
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
        print("  %d. %s" % (count, path))
        if "started by" in facts:
            print("     started by   %s" % facts["started by"])
        print("     command line %s" % facts.get("command line", "(not seen)"))
        print("     exit code    %s" % facts.get("exit code", "(not seen)"))
        if "started by" not in facts and re.search(r"\\tarnwick\\setup\.exe$", path, re.I):
            runs += 1
    if count == 0:
        print("  (none)")
    print("the launcher's exit code: %s" % launcher_exit)
    print("summary %s %d" % (",".join(messages) if messages else "-", runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
