#!/usr/bin/env bash
# Runs the pipe benchmark of a build tree under its Wine prefix and prints its figures.
#   bench/run-pipe-bench.sh <build-dir> [calls per round] [rounds] [load calls per thread]
set -eu
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target pipe_bench >/dev/null
# A session left running in this prefix would refuse a second start: begin from a clean one.
bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"
bash "$here/tests/wine/bench.sh" start "$build/wineprefix"
trap 'bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"' EXIT
"$build/wine-exec.sh" "$build/bench/pipe_bench.exe" "$@" </dev/null
