#!/usr/bin/env bash
# tests/bundle/check.sh BUILD_TREE WORK: the test bundle as a maker runs it. Packs the bundle of
# BUILD_TREE, unpacks it into a folder whose name holds a space and a non-ASCII letter in a
# fresh prefix of its own (WORK/prefix, only the null display driver set) and runs its
# run-tests.cmd under Wine's own cmd with a bare environment: no bench, no test variables.
# Passes when the runner ends with 0, its closing count shows no failure and every program
# left its XML.
#
# Linux's address randomization stays off (fixed_layout.sh) as for every script that runs
# Wine: that is a matter of the host's loader, not of the tests, which see nothing of it.
. "$(dirname "$0")/../wine/fixed_layout.sh"
set -euo pipefail
. "$(dirname "$0")/../../testsupport/checks.sh"
tree=$(cd "${1:?usage: check.sh BUILD_TREE WORK}" && pwd)
work=${2:?usage: check.sh BUILD_TREE WORK}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

rm -rf "$work"
mkdir -p "$work/dist"
zip=$(bash "$source_dir/tools/make-test-bundle.sh" "$work/dist" "$tree")
top=$(basename "$zip" .zip)

export WINEPREFIX=$work/prefix
# Wine's own set-up of a new prefix asks for nothing (no Mono or Gecko download).
WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all bash -c \
  ". '$source_dir/tests/wine/prefix.sh' && tarnwick_new_prefix null"
# The session that made the prefix started its desktop before the null driver was set; the
# run gets a session of its own, whose desktop takes the driver from the registry.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

odd='Tarnwick Prüfung'
mkdir -p "$WINEPREFIX/drive_c/$odd"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$WINEPREFIX/drive_c/$odd"

# The bare environment: what any session has, nothing of the bench.
set +e
env -i HOME="$HOME" USER="${USER:-tester}" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
  wine cmd /c "C:\\$odd\\$top\\run-tests.cmd" </dev/null >"$work/run.log" 2>&1
status=$?
set -e
env -i HOME="$HOME" PATH=/usr/bin:/bin WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
tr -d '\r' <"$work/run.log"

results="$WINEPREFIX/drive_c/$odd/$top/results"
[ "$status" -eq 0 ] || fail "run-tests.cmd ended with $status"
summary=$(tr -d '\r' <"$work/run.log" | grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' || true)
[ -n "$summary" ] || fail "no closing count"
case $summary in *" 0 failed,"*) ;; *) fail "closing count: $summary" ;; esac
while read -r name; do
  name=${name%$'\r'}
  [ -s "$results/${name%.exe}.xml" ] || fail "no results of $name"
done <"$WINEPREFIX/drive_c/$odd/$top/tests.txt"
finish
