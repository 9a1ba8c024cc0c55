#!/usr/bin/env bash
# Size and imports of the launcher, side by side with a minimal Win32 program built the same way.
#   launcher_size.sh [--check] [--objdump PROGRAM] LAUNCHER.exe [BASELINE.exe]
# With --check it exits 1 when the launcher is above 48 KiB or imports a DLL outside
# KERNEL32, USER32, ADVAPI32 and msvcrt; without, it only reports.
set -euo pipefail

LIMIT_BYTES=$((48 * 1024))
ALLOWED_DLLS="kernel32.dll user32.dll advapi32.dll msvcrt.dll"

check=0
objdump=i686-w64-mingw32-objdump
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1; shift ;;
    --objdump) objdump=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: launcher_size.sh [--check] [--objdump PROGRAM] LAUNCHER.exe [BASELINE.exe]" >&2
  exit 2
fi
launcher=$1
baseline=${2:-}
for f in "$launcher" $baseline; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

# "DLL count" lines: each imported DLL with the number of functions taken from it.
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; n[dll] = 0; order[++k] = dll; inlist = 0; next }
    dll != "" && /Hint\/Ord/ { inlist = 1; next }
    inlist && NF == 0 { inlist = 0; dll = ""; next }
    inlist { n[dll]++ }
    END { for (i = 1; i <= k; i++) print order[i], n[order[i]] }'
}
# The functions imported from each DLL, "DLL function" per line.
functions() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; inlist = 0; next }
    dll != "" && /Hint\/Ord/ { inlist = 1; next }
    inlist && NF == 0 { inlist = 0; dll = ""; next }
    inlist { print dll, $NF }'
}
# ".text 12345"-style lines: the size of each section that takes room in the file.
sections() {
  "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ && $2 != ".bss" { print $2, $3 }' |
    while read -r name hex; do echo "$name $((16#$hex))"; done
}
# Runs one of the above on the launcher and, when given, on the baseline.
on_both() {
  "$1" "$launcher"
  if [ -n "$baseline" ]; then "$1" "$baseline"; fi
}
size_of() { stat -c %s "$1"; }
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }

lname=$(basename "$launcher")
bname=${baseline:+$(basename "$baseline")}
lsize=$(size_of "$launcher")
printf '%-24s %22s' "" "$lname"
[ -n "$baseline" ] && printf ' %22s' "$bname"
printf '\n'
printf '%-24s %14d bytes' "file size" "$lsize"
[ -n "$baseline" ] && printf ' %14d bytes' "$(size_of "$baseline")"
printf '\n'
printf '%-24s %22s' "" "$(kib "$lsize")"
[ -n "$baseline" ] && printf ' %22s' "$(kib "$(size_of "$baseline")")"
printf '\n'
printf '%-24s %22s\n' "limit" "$LIMIT_BYTES bytes (48 KiB)"

echo
echo "sections (bytes)"
all_sections=$(on_both sections | awk '!seen[$1]++ { print $1 }')
for s in $all_sections; do
  l=$(sections "$launcher" | awk -v s="$s" '$1 == s { print $2 }')
  printf '  %-22s %22s' "$s" "${l:--}"
  if [ -n "$baseline" ]; then
    b=$(sections "$baseline" | awk -v s="$s" '$1 == s { print $2 }')
    printf ' %22s' "${b:--}"
  fi
  printf '\n'
done

echo
echo "imported DLLs (functions)"
all_dlls=$(on_both imports | awk '!seen[tolower($1)]++ { print $1 }')
for d in $all_dlls; do
  l=$(imports "$launcher" | awk -v d="$d" 'tolower($1) == tolower(d) { print $2 }')
  printf '  %-22s %22s' "$d" "${l:--}"
  if [ -n "$baseline" ]; then
    b=$(imports "$baseline" | awk -v d="$d" 'tolower($1) == tolower(d) { print $2 }')
    printf ' %22s' "${b:--}"
  fi
  printf '\n'
done

echo
echo "$lname imports:"
functions "$launcher" | awk '{ if ($1 != last) { printf "%s%s:", (NR > 1 ? "\n" : ""), $1; last = $1; col = 0 }
                               printf "%s %s", (col++ % 6 == 0 ? "\n   " : ""), $2 }
                             END { printf "\n" }'

# The verdict.
status=0
if [ "$lsize" -gt "$LIMIT_BYTES" ]; then
  echo "FAIL: $lname is $lsize bytes, above the limit of $LIMIT_BYTES bytes"
  status=1
else
  echo "ok: $lname is $lsize bytes, $((LIMIT_BYTES - lsize)) bytes within the limit"
fi
imports_ok=1
for d in $(imports "$launcher" | awk '{ print $1 }'); do
  lower=$(echo "$d" | tr 'A-Z' 'a-z')
  case " $ALLOWED_DLLS " in
    *" $lower "*) ;;
    *) echo "FAIL: $lname imports $d, which is not allowed (allowed: $ALLOWED_DLLS)"; status=1; imports_ok=0 ;;
  esac
done
if [ "$imports_ok" -eq 1 ]; then echo "ok: imports only from $ALLOWED_DLLS"; fi
if [ "$check" -eq 1 ]; then
  exit "$status"
fi
exit 0
