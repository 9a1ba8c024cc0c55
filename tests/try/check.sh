#!/usr/bin/env bash
# Tests of tools/try.sh (make try): a folder medium and an image go through the three cases and
# end with the table; a medium without its launcher or without Tarnwick\SETUP.EXE gives 1.
#   check.sh BUILD_DIR WORK
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A sample medium: the launcher at the root, the stand-in installer as Tarnwick\SETUP.EXE.
medium=$work/medium
mkdir -p "$medium/Tarnwick"
cp "$build/launcher/TarnwickSetup.exe" "$medium/"
cp "$build/testdoubles/stand_in_installer.exe" "$medium/Tarnwick/SETUP.EXE"
xorriso -no_rc -outdev "$work/medium.iso" -joliet on -rockridge on -map "$medium" / -commit >/dev/null 2>&1
mkdir -p "$work/no-launcher/Tarnwick" "$work/no-setup/Tarnwick"
cp "$medium/Tarnwick/SETUP.EXE" "$work/no-launcher/Tarnwick/"
cp "$medium/TarnwickSetup.exe" "$work/no-setup/"
echo "not the installer" >"$work/no-setup/Tarnwick/setup.msi"
xorriso -no_rc -outdev "$work/no-setup.iso" -joliet on -rockridge on -map "$work/no-setup" / -commit >/dev/null 2>&1

table=$(printf '%s\n' \
  "case            message  installer runs" \
  "not registered  -        1" \
  "1.20            103      2" \
  "1.30            102      0")

try() {   # try NAME MEDIUM: output in $out, status in $status
  status=0
  out=$(TRY_WORK_DIR="$work/try-$1" bash "$root/tools/try.sh" "$2" "$build" 2>&1) || status=$?
}

for kind in folder image; do
  case $kind in folder) m=$medium ;; image) m=$work/medium.iso ;; esac
  try "$kind" "$m"
  before=$failures
  [ "$status" -eq 0 ] || fail "$kind: exit status $status"
  grep -qF -- "$table" <<<"$out" || fail "$kind: no table as expected at the end"
  [ "$(tail -n 6 <<<"$out" | head -n 4)" = "$table" ] || fail "$kind: the table is not the end of the output"
  grep -qF "($kind), as CD-ROM drive M:" <<<"$out" || fail "$kind: does not say how the medium was read"
  # Seen from outside: each installer run with its path, command line and exit code.
  [ "$(grep -c '^  [0-9]\. M:\\Tarnwick\\SETUP.EXE$' <<<"$out")" -eq 3 ] || fail "$kind: the installer runs' paths"
  [ "$(grep -c '^     command line "M:\\Tarnwick\\SETUP.EXE"$' <<<"$out")" -eq 3 ] || fail "$kind: the installer runs' command lines"
  [ "$(grep -c '^     exit code    0$' <<<"$out")" -eq 3 ] || fail "$kind: the installer runs' exit codes"
  grep -qF '| The old version of the Tarnwick Service has been installed.' <<<"$out" || fail "$kind: message 103's text"
  [ "$(grep -c '^registration after:  Version 0x00011E00 (1.30.0)' <<<"$out")" -eq 3 ] || fail "$kind: registrations after"
  [ ! -e "$work/try-$kind/wineprefix" ] || fail "$kind: the throwaway prefix was left behind"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: $kind medium"
done

for c in "no-launcher|$work/no-launcher|has no launcher" "no-setup|$work/no-setup|has no Tarnwick\\SETUP.EXE" \
         "no-setup-image|$work/no-setup.iso|has no Tarnwick\\SETUP.EXE"; do
  IFS='|' read -r name m words <<<"$c"
  try "$name" "$m"
  before=$failures
  [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1: $out"
  grep -qF -- "$words" <<<"$out" || fail "$name: no '$words' in: $out"
  [ "$failures" -gt "$before" ] || echo "ok: $name gives 1"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
