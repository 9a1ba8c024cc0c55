# Sourced by the test scripts that report each failed check and count them (tests/try/check.sh,
# tests/release/check.sh).
#   fail WORDS...   says FAIL: WORDS on stderr and counts it; the script goes on
#   finish          exits 1 with the count when anything failed, else says "all passed"
#   failures        the count so far
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "all passed"
}
