#!/usr/bin/env bash
# Tries a setup medium under Wine as a user would meet it (make try MEDIUM=..., make demo):
# the medium's own launcher and installer, from a CD-ROM drive of a throwaway Wine prefix,
# through three cases: nothing registered, 1.20 registered, 1.30 registered. For each it prints
# the message the user sees (with the launcher's message number), every program the launcher
# started (path, command line, exit code) and the registration afterwards; then a table.
#
#   tools/try.sh [--show] MEDIUM [BUILD_DIR]
#     MEDIUM       a folder or an ISO 9660 image (read with osirrox) with TarnwickSetup.exe at its
#                  root and the installer as Tarnwick\SETUP.EXE
#     BUILD_DIR    the i686 build with tools/run_watched/run_watched.exe (default build/i686-release)
#     --show       the boxes appear on $DISPLAY and wait for you to press OK
#   TRY_WORK_DIR   where the prefix and the logs go (default build/try); the prefix is removed at
#                  the end, the logs stay
#   TRY_AFTER_CASE a command run after each case, with WINEPREFIX set and the case's name
#                  ("not registered", "1.20", "1.30") as its argument; what it prints is shown
#
# The programs are seen from outside: run_watched.exe starts the launcher inside a job object,
# whose completion port announces every process created under it and its end, so a maker's own
# SETUP.EXE needs no help. The project's stand-in installer reads TARNWICK_INSTALLER_MODE and
# TARNWICK_INSTALLER_LOG, set here; any other installer ignores them.
#
# Exit status: 0 when the three cases ran (whatever they showed); 1 when the medium has no
# launcher or no Tarnwick\SETUP.EXE; 2 for anything else that kept the cases from running.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

show=0
if [ "${1:-}" = "--show" ]; then
  show=1
  shift
fi
if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: tools/try.sh [--show] MEDIUM [BUILD_DIR]   (make try MEDIUM=<image or folder>)" >&2
  exit 2
fi
medium_in=$1
build=$(cd "${2:-build/i686-release}" && pwd)
work=${TRY_WORK_DIR:-$root/build/try}

watcher=$build/tools/run_watched/run_watched.exe
if [ ! -f "$watcher" ]; then
  echo "try: missing $watcher: build the i686 release first (make try does)" >&2
  exit 2
