#!/usr/bin/env python3
"""Prints a Windows program's file version, as its version block states it: "1.3.0.18".

Reads every VS_FIXEDFILEINFO in the file (one per language of the version block); they must
agree. Exit status 1 when there is none or they differ. Usage: pe_version.py PROGRAM.exe
"""
import struct
import sys

SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def file_versions(data):
    versions = set()
    at = data.find(SIGNATURE)
    while at >= 0:
        # dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS
        if at + 16 <= len(data):
            _, struc_version, ms, ls = struct.unpack_from("<4I", data, at)
            if struc_version == 0x00010000:
                versions.add((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
        at = data.find(SIGNATURE, at + 4)
    return versions


def main():
    if len(sys.argv) != 2:
        print("usage: pe_version.py PROGRAM.exe", file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        versions = file_versions(f.read())
    if len(versions) != 1:
        print("%s: %s" % (sys.argv[1], "no version block" if not versions else "version blocks disagree"),
              file=sys.stderr)
        return 1
    print(".".join(str(n) for n in versions.pop()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
