#!/usr/bin/env python3
"""Reads the trees of an ISO 9660 image from its directory records: the Joliet tree (what
Windows reads), the plain ISO 9660 tree (what Windows reads from a disc without Joliet) and the
Rock Ridge names (what Linux tools show). Nothing of a tool's own name mapping comes in.

  iso_tree.py names IMAGE [joliet|iso9660|rockridge]
      every path of that tree (default joliet), one a line, in UTF-8, folders with a trailing
      "/"; exit status 1 when the image has no such tree
  iso_tree.py list IMAGE [TREE]
      the same with each file's size: "<size> <path>", folders "- <path>/"
  iso_tree.py extract IMAGE FOLDER
      writes the tree Windows reads (Joliet, else plain ISO 9660) into FOLDER; prints which
      tree it read and, when the image has Rock Ridge names, every path where they differ
      from what Windows sees. Exit status 1 when IMAGE is not an ISO 9660 image.
"""
import mmap
import os
import struct
import sys

SECTOR = 2048
# The escape sequences of a Supplementary Volume Descriptor that make it Joliet: UCS-2 levels 1-3.
JOLIET_ESCAPES = (b"%/@", b"%/C", b"%/E")
FLAG_DIRECTORY = 0x02
FLAG_MULTI_EXTENT = 0x80   # the file goes on in the next record of the same name


class NotAnImage(Exception):
    pass


class Entry:
    __slots__ = ("path", "is_dir", "size", "extents")

    def __init__(self, path, is_dir, size, extents):
        self.path = path            # "Tarnwick/SETUP.EXE", folders without a trailing "/"
        self.is_dir = is_dir
        self.size = size
        self.extents = extents      # [(first sector, bytes)], in order


def open_image(path):
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size < 17 * SECTOR:
            raise NotAnImage("too small for an ISO 9660 image (%d bytes)" % size)
        image = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    if image[16 * SECTOR + 1:16 * SECTOR + 6] != b"CD001":
        raise NotAnImage("no ISO 9660 volume descriptor at sector 16")
    return image


def roots(image):
    """{"iso9660": root record, "joliet": root record} of the volume descriptors present."""
    found = {}
    for sector in range(16, 64):
        d = image[sector * SECTOR:(sector + 1) * SECTOR]
        if len(d) < SECTOR or d[1:6] != b"CD001" or d[0] == 255:   # 255: the set terminator
            break
        if d[0] == 1 and "iso9660" not in found:
            found["iso9660"] = bytes(d[156:156 + 34])
        elif d[0] == 2 and d[88:91] in JOLIET_ESCAPES and "joliet" not in found:
            found["joliet"] = bytes(d[156:156 + 34])
    return found


