#!/usr/bin/env bash
# Runs the shared-memory benchmark of a build tree under its Wine prefix and prints its figures.
#   bench/run-shared-memory-bench.sh <build-dir> [1 MiB calls per round] [rounds] [64-byte calls per round]
set -eu
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target shared_memory_bench >/dev/null
# A session left running in this prefix would refuse a second start: begin from a clean one.
bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"
bash "$here/tests/wine/bench.sh" start "$build/wineprefix"
trap 'bash "$here/tests/wine/bench.sh" stop "$build/wineprefix"' EXIT
"$build/wine-exec.sh" "$build/bench/shared_memory_bench.exe" "$@" </dev/null
