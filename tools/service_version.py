#!/usr/bin/env python3
"""The Tarnwick Service version this release installs and requires, read from where the C++ code
defines it (kRequiredVersion in service_client/protocol.h), so the tools hold no copy of it.

  service_version.py            prints the word and what people read: "0x00011E00 1.30"
"""
import os
import re
import sys

PROTOCOL_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service_client", "protocol.h")


def required_version(header=PROTOCOL_HEADER):
    """The version word the launcher takes as installed and current: 0x00011E00."""
    with open(header, encoding="utf-8") as f:
        found = re.search(r"\bkRequiredVersion\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", f.read())
    if not found:
        raise ValueError("%s defines no kRequiredVersion" % header)
    return int(found.group(1), 0)


def version_text(word):
    """A version word as the launcher shows it, major and minor: "1.30"."""
    return "%d.%d" % (word >> 16 & 0xFF, word >> 8 & 0xFF)


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 1:
        print("usage: service_version.py (--help says more)", file=sys.stderr)
        return 2
    word = required_version()
    print("0x%08X %s" % (word, version_text(word)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