def records(image, extent, size):
    at, end = extent * SECTOR, extent * SECTOR + size
    while at < end:
        length = image[at]
        if length == 0:   # records do not cross sectors: go on at the next one
            at = (at // SECTOR + 1) * SECTOR
            continue
        yield bytes(image[at:at + length])
        at += length


def rock_ridge_name(image, record):
    """The NM name of a primary record's System Use area, None when it has none."""
    name_length = record[32]
    at = 33 + name_length + (1 - name_length % 2)
    areas = [record[at:]]
    parts = []
    while areas:
        area = areas.pop(0)
        i = 0
        while i + 4 <= len(area):
            sig, length = area[i:i + 2], area[i + 2]
            if length < 4:
                break
            if sig == b"NM" and not area[i + 4] & 0x06:   # not "." nor ".."
                parts.append(area[i + 5:i + length])
            elif sig == b"CE":   # the area goes on elsewhere
                block, offset, size = (struct.unpack_from("<I", area, i + 4 + 8 * k)[0] for k in range(3))
                start = block * SECTOR + offset
                areas.append(bytes(image[start:start + size]))
            elif sig == b"ST":
                break
            i += length
    if not parts:
        return None
    return b"".join(parts).decode("utf-8", "surrogateescape")


def windows_iso9660_name(raw):
    """A plain ISO 9660 name as Windows shows it: without ";1" and without a trailing dot."""
    name = raw.decode("ascii", "replace")
    if ";" in name:
        name = name[:name.index(";")]
    return name[:-1] if name.endswith(".") else name


def walk(image, root, tree):
    """Every entry of a tree, parents before their contents."""
    out = []

    def visit(record, prefix, depth):
        extent = struct.unpack_from("<I", record, 2)[0]
        size = struct.unpack_from("<I", record, 10)[0]
        pending = None
        for r in records(image, extent, size):
            raw = r[33:33 + r[32]]
            if raw in (b"\0", b"\1"):   # this folder and its parent
                continue
            flags = r[25]
            if tree == "joliet":
                name = raw.decode("utf-16-be", "surrogatepass")
                if not flags & FLAG_DIRECTORY and name.endswith(";1"):
                    name = name[:-2]
            elif tree == "rockridge":
                name = rock_ridge_name(image, r)
                if name is None:
                    name = windows_iso9660_name(raw)
            else:
                name = windows_iso9660_name(raw)
            rextent = struct.unpack_from("<I", r, 2)[0]
            rsize = struct.unpack_from("<I", r, 10)[0]
            if pending is not None and pending.path == prefix + name and not flags & FLAG_DIRECTORY:
                pending.size += rsize
                pending.extents.append((rextent, rsize))
            else:
                entry = Entry(prefix + name, bool(flags & FLAG_DIRECTORY), 0 if flags & FLAG_DIRECTORY else rsize,
                              [] if flags & FLAG_DIRECTORY else [(rextent, rsize)])
                out.append(entry)
                if entry.is_dir and depth < 64:
                    visit(r, entry.path + "/", depth + 1)
            pending = out[-1] if flags & FLAG_MULTI_EXTENT else None

    visit(root, "", 0)
    return out


def read_tree(image, tree):
    """The entries of one tree ("joliet", "iso9660", "rockridge"); None when the image has none."""
    found = roots(image)
    if tree == "joliet":
        return walk(image, found["joliet"], "joliet") if "joliet" in found else None
    if "iso9660" not in found:
        return None
    entries = walk(image, found["iso9660"], tree)
    if tree == "rockridge" and not any(rock_ridge_name(image, r) for r in
                                       list(records(image, struct.unpack_from("<I", found["iso9660"], 2)[0],
                                                    struct.unpack_from("<I", found["iso9660"], 10)[0]))[2:]):
        return None
    return entries


def windows_tree(image):
    """The tree Windows reads and its name: Joliet when the image has it, else plain ISO 9660."""
    entries = read_tree(image, "joliet")
    if entries is not None:
        return "joliet", entries
    return "iso9660", read_tree(image, "iso9660") or []


def differences(windows, rockridge):
    """Lines for every file whose Rock Ridge path is not what Windows reads, matched by its data."""
    seen = {e.extents[0][0]: e.path for e in windows if not e.is_dir and e.extents and e.size}
    paths = {e.path for e in windows}
    lines = []
    for e in rockridge:
        if e.is_dir or e.path in paths:
            continue
        other = seen.get(e.extents[0][0]) if e.extents and e.size else None
        if other:
            lines.append("%s is %s" % (e.path, other))
        else:
            lines.append("%s is not there under that name" % e.path)
    return lines


CHUNK = 1 << 20
ZEROS = bytes(CHUNK)


def extract(image, entries, folder):
    """Writes the entries' files into folder, each file's extents joined in order. Files go out
    a MiB at a time, runs of zeros as holes, so a file of gigabytes takes neither the memory nor,
    mostly empty, the disk."""
    for e in entries:
        target = os.path.join(folder, *e.path.split("/"))
        if e.is_dir:
            os.makedirs(target, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            for extent, size in e.extents:
                at, end = extent * SECTOR, extent * SECTOR + size
                while at < end:
                    chunk = image[at:min(end, at + CHUNK)]
                    if chunk == ZEROS[:len(chunk)]:
                        out.seek(len(chunk), os.SEEK_CUR)
                    else:
                        out.write(chunk)
                    at += len(chunk)
            out.truncate()


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) < 3 or argv[1] not in ("names", "list", "extract"):
        print("usage: iso_tree.py names|list|extract IMAGE ... (--help says more)", file=sys.stderr)
        return 2
    try:
        image = open_image(argv[2])
    except (NotAnImage, OSError) as e:
        print("%s: %s" % (argv[2], e), file=sys.stderr)
        return 1
    if argv[1] == "extract":
        if len(argv) != 4:
            return 2
        tree, entries = windows_tree(image)
        extract(image, entries, argv[3])
        print("tree %s" % tree)
        rr = read_tree(image, "rockridge")
        if rr is not None:
            for line in differences(entries, rr):
                print("differs " + line)
        return 0
    tree = argv[3] if len(argv) > 3 else "joliet"
    entries = read_tree(image, tree)
    if entries is None:
        print("%s: no %s tree" % (argv[2], tree), file=sys.stderr)
        return 1
    lines = []
    for e in entries:
        if argv[1] == "names":
            lines.append(e.path + ("/" if e.is_dir else ""))
        else:
            lines.append("- %s/" % e.path if e.is_dir else "%d %s" % (e.size, e.path))
    sys.stdout.buffer.write("".join(p + "\n" for p in lines).encode("utf-8", "surrogateescape"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
