#!/usr/bin/env bash
# Builds targets of one build tree, one caller at a time. make try, make demo and a second
# make try may run at once on one checkout, and two CMake runs on one tree break each other
# (configure_file and the generated build files are written in place). The tree is configured
# from its preset only when it has not been yet; after that cmake --build configures it again
# by itself when a CMakeLists.txt has changed, under the same lock.
#
#   tools/build_tree.sh PRESET TARGET...   builds TARGETs in build/PRESET; quiet unless it fails
#   tools/build_tree.sh --help
#
# The lock is build/PRESET.lock (flock); a caller that finds it taken says so and waits.
set -euo pipefail
. "$(dirname "$0")/help.sh"

if [ $# -lt 2 ]; then
  echo "usage: tools/build_tree.sh PRESET TARGET...   (--help says more)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
preset=$1
shift
tree=build/$preset
mkdir -p build
exec 9>>"$tree.lock"
if ! flock -n 9; then
  echo "(waiting for another build of $tree to end)" >&2
  flock 9
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
configured() { [ -f "$tree/CMakeCache.txt" ] && { [ -f "$tree/Makefile" ] || [ -f "$tree/build.ninja" ]; }; }
if { configured || cmake --preset "$preset" >"$log" 2>&1; } &&
   cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target "$@" >>"$log" 2>&1; then
  exit 0
fi
echo "build of $* in $tree failed:" >&2
tail -n 30 "$log" >&2
exit 2
