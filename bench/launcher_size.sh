#!/usr/bin/env bash
# Size and imports of the launcher, side by side with a minimal Win32 program built the same way.
#   launcher_size.sh [--check] [--limit BYTES] [--objdump PROGRAM] LAUNCHER.exe [BASELINE.exe]
# With --check it exits 1 when the launcher is above the limit (when one is given) or imports
# a DLL outside KERNEL32, USER32, ADVAPI32 and msvcrt; without, it only reports.
set -euo pipefail
. "$(dirname "$0")/../tools/help.sh"

ALLOWED_DLLS="kernel32.dll user32.dll advapi32.dll msvcrt.dll"

check=0
limit_bytes=""
objdump=i686-w64-mingw32-objdump
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1; shift ;;
    --limit) limit_bytes=$2; shift 2 ;;
    --objdump) objdump=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: launcher_size.sh [--check] [--limit BYTES] [--objdump PROGRAM] LAUNCHER.exe [BASELINE.exe]" >&2
  exit 2
fi
launcher=$1
baseline=${2:-}
for f in "$launcher" $baseline; do
  [ -f "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

# The import table as objdump -p prints it: a "DLL Name:" line, a header line naming the
# columns, one line per function with its name last, a blank line. The header's other columns
# differ between binutils versions (2.40 "vma:  Hint/Ord Member-Name Bound-To", 2.44
# "vma:     Ordinal  Hint  Member-Name  Bound-To"); both name Member-Name.
# "DLL count" lines: each imported DLL with the number of functions taken from it.
imports() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; n[dll] = 0; order[++k] = dll; inlist = 0; next }
    dll != "" && /Member-Name/ { inlist = 1; next }
    inlist && NF == 0 { inlist = 0; dll = ""; next }
    inlist { n[dll]++ }
    END { for (i = 1; i <= k; i++) print order[i], n[order[i]] }'
}
# The functions imported from each DLL, "DLL function" per line.
functions() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; inlist = 0; next }
    dll != "" && /Member-Name/ { inlist = 1; next }
    inlist && NF == 0 { inlist = 0; dll = ""; next }
    inlist { print dll, $NF }'
}
# ".text 12345 12800"-style lines: each section that takes room in the file, its size and
# the bytes it fills in the file (rounded up to the file alignment); "headers" first.
sections() {
  local header align
  header=$("$objdump" -p "$1")
  align=$((16#$(echo "$header" | awk '$1 == "FileAlignment" { print $2 }')))
  echo "headers $((16#$(echo "$header" | awk '$1 == "SizeOfHeaders" { print $2 }'))) -"
  "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ && $2 != ".bss" { print $2, $3 }' |
    while read -r name hex; do
      echo "$name $((16#$hex)) $(( (16#$hex + align - 1) / align * align ))"
    done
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
if [ -n "$limit_bytes" ]; then
  printf '%-24s %22s\n' "limit" "$limit_bytes bytes ($(kib "$limit_bytes"))"
fi

echo
echo "sections (bytes, and in the file)"
# A section's size, with the file bytes after it when they differ.
section_of() {
  sections "$1" | awk -v s="$2" '$1 == s { print ($3 == "-" || $3 == $2) ? $2 : $2 " (" $3 ")" }'
}
all_sections=$(on_both sections | awk '!seen[$1]++ { print $1 }')
for s in $all_sections; do
  l=$(section_of "$launcher" "$s")
  printf '  %-22s %22s' "$s" "${l:--}"
  if [ -n "$baseline" ]; then
    b=$(section_of "$baseline" "$s")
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
if [ -z "$limit_bytes" ]; then
  :
elif [ "$lsize" -gt "$limit_bytes" ]; then
  echo "FAIL: $lname is $lsize bytes, above the limit of $limit_bytes bytes"
  status=1
else
  echo "ok: $lname is $lsize bytes, $((limit_bytes - lsize)) bytes within the limit"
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
# A DLL without functions is an import table this script did not read, never a real one.
unread=0
for f in "$launcher" $baseline; do
  for d in $(imports "$f" | awk '$2 == 0 { print $1 }'); do
    echo "FAIL: no functions read from $d in $(basename "$f"): objdump's import table is not in a form this script reads"
    status=1
    unread=1
  done
done
if [ "$unread" -eq 0 ]; then echo "ok: every imported DLL shows its functions"; fi
if [ "$check" -eq 1 ]; then
  exit "$status"
fi
exit 0
