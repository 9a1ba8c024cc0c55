#!/usr/bin/env python3
"""Checks a maker's installer folder and copies it to what becomes Tarnwick\\ on the setup medium.

  medium_check.py stage INSTALLER_DIR DEST [EXTRA_BYTES]
      Checks INSTALLER_DIR, copies it to DEST and checks the copy: the copy is what goes on the
      disc. Prints one line per problem, tagged: "refuse: <path>: <reason>" (exit status 1),
      "copy: <path>: <reason>" (the copy failed or the folder changed meanwhile; exit status 3);
      "warning: ..." when the medium (the files plus EXTRA_BYTES for the rest of the medium) will
      not fit a CD or a single-layer DVD; on success "staged <files> <bytes>".
  medium_check.py copy SOURCE DEST
      Copies a folder (links followed), naming each file it cannot copy (exit status 1).
  medium_check.py verify IMAGE FOLDER
      Compares the image's Joliet tree with FOLDER, the medium's root: the same paths, exactly,
      and the same sizes. One line per difference, exit status 1 when there is any.
  medium_check.py fit BYTES
      Prints the warning for an image of BYTES bytes, if any.

Windows reads the medium through Joliet and its own file system rules, so every name must
reach one file there under its own name: no two names of a folder that Windows takes for one,
none of the characters Windows forbids or Joliet replaces, no reserved device name, no name or
path Joliet would cut or leave out. SETUP.EXE must be a program Windows can start on i386 or
AMD64 (tools/pe_reader.py). Only regular files, folders and symbolic links to them can
go on a disc. Paths are printed with control characters escaped.
"""
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_tree  # noqa: E402
import pe_reader  # noqa: E402

