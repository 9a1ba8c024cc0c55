#!/usr/bin/env python3
"""zip_tree.py ROOT TOP OUT.zip: packs the folder ROOT as TOP/... into OUT.zip, reproducibly.

Entries are sorted by name; every entry carries the time of SOURCE_DATE_EPOCH (required) and
fixed permissions (folders 0755, files 0644), so the same tree always gives the same bytes.
"""
import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(argv) != 4:
        print("usage: zip_tree.py ROOT TOP OUT.zip", file=sys.stderr)
        sys.exit(2)
    root, top, out = argv[1], argv[2].strip("/"), argv[3]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    # The zip format counts from 1980; earlier times are raised to its first day.
    stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))

    names = {top + "/": None}
    for folder, subfolders, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        prefix = top + "/" if rel == "." else f"{top}/{rel.replace(os.sep, '/')}/"
        names[prefix] = None
        for f in files:
            names[prefix + f] = os.path.join(folder, f)

    with zipfile.ZipFile(out + ".part", "w") as archive:
        for name in sorted(names):
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3   # Unix, so that the permissions below are read
            source = names[name]
            if source is None:
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(source, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)
    os.replace(out + ".part", out)


if __name__ == "__main__":
    main(sys.argv)
