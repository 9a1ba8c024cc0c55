#!/usr/bin/env python3
"""Checks a maker's installer folder before it becomes Tarnwick\\ on the setup medium.

  medium_check.py folder INSTALLER_DIR SETUP_EXE [EXTRA_BYTES]
      Prints one line per refusal, "INSTALLER_DIR/<path>: <reason>", and exit status 1 when there
      is any; then a line "warning: ..." when the medium (the folder's files plus EXTRA_BYTES for
      the rest of the medium) will not fit a CD or a single-layer DVD.
  medium_check.py fit BYTES
      Prints the warning for an image of BYTES bytes, if any.

Windows reads the medium through Joliet and its own file system rules, so every name must
mean one file there: no two names of a folder that differ only in case, none of the characters
Windows forbids, no reserved device name, no name Joliet would cut. Only regular files, folders
and symbolic links to them can go on a disc.
"""
import os
import stat
import struct
import sys

# Characters no Windows file name holds, besides the controls 0x00-0x1F.
FORBIDDEN = '<>:"/\\|?*'
# Device names Windows opens instead of a file, whatever the extension: "con.txt" is CON.
RESERVED = {"CON", "PRN", "AUX", "NUL"} | {"COM%d" % n for n in range(1, 10)} | {"LPT%d" % n for n in range(1, 10)}
# xorriso's -compliance joliet_long_names allows 103 UCS-2 characters and cuts longer names.
JOLIET_MAX_NAME = 103

CD_BYTES = 700 * 1024 * 1024           # an 80-minute CD-R
DVD_BYTES = 2295104 * 2048             # a single-layer DVD+R, the smaller of the two kinds: 4.7 GB
SECTOR = 2048

I386 = 0x014C
AMD64 = 0x8664


def name_problem(name):
    """Why Windows cannot read this file or folder name from the medium; None when it can."""
    if any("\udc80" <= c <= "\udcff" for c in name):
        return "the name is not UTF-8, so its characters are unknown"
    bad = sorted({c for c in name if c in FORBIDDEN or ord(c) < 0x20})
    if bad:
        shown = " ".join(c if ord(c) >= 0x20 else "0x%02X" % ord(c) for c in bad)
        return "Windows forbids the character%s %s in names" % ("s" if len(bad) > 1 else "", shown)
    if name.endswith((".", " ")):
        return "Windows drops a dot or space at the end of a name"
    if name.split(".", 1)[0].rstrip(" ").upper() in RESERVED:
        return "%s is a reserved device name on Windows (with any extension)" % name.split(".", 1)[0].rstrip(" ").upper()
    if len(name.encode("utf-16-be")) // 2 > JOLIET_MAX_NAME:
        return "longer than %d characters: Joliet would cut the name" % JOLIET_MAX_NAME
    return None


def case_clashes(names):
    """Groups of names of one folder that Windows takes for the same name."""
    seen = {}
    for n in names:
        seen.setdefault(n.casefold(), []).append(n)
    return [sorted(group) for group in seen.values() if len(group) > 1]


def fit_warning(image_bytes):
    """The warning for a medium image of this size, or None when it fits a CD."""
    if image_bytes > DVD_BYTES:
        return ("the image (%d bytes, %.2f GB) will not fit on a CD (700 MiB) nor on a single-layer DVD "
                "(4.7 GB, %d bytes): it needs a dual-layer DVD or other media" % (image_bytes, image_bytes / 1e9, DVD_BYTES))
    if image_bytes > CD_BYTES:
        return ("the image (%d bytes, %.1f MiB) will not fit on a CD (700 MiB, %d bytes): it needs a DVD"
                % (image_bytes, image_bytes / 1048576, CD_BYTES))
    return None


def windows_program_problem(head):
    """Why these first bytes of a file are not a Windows program for i386 or AMD64; None if they are."""
    if len(head) < 0x40 or head[:2] != b"MZ":
        return "it is not a Windows program (no MZ header)"
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    if pe + 6 > len(head) or head[pe:pe + 4] != b"PE\0\0":
        return "it is not a Windows program (an MZ header without a PE header)"
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    if machine not in (I386, AMD64):
        return "it is a Windows program for machine 0x%04X, not for i386 or AMD64" % machine
    return None


def check_folder(top, setup_exe):
    """Refusals (lines) and the bytes the folder's files take on the medium."""
    refusals = []
    total = 0
    shown = top.rstrip("/")

    def refuse(rel, reason):
        refusals.append("%s/%s: %s" % (shown, rel, reason))

    def walk(path, rel, inside):
        nonlocal total
        try:
            names = sorted(os.listdir(path))
        except OSError as e:
            refuse(rel or ".", "cannot be read (%s)" % e.strerror)
            return
        for group in case_clashes(names):
            refuse(os.path.join(rel, group[0]),
                   "differs only in case from %s: Windows sees one name" % ", ".join(group[1:]))
        for name in names:
            full = os.path.join(path, name)
            sub = os.path.join(rel, name)
            problem = name_problem(name)
            if problem:
                refuse(sub, problem)
            st = os.lstat(full)
            kind = ""
            if stat.S_ISLNK(st.st_mode):
                try:
                    st = os.stat(full)
                except OSError:
                    refuse(sub, "a symbolic link to nothing (%s)" % os.readlink(full))
                    continue
                kind = "a symbolic link to "
            if stat.S_ISDIR(st.st_mode):
                real = os.path.realpath(full)
                if real in inside:
                    refuse(sub, "%sa folder that holds it: the copy would never end" % kind)
                    continue
                walk(full, sub, inside | {real})
            elif stat.S_ISREG(st.st_mode):
                total += -(-st.st_size // SECTOR) * SECTOR
            else:
                what = ("a named pipe (FIFO)" if stat.S_ISFIFO(st.st_mode) else
                        "a socket" if stat.S_ISSOCK(st.st_mode) else
                        "a device" if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else "a special file")
                refuse(sub, "%s%s: only regular files, folders and links to them go on a disc" % (kind, what))

    walk(top, "", {os.path.realpath(top)})
    try:
        with open(setup_exe, "rb") as f:
            head = f.read(4096)
        problem = windows_program_problem(head)
    except OSError as e:
        problem = "cannot be read (%s)" % e.strerror
    if problem:
        refusals.append("%s: SETUP.EXE must be a Windows program for i386 or AMD64; %s" % (setup_exe, problem))
    return refusals, total


def main(argv):
    if len(argv) >= 4 and argv[1] == "folder":
        extra = int(argv[4]) if len(argv) > 4 else 0
        refusals, total = check_folder(argv[2], argv[3])
        for line in refusals:
            print(line)
        warning = fit_warning(total + extra)
        if warning:
            print("warning: " + warning)
        return 1 if refusals else 0
    if len(argv) == 3 and argv[1] == "fit":
        warning = fit_warning(int(argv[2]))
        if warning:
            print(warning)
        return 0
    print(__doc__.strip().splitlines()[2], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
