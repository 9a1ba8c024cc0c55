#!/usr/bin/env bash
# launcher_size.sh reads the import table in the form each binutils prints, and fails when it
# reads a DLL without functions. The forms come from this objdump's own dump of the launcher,
# rewritten (a stand-in objdump): as binutils 2.40 prints it, as 2.44 prints it, and with a
# header line it does not know.
#   launcher_size_test.sh OBJDUMP LAUNCHER.exe BASELINE.exe
set -euo pipefail

objdump=$1
launcher=$2
baseline=$3
script=$(dirname "$0")/launcher_size.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A stand-in objdump: the real one's output through a sed script of the case.
stand_in() {
  local name=$1 sed_script=$2
  printf '%s\n' "$sed_script" >"$work/$name.sed"
  cat >"$work/$name" <<STANDIN
#!/usr/bin/env bash
"$objdump" "\$@" | sed -f "$work/$name.sed"
STANDIN
  chmod +x "$work/$name"
}
# binutils 2.40: "\tvma:  Hint/Ord Member-Name Bound-To", then "\td4f8\t  253  Name".
stand_in v2.40 's/^\tvma: .*Member-Name.*/\tvma:  Hint\/Ord Member-Name Bound-To/
s/^\t\([0-9a-f]\{8\}\)  <none>  [0-9a-f]\{4\}  /\t\1\t  253  /'
# binutils 2.44: "\tvma:     Ordinal  Hint  Member-Name  Bound-To", then "\t0000d4f8  <none>  00fd  Name".
stand_in v2.44 's/^\tvma: .*Member-Name.*/\tvma:     Ordinal  Hint  Member-Name  Bound-To/
s/^\t\([0-9a-f]\+\)\t *[0-9]\+  /\t\1  <none>  00fd  /'
# A header this script does not know.
stand_in unknown 's/^\tvma: .*Member-Name.*/\tvma:  Index Symbol/'

# The "imported DLLs" block: "DLL launcher-count baseline-count" per line.
counts() { sed -n '/^imported DLLs/,/^$/p' "$1" | awk 'NF == 3 { print $1, $2, $3 }'; }

status=0
fail() { echo "FAIL: $*"; status=1; }

bash "$script" --check --objdump "$objdump" "$launcher" "$baseline" >"$work/real.out" ||
  fail "the real objdump's dump: exit $?"
counts "$work/real.out" >"$work/real.counts"
[ -s "$work/real.counts" ] || fail "the real objdump's dump: no imported DLLs"
awk '$2 == 0 || $3 == 0 { exit 1 }' "$work/real.counts" || fail "the real objdump's dump: a DLL without functions"

for form in v2.40 v2.44; do
  rc=0
  bash "$script" --check --objdump "$work/$form" "$launcher" "$baseline" >"$work/$form.out" || rc=$?
  [ "$rc" -eq 0 ] || { fail "$form: exit $rc"; cat "$work/$form.out"; }
  counts "$work/$form.out" >"$work/$form.counts"
  cmp -s "$work/real.counts" "$work/$form.counts" ||
    { fail "$form: other function counts than the real dump"; diff "$work/real.counts" "$work/$form.counts" || true; }
  grep -q 'GetModuleHandle\|ExitProcess\|MessageBox' "$work/$form.out" || fail "$form: no function names listed"
done

rc=0
bash "$script" --check --objdump "$work/unknown" "$launcher" "$baseline" >"$work/unknown.out" || rc=$?
[ "$rc" -eq 1 ] || fail "unknown header: exit $rc, not 1"
grep -q '^FAIL: no functions read from' "$work/unknown.out" || fail "unknown header: no FAIL line"

if [ "$status" -eq 0 ]; then echo "ok: 2.40 and 2.44 forms read alike, an unknown form fails"; fi
exit "$status"
