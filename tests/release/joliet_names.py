#!/usr/bin/env python3
"""Prints every path of an ISO 9660 image's Joliet tree, one a line, in UTF-8, folders with a
trailing "/": the names Windows reads from the disc. Read from the directory records themselves,
so nothing of Rock Ridge or of a tool's own name mapping comes in.

  joliet_names.py IMAGE.iso        exit status 1 when the image has no Joliet volume descriptor
"""
import struct
import sys

SECTOR = 2048
# The escape sequences of a Supplementary Volume Descriptor that make it Joliet: UCS-2 levels 1-3.
JOLIET_ESCAPES = (b"%/@", b"%/C", b"%/E")


def joliet_root(image):
    for sector in range(16, 64):
        d = image[sector * SECTOR:(sector + 1) * SECTOR]
        if len(d) < SECTOR or d[1:6] != b"CD001":
            break
        if d[0] == 255:   # the set terminator
            break
        if d[0] == 2 and d[88:91] in JOLIET_ESCAPES:
            return d[156:156 + 34]   # the root's directory record
    return None


def records(image, extent, size):
    at, end = extent * SECTOR, extent * SECTOR + size
    while at < end:
        length = image[at]
        if length == 0:   # records do not cross sectors: go on at the next one
            at = (at // SECTOR + 1) * SECTOR
            continue
        yield image[at:at + length]
        at += length


def walk(image, record, prefix, out):
    extent = struct.unpack_from("<I", record, 2)[0]
    size = struct.unpack_from("<I", record, 10)[0]
    for r in records(image, extent, size):
        name_length = r[32]
        raw = r[33:33 + name_length]
        if raw in (b"\0", b"\1"):   # this folder and its parent
            continue
        name = raw.decode("utf-16-be")
        if name.endswith(";1"):
            name = name[:-2]
        if r[25] & 2:   # a folder
            out.append(prefix + name + "/")
            walk(image, r, prefix + name + "/", out)
        else:
            out.append(prefix + name)


def main():
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    root = joliet_root(image)
    if root is None:
        print("%s: no Joliet volume descriptor" % sys.argv[1], file=sys.stderr)
        return 1
    out = []
    walk(image, root, "", out)
    sys.stdout.buffer.write("".join(p + "\n" for p in out).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
