#!/usr/bin/env bash
# testsupport/checks.sh, as the test scripts use it (under set -euo pipefail): each fail is said
# and counted, the script goes on, and finish fails the script with the count. Counted here by
# hand, not with checks.sh itself.
set -euo pipefail
checks=$(cd "$(dirname "$0")/.." && pwd)/checks.sh
bad=0

# run SCRIPT: the script after sourcing checks.sh; sets status, out and err.
run() {
  local dir
  dir=$(mktemp -d)
  status=0
  bash -c "set -euo pipefail; . '$checks'; $1" >"$dir/out" 2>"$dir/err" || status=$?
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
  rm -rf "$dir"
}

# name | script | exit status | stdout | stderr
expect() {
  run "$2"
  if [ "$status" != "$3" ] || [ "$out" != "$4" ] || [ "$err" != "$5" ]; then
    printf 'FAIL: %s: exit %s, stdout [%s], stderr [%s]; wanted exit %s, [%s], [%s]\n' \
      "$1" "$status" "$out" "$err" "$3" "$4" "$5" >&2
    bad=$((bad + 1))
  else
    echo "ok: $1"
  fi
}

expect nothing_failed 'echo checked; finish' 0 $'checked\nall passed' ''
expect one_failure 'fail "the first"; echo went on; finish' 1 'went on' $'FAIL: the first\n1 failure(s)'
expect each_failure_counted 'fail a; fail b; fail c; echo "$failures"; finish' 1 '3' \
  $'FAIL: a\nFAIL: b\nFAIL: c\n3 failure(s)'
# A row's helper tells its own failures from the earlier ones by the count, as the tables do.
expect counted_in_a_function 'row() { local before=$failures; [ "$1" = good ] || fail "$1"; [ "$failures" -gt "$before" ] || echo "ok: $1"; }
  row good; row broken; row good; finish' 1 $'ok: good\nok: good' $'FAIL: broken\n1 failure(s)'
expect failure_after_a_check_that_held '[ 1 -eq 1 ] || fail never; grep -q x <<<"y" || fail "no x"; finish' 1 '' \
  $'FAIL: no x\n1 failure(s)'

if [ "$bad" -gt 0 ]; then
  echo "$bad failed" >&2
  exit 1
fi
echo "all passed"
