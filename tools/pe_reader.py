#!/usr/bin/env python3
"""The project's one reader of Windows programs (PE files), on Debian's python3-pefile: whether
Windows can start a file as a program, its file version and its string tables (for make try).

  pe_reader.py check FILE       why Windows cannot start FILE as a program for i386 or AMD64
                                (exit status 1), or nothing (exit status 0)
  pe_reader.py version FILE     its file version, as every language of its version block states
                                it: "1.3.0.18" (exit status 1 when it has none, or they differ)
"""
import mmap
import sys

try:
    import pefile
except ImportError:
    # python3-pefile installs into Debian's own module folder; a python3 that comes first on PATH
    # from elsewhere (pyenv, a virtual environment) does not look there.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import pefile
    except ImportError:
        sys.exit("python3-pefile is missing (make setup installs it)")

GUI = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]
CONSOLE = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
I386 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
AMD64 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
RT_STRING = pefile.RESOURCE_TYPE["RT_STRING"]
RESOURCE_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]


def _plain(names, value, prefix):
    """pefile's name of a constant without its prefix: "ARM64", "EFI_APPLICATION"."""
    name = names.get(value)
    return name[len(prefix):] if isinstance(name, str) and name.startswith(prefix) else None


def _parse(data, fast_load=True):
    """pefile's reading of the headers, or the reason the file is no PE file at all."""
    if len(data) < 0x40 or bytes(data[:2]) != b"MZ":
        return None, "it is not a Windows program (no MZ header)"
    try:
        return pefile.PE(data=data, fast_load=fast_load), None
    except pefile.PEFormatError as e:
        return None, "it is not a Windows program (an MZ header without a readable PE header: %s)" % e.value


def program_problem(data):
    """Why a file of these bytes (the whole file) is not a program Windows can start on i386 or
    AMD64; None when it is."""
    pe, problem = _parse(data)
    if problem:
        return problem
    machine = pe.FILE_HEADER.Machine
    if machine not in (I386, AMD64):
        name = _plain(pefile.MACHINE_TYPE, machine, "IMAGE_FILE_MACHINE_")
        return "it is a Windows program for machine 0x%04X%s, not for i386 or AMD64" % (
            machine, " (%s)" % name if name else "")
    characteristics = pe.FILE_HEADER.Characteristics
    if characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        return "it is a DLL, not a program: Windows cannot start it"
    if not characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_EXECUTABLE_IMAGE"]:
        return "its header does not mark it as an executable image: Windows cannot start it"
    if not hasattr(pe, "OPTIONAL_HEADER") or pe.OPTIONAL_HEADER is None:
        return "it has no optional header: Windows cannot start it"
    subsystem = pe.OPTIONAL_HEADER.Subsystem
    if subsystem not in (GUI, CONSOLE):
        name = _plain(pefile.SUBSYSTEM_TYPE, subsystem, "IMAGE_SUBSYSTEM_")
        return ("its subsystem is %d%s, not Windows GUI (2) or console (3): Windows cannot start it"
                % (subsystem, " (%s)" % name.replace("_", " ") if name else ""))
    # The loader maps the headers and every section's raw data from the file: a file that ends
    # before them is cut short, and Windows refuses it as an invalid image.
    needed = max([pe.OPTIONAL_HEADER.SizeOfHeaders] +
                 [s.PointerToRawData + s.SizeOfRawData for s in pe.sections if s.SizeOfRawData])
    if len(data) < needed:
        return ("it is cut short: %d bytes, but its headers and the raw data of its sections end at %d: "
                "Windows cannot start it" % (len(data), needed))
    return None


def file_problem(path):
    """program_problem of the file at path, or why it cannot be read."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, 2)
            if size == 0:
                return program_problem(b"")
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                return program_problem(data)
    except OSError as e:
        return "cannot be read (%s)" % e.strerror


def file_versions(data):
    """Every file version of the version block, one per language: {(1, 3, 0, 18)}."""
    pe, problem = _parse(data, fast_load=False)
    if problem:
        return set()
    return {(v.FileVersionMS >> 16, v.FileVersionMS & 0xFFFF, v.FileVersionLS >> 16, v.FileVersionLS & 0xFFFF)
            for v in getattr(pe, "VS_FIXEDFILEINFO", [])}


def string_tables(data):
    """{id: [text, ...]} of every string table, a text for each language that has one (LoadString
    finds no empty text, so none is there)."""
    pe, problem = _parse(data)
    if problem:
        return {}
    pe.parse_data_directories(directories=[RESOURCE_DIRECTORY])
    strings = {}
    for kind in getattr(getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None), "entries", []):
        if kind.id != RT_STRING or not hasattr(kind, "directory"):
            continue
        for block in kind.directory.entries:
            if block.id is None or not hasattr(block, "directory"):
                continue
            for leaf in block.directory.entries:
                if not hasattr(leaf, "data"):
                    continue
                # A block holds sixteen strings, each a length in UTF-16 units and its units.
                raw = pe.get_data(leaf.data.struct.OffsetToData, leaf.data.struct.Size)
                at = 0
                for n in range(16):
                    if at + 2 > len(raw):
                        break
                    units = int.from_bytes(raw[at:at + 2], "little")
                    text = raw[at + 2:at + 2 + 2 * units].decode("utf-16-le", "replace")
                    at += 2 + 2 * units
                    if text:
                        strings.setdefault((block.id - 1) * 16 + n, []).append(text)
    return strings


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 3 or argv[1] not in ("check", "version"):
        print("usage: pe_reader.py check|version FILE (--help says more)", file=sys.stderr)
        return 2
    command, path = argv[1], argv[2]
    if command == "check":
        problem = file_problem(path)
        if problem:
            print("%s: %s" % (path, problem))
        return 1 if problem else 0
    try:
        data = _read(path)
    except OSError as e:
        print("%s: cannot be read (%s)" % (path, e.strerror), file=sys.stderr)
        return 1
    versions = file_versions(data)
    if len(versions) != 1:
        print("%s: %s" % (path, "no version block" if not versions else "version blocks disagree"), file=sys.stderr)
        return 1
    print(".".join(str(n) for n in versions.pop()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
