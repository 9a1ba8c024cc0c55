#!/usr/bin/env bash
# The SDK archive is reproducible: tools/zip_tree.py gives the same bytes for the same tree
# whatever the files' times, permissions and creation order, with sorted entries under one
# top folder, the time of SOURCE_DATE_EPOCH and fixed permissions.
# Usage: sdk_archive_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
export SOURCE_DATE_EPOCH=1700000000   # 2023-11-14 22:13:20 UTC
zip_tree() { python3 "$source/tools/zip_tree.py" "$@"; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Two copies of one tree, made in different orders, with different times and permissions.
mkdir -p "$work/a/lib/b" "$work/a/include"
echo one >"$work/a/lib/b/z.txt"; echo two >"$work/a/include/a.h"; echo three >"$work/a/README.txt"
mkdir -p "$work/b/include" "$work/b/lib/b"
echo three >"$work/b/README.txt"; echo two >"$work/b/include/a.h"; echo one >"$work/b/lib/b/z.txt"
touch -d '2001-02-03 04:05:06' "$work/b/README.txt" "$work/b/lib"
chmod 0600 "$work/b/include/a.h"; chmod 0700 "$work/b/lib/b"
zip_tree "$work/a" top "$work/a.zip"
sleep 1
zip_tree "$work/b" top "$work/b.zip"
cmp -s "$work/a.zip" "$work/b.zip" || fail "the same tree gave different archives"

python3 - "$work/a.zip" <<'PY' || failures=$((failures + 1))
import sys, zipfile
infos = zipfile.ZipFile(sys.argv[1]).infolist()
names = [i.filename for i in infos]
want = ["top/", "top/README.txt", "top/include/", "top/include/a.h", "top/lib/", "top/lib/b/",
        "top/lib/b/z.txt"]
problems = []
if names != want:
    problems.append(f"entries {names}")
for i in infos:
    if i.date_time != (2023, 11, 14, 22, 13, 20):
        problems.append(f"{i.filename} dated {i.date_time}")
    mode = i.external_attr >> 16
    if mode != (0o40755 if i.filename.endswith("/") else 0o100644):
        problems.append(f"{i.filename} mode {oct(mode)}")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

# A time before the zip format's epoch is raised to its first day.
SOURCE_DATE_EPOCH=0 zip_tree "$work/a" top "$work/early.zip"
python3 -c 'import sys, zipfile; sys.exit(any(i.date_time != (1980, 1, 1, 0, 0, 0) for i in zipfile.ZipFile(sys.argv[1]).infolist()))' \
  "$work/early.zip" || fail "SOURCE_DATE_EPOCH=0 did not give 1980-01-01"
[ "$failures" -eq 0 ]