fi
if [ "$show" -eq 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "try: --show needs a display: DISPLAY is not set" >&2
  exit 2
fi

rm -rf "$work"
mkdir -p "$work/logs"
work=$(cd "$work" && pwd)
prefix=$work/wineprefix
drive=$work/wine-drive-m   # the bench's drive M:, a CD-ROM drive
# The disc is made beside it and put in once the prefix runs: the bench empties its drives
# when it starts, so that nothing of an earlier run is found there.
disc=$work/disc

# ---- The medium, as the disc the prefix's CD-ROM drive holds.

if [ -d "$medium_in" ]; then
  kind=folder
  cp -RL "$medium_in/." "$disc/" 2>"$work/logs/copy.log" || mkdir -p "$disc"
  if [ ! -d "$disc" ]; then
    echo "try: cannot copy $medium_in (log: $work/logs/copy.log)" >&2
    exit 2
  fi
elif [ -f "$medium_in" ]; then
  kind=image
  if ! xorriso -no_rc -osirrox on -indev "$medium_in" -extract / "$disc" >"$work/logs/osirrox.log" 2>&1; then
    echo "try: osirrox cannot read $medium_in as an ISO 9660 image (log: $work/logs/osirrox.log)" >&2
    exit 2
  fi
else
  echo "try: $medium_in is neither a folder nor an image file" >&2
  exit 2
fi
mkdir -p "$disc"
chmod -R u+w "$disc"
# Windows finds the files whatever the case of their names.
launcher=$(find "$disc" -maxdepth 1 -iname TarnwickSetup.exe -type f | head -n 1)
setup_dir=$(find "$disc" -maxdepth 1 -iname Tarnwick -type d | head -n 1)
setup_exe=
[ -z "$setup_dir" ] || setup_exe=$(find "$setup_dir" -maxdepth 1 -iname SETUP.EXE -type f | head -n 1)
if [ -z "$launcher" ]; then
  echo "try: the medium $medium_in has no launcher: TarnwickSetup.exe belongs at its root" >&2
  exit 1
fi
if [ -z "$setup_exe" ]; then
  echo "try: the medium $medium_in has no Tarnwick\\SETUP.EXE: the launcher would have nothing to run" >&2
  exit 1
fi
chmod -R a-w "$disc"   # a pressed disc
launcher_name=$(basename "$launcher")

# ---- A throwaway prefix with the medium in drive M:.

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=$prefix
session=0
finish() {
  if [ "$session" -eq 1 ]; then
    bash "$root/tests/wine/bench.sh" stop "$prefix"
  fi
  chmod -R u+w "$disc" "$drive" 2>/dev/null || true
  rm -rf "$prefix" "$disc" "$drive"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "(making a throwaway Wine prefix in $prefix)"
session=1
if ! bash "$root/tests/wine/bench.sh" start "$prefix" >"$work/logs/prefix.log" 2>&1; then
  echo "try: could not make the Wine prefix (log: $work/logs/prefix.log)" >&2
  exit 2
fi
rm -rf "$drive"
mv "$disc" "$drive"
launcher=$drive/$launcher_name
watch=()
if [ "$show" -eq 1 ]; then
  # The bench draws nothing (null graphics driver): this prefix draws on the display.
  wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f </dev/null >/dev/null 2>&1 || true
  bash "$root/tests/wine/bench.sh" stop "$prefix"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  watch=(--observe)
else
  unset DISPLAY WAYLAND_DISPLAY
fi

quiet() { "$@" </dev/null >/dev/null 2>&1; }
winpath() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }

service_key='HKLM\SYSTEM\CurrentControlSet\Services\TarnwickService'
parameters_key="$service_key\\Parameters"

# The registration as the launcher sees it: "not registered", or Version and InstallPath.
registration() {
  local out
  if ! out=$(wine reg query "$parameters_key" </dev/null 2>/dev/null | tr -d '\r'); then
    echo "not registered"
    return
  fi
  echo "$out" | awk '
    $1 == "Version" && $2 == "REG_DWORD" {
      v = $3; sub(/^0x/, "", v); n = 0
      for (i = 1; i <= length(v); i++) n = n * 16 + index("0123456789abcdef", tolower(substr(v, i, 1))) - 1
      printf "Version 0x%08X (%d.%d.%d)", n, int(n / 65536) % 256, int(n / 256) % 256, n % 256; shown = 1 }
    $1 == "InstallPath" { sub(/^[ \t]*InstallPath[ \t]+REG_SZ[ \t]+/, ""); path = $0 }
    END { if (!shown) printf "no Version value"; if (path != "") printf ", InstallPath %s", path; printf "\n" }'
}

# register VERSION_WORD: Tarnwick Service registered as the real installer leaves it. What the
# last case installed stays (a real installer's service, program and InstallPath): only its
# Version is set, so an upgrade meets a running install.
register() {
  if [ -z "$1" ]; then
    quiet wine reg delete "$parameters_key" /f || true
    return
  fi
  quiet wine reg query "$parameters_key" /v InstallPath ||
    quiet wine reg add "$parameters_key" /v InstallPath /t REG_SZ /d 'C:\Program Files\Tarnwick' /f
  quiet wine reg add "$parameters_key" /v Version /t REG_DWORD /d "$1" /f
}

# What the stand-in installer recorded of its own runs: its folder and what it did.
stand_in_record() {
  local log=$1
  [ -s "$log" ] || return 0
  echo "the stand-in installer's own record:"
  python3 - "$log" <<'EOF'
import sys
for n, line in enumerate((l for l in open(sys.argv[1], "rb").read().decode("ascii").split("\r\n") if l), 1):
    fields = dict(part.split("=", 1) for part in line.split(" ")[1:])
    print("  run %d: folder %s; %s" % (n, bytes.fromhex(fields["cwd"]).decode("cp1252", "replace"),
          {"installed": "installed Tarnwick Service 1.30", "removed": "removed the installed version",
           "recorded": "only recorded the run"}.get(fields["action"], fields["action"])))
EOF
}

# ---- One case: the registration set up, the launcher run from the drive root, what happened.
# Steps after the run are separate functions, so another one is one line in after_case.

summaries=()
after_case() {   # after_case NAME NUMBER
  stand_in_record "$work/logs/case-$2-installer.log"
  echo "registration after:  $(registration)"
  if [ -n "${TRY_AFTER_CASE:-}" ]; then
    bash -c "$TRY_AFTER_CASE \"\$1\"" try "$1" </dev/null 2>&1 | sed 's/^/  /' || true
  fi
}

run_case() {   # run_case NUMBER NAME TITLE VERSION_WORD
  local number=$1 name=$2 title=$3 out=$work/logs/case-$1-watched.txt status=0
  echo
  echo "== $number. $title"
  register "$4"
  echo "registration before: $(registration)"
  echo "starting \"M:\\$launcher_name\" from M:\\, as AutoPlay does"
  # The launcher's folder is the drive root; run_watched starts it there.
  (cd "$drive" && TARNWICK_INSTALLER_MODE=installer TARNWICK_INSTALLER_LOG="$(winpath "$work/logs")\\case-$number-installer.log" \
     wine "$watcher" "${watch[@]}" -- "M:\\$launcher_name" </dev/null >"$out" 2>"$work/logs/case-$number-wine.log") || status=$?
  report=$(python3 "$root/tools/try_report.py" "$launcher" "$out")
  sed '$d' <<<"$report"
  local summary
  summary=$(tail -n 1 <<<"$report")
  case $status in
    0) ;;
    3) echo "  the launcher did not end in time: every program it started was ended (log: $out)" ;;
    *) echo "  the launcher exited $status (log: $out)" ;;
  esac
  after_case "$name" "$number"
  summaries+=("$name ${summary#summary }")
}

echo "Setup medium: $medium_in ($kind), as CD-ROM drive M:"
(cd "$drive" && find . -mindepth 1 -maxdepth 2 -printf '%P%y\n' | LC_ALL=C sort | sed 's/d$/\\/; s/f$//; s/l$//; s|/|\\|g; s/^/  /' | head -n 20)

run_case 1 "not registered" "Fresh install: the Tarnwick Service is not registered" ""
run_case 2 "1.20" "Upgrade: Tarnwick Service 1.20 is registered" 0x00011400
run_case 3 "1.30" "Already current: Tarnwick Service 1.30 is registered" 0x00011E00

echo
printf '%-15s %-8s %s\n' case message "installer runs"
for s in "${summaries[@]}"; do
  read -r -a f <<<"${s/not registered/not_registered}"
  printf '%-15s %-8s %s\n' "${f[0]/not_registered/not registered}" "${f[1]}" "${f[2]}"
done
echo
echo "logs: $work/logs (case-N-watched.txt: what run_watched.exe saw; case-N-wine.log: Wine's messages)"
