#!/usr/bin/env bash
# tools/make-test-bundle.sh OUTDIR [BUILD_TREE...]
# Packs the test bundle of each build tree (its test-bundle/ folder, tests/bundle.cmake) as
# OUTDIR/tarnwick-tests-<version>-<arch>.zip: one folder with run-tests.cmd and README.txt at
# its top and the test programs with their helpers in bin\, for a Windows machine. Without
# trees it configures and builds the i686-release and x86_64-release trees first (make
# test-bundle). Reproducible: times from SOURCE_DATE_EPOCH (default: the last commit's; for a
# tree given, the time its programs carry), sorted entries, fixed permissions; a bundle in which
# a path of the build machine or another time shows is refused.
set -euo pipefail
out=${1:?usage: tools/make-test-bundle.sh OUTDIR [BUILD_TREE...]}
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$(dirname "$0")/.."
source_dir=$PWD
given_epoch=${SOURCE_DATE_EPOCH:-}
[[ -z $given_epoch || $given_epoch =~ ^[0-9]+$ ]] || { echo "SOURCE_DATE_EPOCH must be seconds since 1970" >&2; exit 2; }

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
# The time in a program's PE header.
pe_time() {
  python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(4096)
print(struct.unpack_from("<I", d, struct.unpack_from("<I", d, 0x3C)[0] + 8)[0])' "$1"
}

trees=("$@")
if [ ${#trees[@]} -eq 0 ]; then
  export SOURCE_DATE_EPOCH=${given_epoch:-$(git log -1 --format=%ct)}
  for preset in i686-release x86_64-release; do
    tree=$source_dir/build/$preset
    cmake --preset "$preset" -DTARNWICK_WERROR="${WERROR:-OFF}" >/dev/null
    # The time stamp the build's executables carry must be this bundle's.
    if [ "$(cache_value "$tree" TARNWICK_SOURCE_DATE_EPOCH)" != "$SOURCE_DATE_EPOCH" ]; then
      echo "make-test-bundle: $tree builds with another SOURCE_DATE_EPOCH; configure it with -DSOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH or unset it" >&2
      exit 2
    fi
    cmake --build "$tree" -j "${JOBS:-4}" --target test_bundle_files >/dev/null
    # A new time alone does not relink what was linked before: then once from scratch.
    if [ "$(pe_time "$tree/test-bundle/bin/$(head -1 "$tree/test-bundle/files.txt")")" != "$SOURCE_DATE_EPOCH" ]; then
      cmake --build "$tree" -j "${JOBS:-4}" --clean-first --target test_bundle_files >/dev/null
    fi
    trees+=("$tree")
  done
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-test-bundle.XXXXXX")
trap 'rm -rf "$stage"' EXIT
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$@"; }
made=()
for tree in "${trees[@]}"; do
  tree=$(cd "$tree" && pwd)
  bundle=$tree/test-bundle
  [ -f "$bundle/files.txt" ] || { echo "make-test-bundle: $tree has no test bundle (tests off?)" >&2; exit 2; }
  export SOURCE_DATE_EPOCH=${given_epoch:-$(pe_time "$bundle/bin/$(head -1 "$bundle/files.txt")")}
  top=$(cat "$bundle/name.txt")
  version=${top#tarnwick-tests-}
  arch=${version##*-}
  version=${version%-*}
  root=$stage/$top
  mkdir -p "$root/bin"
  while read -r name; do
    cp "$bundle/bin/$name" "$root/bin/$name"
  done <"$bundle/files.txt"
  crlf "$bundle/tests.txt" >"$root/tests.txt"
  crlf "$source_dir/tests/bundle/run-tests.cmd" >"$root/run-tests.cmd"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@TOP@/$top/g" \
    "$source_dir/tests/bundle/README.txt" | crlf >"$root/README.txt"
  # No folder of this machine inside: neither the build tree nor the sources nor googletest's.
  for path in "$tree" "$source_dir" /usr/src/; do
    if grep -rlaF "$path" "$root" >"$stage/leaks"; then
      echo "make-test-bundle: $path shows in $(tr '\n' ' ' <"$stage/leaks")" >&2
      exit 1
    fi
  done
  # Every program carries the bundle's time in its PE header.
  python3 - "$root/bin" "$SOURCE_DATE_EPOCH" <<'PY' || exit 1
import os, struct, sys
folder, epoch = sys.argv[1], int(sys.argv[2])
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name), "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    stamp = struct.unpack_from("<I", data, pe + 8)[0]
    if stamp != epoch:
        sys.exit(f"make-test-bundle: {name} carries the time {stamp}, not SOURCE_DATE_EPOCH {epoch}; rebuild its tree")
PY
  python3 "$source_dir/tools/zip_tree.py" "$root" "$top" "$stage/$top.zip"
  made+=("$top.zip")
done
for zip in "${made[@]}"; do
  mv -f "$stage/$zip" "$out/$zip"
  echo "$out/$zip"
done
