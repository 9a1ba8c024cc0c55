#!/usr/bin/env bash
# Runs one benchmark program of a build tree under the tree's Wine prefix and prints its figures.
#   bench/run-bench.sh <build-dir> pipe_bench          [calls per round] [rounds] [load calls per thread]
#   bench/run-bench.sh <build-dir> shared_memory_bench [1 MiB calls per round] [rounds] [64-byte calls per round]
#   bench/run-bench.sh <build-dir> check_bench         [rounds] [another tarnwick-check.exe]
set -eu
. "$(dirname "$0")/../tools/help.sh"
build=$(cd "$1" && pwd)
target=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target "$target" >/dev/null
# A fresh session, so that nothing left from earlier runs shares the machine with the figures.
bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"
bash "$here/tests/wine/bench.sh" start "$build/wineprefix"
trap 'bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"' EXIT
"$build/wine-exec.sh" "$build/bench/$target.exe" "$@" </dev/null