# Characters no Windows file name holds, besides the controls 0x00-0x1F.
FORBIDDEN = '<>:"/\\|?*'
# Joliet's own forbidden characters beyond those: xorriso writes "_" for them.
JOLIET_FORBIDDEN = ";"
# Device names Windows opens instead of a file, whatever the extension: "con.txt" is CON. Windows
# takes the superscripts \u00B9 \u00B2 \u00B3 for digits in COM and LPT names, and opens the
# console's buffers as CONIN$ and CONOUT$.
PORT_DIGITS = "123456789\u00B9\u00B2\u00B3"
RESERVED = ({"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} |
            {"COM" + d for d in PORT_DIGITS} | {"LPT" + d for d in PORT_DIGITS})
# xorriso's -compliance joliet_long_names allows 103 UCS-2 characters and cuts longer names.
JOLIET_MAX_NAME = 103
# Joliet paths: xorriso leaves out of the Joliet tree every file or folder whose path, counted
# as 2 bytes per UCS-2 character, 1 per separator and 1 more, exceeds 240 bytes (measured).
JOLIET_MAX_PATH_BYTES = 240
# The medium's folder for the installer, the first part of every path checked.
MEDIUM_FOLDER = "Tarnwick"

CD_BYTES = 700 * 1024 * 1024           # an 80-minute CD-R
DVD_BYTES = 2295104 * 2048             # a single-layer DVD+R, the smaller of the two kinds: 4.7 GB
SECTOR = 2048


def shown(text):
    """A path for printing: control characters, and bytes that are not UTF-8, as escapes."""
    out = []
    for c in text:
        o = ord(c)
        if 0xDC80 <= o <= 0xDCFF:   # a byte that was not UTF-8
            out.append("\\x%02X" % (o - 0xDC00))
        elif o < 0x20 or 0x7F <= o < 0xA0 or o in (0x2028, 0x2029):
            out.append("\\x%02X" % o if o < 0x100 else "\\u%04X" % o)
        else:
            out.append(c)
    return "".join(out)


def utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def name_problems(name):
    """Every reason why Windows cannot read this name from the medium as it is; [] when it can."""
    if any("\udc80" <= c <= "\udcff" for c in name):
        return ["the name is not UTF-8, so its characters are unknown"]
    problems = []
    bad = sorted({c for c in name if c in FORBIDDEN or ord(c) < 0x20})
    if bad:
        text = " ".join(c if ord(c) >= 0x20 else "0x%02X" % ord(c) for c in bad)
        problems.append("Windows forbids the character%s %s in names" % ("s" if len(bad) > 1 else "", text))
    joliet_bad = sorted({c for c in name if c in JOLIET_FORBIDDEN})
    if joliet_bad:
        problems.append("Joliet cannot hold the character %s: the disc would show _ in its place" % " ".join(joliet_bad))
    beyond = sorted({c for c in name if ord(c) > 0xFFFF})
    if beyond:
        problems.append("Joliet holds only UCS-2: %s (%s) would become _" %
                        (" ".join(beyond), " ".join("U+%X" % ord(c) for c in beyond)))
    if name.endswith((".", " ")):
        problems.append("Windows drops a dot or space at the end of a name")
    device = name.split(".", 1)[0].rstrip(" ").upper()
    if device in RESERVED:
        problems.append("%s is a reserved device name on Windows (with any extension)" % device)
    units = utf16_units(name)
    if units > JOLIET_MAX_NAME:
        problems.append("%d UTF-16 characters, longer than %d: Joliet would cut the name" % (units, JOLIET_MAX_NAME))
    return problems


def joliet_path_bytes(parts):
    """What xorriso counts of a path on the medium (its parts, from the root) against Joliet's 240."""
    return sum(2 * utf16_units(p) for p in parts) + len(parts) + 1


def path_problem(parts):
    """Why Joliet would leave this path of the medium out; None when it holds it."""
    used = joliet_path_bytes(parts)
    if used <= JOLIET_MAX_PATH_BYTES:
        return None
    shorter = -(-(used - JOLIET_MAX_PATH_BYTES) // 2)
    return ("the path \\%s is %d characters: Joliet, which Windows reads, holds paths of at most %d bytes "
            "(2 a character, 1 a separator) and would leave it out; it takes %d bytes: shorten it by %d character%s"
            % ("\\".join(parts), sum(utf16_units(p) for p in parts) + len(parts), JOLIET_MAX_PATH_BYTES,
               used, shorter, "" if shorter == 1 else "s"))


def windows_upper(name):
    """A name as Windows compares it: each UTF-16 unit upper-cased on its own, no full case
    folding (Windows keeps Straße and STRASSE apart, and ß has no one-character capital)."""
    out = []
    for c in name:
        u = c.upper()
        out.append(u if len(u) == 1 else c)
    return "".join(out)


def case_clashes(names):
    """Groups of names of one folder that Windows takes for the same name."""
    seen = {}
    for n in names:
        seen.setdefault(windows_upper(n), []).append(n)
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


def survey(top, shown_top):
    """Refusals (lines) of a folder, what it holds ({relative path: size, None for a folder})
    and the bytes its files take on the medium. shown_top names the folder in the lines."""
    refusals = []
    holds = {}
    total = 0

    def refuse(rel, reason):
        refusals.append("%s/%s: %s" % (shown(shown_top), shown(rel), reason))

    def walk(path, rel, inside, left_out):
        nonlocal total
        try:
            names = sorted(os.listdir(path))
        except OSError as e:
            refuse(rel or ".", "cannot be read (%s)" % e.strerror)
            return
        for group in case_clashes(names):
            refuse(os.path.join(rel, group[0]),
                   "differs only in case from %s: Windows sees one name" % ", ".join(shown(g) for g in group[1:]))
        for name in names:
            full = os.path.join(path, name)
            sub = os.path.join(rel, name)
            for problem in name_problems(name):
                refuse(sub, problem)
            # A folder left out takes its contents with it: said once, for the folder.
            problem = None if left_out else path_problem([MEDIUM_FOLDER] + sub.split("/"))
            if problem:
                refuse(sub, problem)
            try:
                st = os.lstat(full)
            except OSError as e:
                refuse(sub, "cannot be read (%s)" % e.strerror)
                continue
            kind = ""
            if stat.S_ISLNK(st.st_mode):
                try:
                    st = os.stat(full)
                except OSError:
                    refuse(sub, "a symbolic link to nothing (%s)" % shown(os.readlink(full)))
                    continue
                kind = "a symbolic link to "
            if stat.S_ISDIR(st.st_mode):
                real = os.path.realpath(full)
                if real in inside:
                    refuse(sub, "%sa folder that holds it: the copy would never end" % kind)
                    continue
                holds[sub] = None
                if problem:
                    refusals[-1] = refusals[-1].replace("would leave it out", "would leave it out with everything in it")
                walk(full, sub, inside | {real}, left_out or problem is not None)
            elif stat.S_ISREG(st.st_mode):
                holds[sub] = st.st_size
                total += -(-st.st_size // SECTOR) * SECTOR
            else:
                what = ("a named pipe (FIFO)" if stat.S_ISFIFO(st.st_mode) else
                        "a socket" if stat.S_ISSOCK(st.st_mode) else
                        "a device" if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else "a special file")
                refuse(sub, "%s%s: only regular files, folders and links to them go on a disc" % (kind, what))

    walk(top, "", {os.path.realpath(top)}, False)
    return refusals, holds, total


def setup_problem(path, shown_path):
    problem = pe_reader.file_problem(path)
    if problem:
        return "%s: SETUP.EXE must be a Windows program for i386 or AMD64; %s" % (shown(shown_path), problem)
    return None


def find_setup(folder):
    """The installer's name in the folder: Windows finds it whatever its case."""
    try:
        for name in sorted(os.listdir(folder)):
            if windows_upper(name) == "SETUP.EXE" and os.path.isfile(os.path.join(folder, name)):
                return name
    except OSError:
        pass
    return None


def copy_tree(source, dest, shown_source):
    """Copies a folder, following links; one line for each file or folder it cannot copy."""
    errors = []

    def walk(src, dst, rel):
        try:
            names = sorted(os.listdir(src))
        except OSError as e:
            errors.append("%s/%s: cannot be read (%s)" % (shown(shown_source), shown(rel or "."), e.strerror))
            return
        for name in names:
            s, d, sub = os.path.join(src, name), os.path.join(dst, name), os.path.join(rel, name)
            try:
                if os.path.isdir(s):
                    os.mkdir(d)
                    walk(s, d, sub)
                else:
                    with open(s, "rb") as fin, open(d, "xb") as fout:
                        shutil.copyfileobj(fin, fout, 1 << 20)
            except OSError as e:
                errors.append("%s/%s: cannot be copied (%s)" % (shown(shown_source), shown(sub), e.strerror))

    os.makedirs(dest, exist_ok=True)
    walk(source, dest, "")
    return errors


def stage(source, dest, extra):
    """The checks, the copy and the checks of the copy; returns the exit status."""
    shown_source = source.rstrip("/") or "/"
    refusals, holds, total = survey(source, shown_source)
    setup = find_setup(source)
    problem = setup_problem(os.path.join(source, setup), os.path.join(shown_source, setup)) if setup else None
    if problem:
        refusals.append(problem)
    for line in refusals:
        print("refuse: " + line)
    warning = fit_warning(total + extra)
    if warning:
        print("warning: " + warning)
    if refusals:
        return 1
    if os.path.exists(dest):
        shutil.rmtree(dest)
    errors = copy_tree(source, dest, shown_source)
    if not errors:
        # The disc is the copy: it is checked again, and must hold what the folder held.
        again, copied, _ = survey(dest, shown_source)
        errors = again
        for rel in sorted(set(holds) | set(copied)):
            where = "%s/%s" % (shown(shown_source), shown(rel))
            if rel not in copied:
                errors.append("%s: went away while the folder was copied" % where)
            elif rel not in holds:
                errors.append("%s: appeared while the folder was copied" % where)
            elif holds[rel] != copied[rel]:
                errors.append("%s: changed while the folder was copied (%d bytes, then %d)" % (where, holds[rel], copied[rel]))
        setup = find_setup(dest)
        problem = setup_problem(os.path.join(dest, setup), os.path.join(shown_source, setup)) if setup else \
            "%s: SETUP.EXE went away while the folder was copied" % shown(shown_source)
        if problem:
            errors.append(problem)
    for line in errors:
        print("copy: " + line)
    if errors:
        return 3
    files = sum(1 for v in holds.values() if v is not None)
    print("staged %d %d" % (files, sum(v for v in holds.values() if v is not None)))
    return 0


def verify(image_path, folder):
    """Lines for every difference between the image's Joliet tree and the folder."""
    try:
        image = iso_tree.open_image(image_path)
    except (iso_tree.NotAnImage, OSError) as e:
        return ["%s: %s" % (image_path, e)]
    entries = iso_tree.read_tree(image, "joliet")
    if entries is None:
        return ["%s has no Joliet tree: Windows would read only the plain ISO 9660 names" % image_path]
    on_disc = {e.path: (None if e.is_dir else e.size) for e in entries}
    _, holds, _ = survey(folder, folder)
    lines = []
    for rel in sorted(set(holds) | set(on_disc)):
        if rel not in on_disc:
            lines.append("\\%s is not in the Joliet tree" % shown(rel.replace("/", "\\")))
        elif rel not in holds:
            lines.append("\\%s is in the Joliet tree, but not on the medium" % shown(rel.replace("/", "\\")))
        elif holds[rel] != on_disc[rel]:
            lines.append("\\%s has %s bytes in the Joliet tree, %s on the medium" %
                         (shown(rel.replace("/", "\\")), on_disc[rel], holds[rel]))
    return lines


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "stage":
        return stage(argv[2], argv[3], int(argv[4]) if len(argv) > 4 else 0)
    if len(argv) == 4 and argv[1] == "copy":
        errors = copy_tree(argv[2], argv[3], argv[2].rstrip("/") or "/")
        for line in errors:
            print(line)
        return 1 if errors else 0
    if len(argv) == 4 and argv[1] == "verify":
        lines = verify(argv[2], argv[3])
        for line in lines:
            print(line)
        return 1 if lines else 0
    if len(argv) == 3 and argv[1] == "fit":
        warning = fit_warning(int(argv[2]))
        if warning:
            print(warning)
        return 0
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    print("usage: medium_check.py stage|copy|verify|fit ... (--help says more)", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
