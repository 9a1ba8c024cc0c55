#!/usr/bin/env bash
# Tries a setup medium under Wine as a user would meet it (make try MEDIUM=..., make demo):
# the medium's own launcher and installer, from a CD-ROM drive of a throwaway Wine prefix,
# through three cases: nothing registered, 1.20 registered, 1.30 registered. For each it prints
# the message the user sees (with the launcher's message number), every program the launcher
# started (path, command line, exit code) and the registration afterwards; then a table that
# says, for each case, whether it went as a working installer's would.
#
#   tools/try.sh [--show] MEDIUM [BUILD_DIR]
#     MEDIUM       a folder, or an ISO 9660 image read as Windows reads it: its Joliet tree, or
#                  without one its plain ISO 9660 names; TarnwickSetup.exe at its root and the
#                  installer as Tarnwick\SETUP.EXE
#     BUILD_DIR    the i686 build with tools/run_watched/run_watched.exe (default build/i686-release)
#     --show       the boxes appear on $DISPLAY and wait for you to press OK
#   TRY_WORK_DIR   where the prefix and the logs go (default build/try); the prefix is removed at
#                  the end, the logs stay. One make try at a time uses it.
#   TRY_CASE_SECONDS  how long a case may take (default 120); what still runs then is listed
#                  and ended. With --show, unset: no limit.
#   TRY_AFTER_CASE a command run after each case, with WINEPREFIX set and the case's name
#                  ("not registered", "1.20", "1.30") as its argument; what it prints is shown
#
# The programs are seen from outside: run_watched.exe starts the launcher inside a job object,
# whose completion port announces every process created under it and its end, so a maker's own
# SETUP.EXE needs no help. The project's stand-in installer reads TARNWICK_INSTALLER_MODE and
# TARNWICK_INSTALLER_LOG, set here; any other installer ignores them.
#
# Exit status: 0 when the three cases ran and each went as expected; 4 when they ran and one did
# not; 1 when the medium cannot be used (not a folder nor an ISO 9660 image, a file that cannot
# be copied, no launcher, no Tarnwick\SETUP.EXE); 2 for anything else that kept the cases from
# running (also a make try already running on the same folder). Stopped (SIGTERM, SIGINT, SIGHUP),
# it ends everything it started and removes its prefix.
set -euo pipefail
. "$(dirname "$0")/../tests/wine/fixed_layout.sh"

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
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The run is a process group of its own, so that a stop (make passes SIGTERM on to its recipe, a
# terminal sends SIGINT to the foreground group, a closed terminal SIGHUP) ends everything it
# started: this outer part holds the lock on the work folder, stops the group, ends the
# prefix's Wine processes and removes the prefix.
if [ -z "${TARNWICK_TRY_GROUP:-}" ]; then
  exec 8>>"$work.lock"
  if ! flock -n 8; then
    echo "try: another make try is using $work (process $(cat "$work.lock.pid" 2>/dev/null || echo '?')): wait for it to end, or stop it, and try again" >&2
    exit 2
  fi
  echo $$ >"$work.lock.pid"
  set -m
  TARNWICK_TRY_GROUP=1 bash "$0" "$@" 8>&- &
  group=$!
  set +m
  . "$root/tools/process_group.sh"
  end_all() {
    end_group "$1" "$group"
    # Wine's processes of the prefix are the wineserver's, outside the group.
    if [ -d "$work/wineprefix" ]; then
      WINEPREFIX=$work/wineprefix wineserver -k </dev/null >/dev/null 2>&1 || true
      WINEPREFIX=$work/wineprefix wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    chmod -R u+w "$work/disc" "$work/wine-drive-m" 2>/dev/null || true
    rm -rf "$work/wineprefix" "$work/disc" "$work/wine-drive-m"
  }
  stop() {
    trap '' TERM INT HUP
    end_all "$1"
    echo "try: stopped; everything it started was ended and its prefix removed (logs: $work/logs)" >&2
    rm -f "$work.lock.pid"
    exit "$2"
  }
  trap 'stop TERM 143' TERM
  trap 'stop INT 130' INT
  trap 'stop HUP 129' HUP
  status=0
  wait "$group" || status=$?
  rm -f "$work.lock.pid"
  exit "$status"
fi
unset TARNWICK_TRY_GROUP

watcher=$build/tools/run_watched/run_watched.exe
if [ ! -f "$watcher" ]; then
  echo "try: missing $watcher: build the i686 release first (make try does)" >&2
  exit 2
fi
if [ "$show" -eq 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "try: --show needs a display: DISPLAY is not set" >&2
  exit 2
fi
case_seconds=${TRY_CASE_SECONDS:-}
if [ -n "$case_seconds" ] && ! [[ $case_seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "try: TRY_CASE_SECONDS must be a number of seconds, not '$case_seconds'" >&2
  exit 2
fi
[ -n "$case_seconds" ] || [ "$show" -eq 1 ] || case_seconds=120

prefix=$work/wineprefix
drive=$work/wine-drive-m   # the bench's drive M:, a CD-ROM drive
# The disc is made beside it and put in once the prefix runs: the bench empties its drives
# when it starts, so that nothing of an earlier run is found there.
disc=$work/disc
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
trap 'exit 129' HUP
# What a run that was killed outright may have left: Wine's processes of its prefix first, then
# the prefix and the disc.
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
fi
finish
rm -rf "$work/logs"
mkdir -p "$work/logs"

# ---- The medium, as the disc the prefix's CD-ROM drive holds.

tree_note=
if [ -d "$medium_in" ]; then
  kind=folder
  if ! python3 -X utf8 "$root/tools/medium_check.py" copy "$medium_in" "$disc" >"$work/logs/copy.log" 2>&1; then
    echo "try: the medium $medium_in cannot be copied whole, so it is not tried (log: $work/logs/copy.log):" >&2
    head -n 10 "$work/logs/copy.log" | sed 's/^/  /' >&2
    exit 1
  fi
elif [ -f "$medium_in" ]; then
  # Windows reads a disc through its Joliet tree, or without one through the plain ISO 9660
  # names; Rock Ridge, what Linux shows, it never sees.
  if ! python3 -X utf8 "$root/tools/iso_tree.py" extract "$medium_in" "$disc" >"$work/logs/image.log" 2>&1; then
    echo "try: $medium_in is not an ISO 9660 image ($(head -n 1 "$work/logs/image.log")): give an image or a folder" >&2
    exit 1
  fi
  if grep -q '^tree joliet$' "$work/logs/image.log"; then
    kind="image, read through its Joliet tree as Windows reads it"
  else
    kind="image without a Joliet tree, read through its plain ISO 9660 names as Windows reads it"
  fi
  if grep -q '^differs ' "$work/logs/image.log"; then
    tree_note="Windows does not see these files under the names Linux shows (Rock Ridge); it reads:
$(sed -n 's/^differs /  /p' "$work/logs/image.log" | python3 -X utf8 -c 'import sys; sys.path.insert(0, sys.argv[1]); import medium_check as m; [print(m.shown(l.rstrip("\n"))) for l in sys.stdin]' "$root/tools" | head -n 20)"
  fi
else
  echo "try: $medium_in is neither a folder nor an image file" >&2
  exit 1
fi
mkdir -p "$disc"
chmod -R u+w "$disc"
# Windows finds the files whatever the case of their names.
launcher=$(find "$disc" -maxdepth 1 -iname TarnwickSetup.exe -type f | head -n 1)
setup_dir=$(find "$disc" -maxdepth 1 -iname Tarnwick -type d | head -n 1)
setup_exe=
[ -z "$setup_dir" ] || setup_exe=$(find "$setup_dir" -maxdepth 1 -iname SETUP.EXE -type f | head -n 1)
if [ -n "$tree_note" ]; then
  echo "$tree_note"
fi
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

results=$work/logs/results.txt
: >"$results"
after_case() {   # after_case NAME NUMBER
  stand_in_record "$work/logs/case-$2-installer.log"
  echo "registration after:  $(registration)"
  if [ -n "${TRY_AFTER_CASE:-}" ]; then
    bash -c "$TRY_AFTER_CASE \"\$1\"" try "$1" </dev/null 2>&1 | sed 's/^/  /' || true
  fi
}

# The Version word registered now, as 0x..., or "-".
registered_version() {
  local out
  out=$(wine reg query "$parameters_key" /v Version </dev/null 2>/dev/null | tr -d '\r') || { echo -; return; }
  awk '$1 == "Version" && $2 == "REG_DWORD" { print $3; found = 1 } END { if (!found) print "-" }' <<<"$out"
}

timeout=()
limit_note="no time limit (--show)"
if [ -n "$case_seconds" ]; then
  timeout=(--timeout "$((case_seconds * 1000))")
  limit_note="at most $case_seconds s a case (TRY_CASE_SECONDS)"
fi

run_case() {   # run_case NUMBER NAME TITLE VERSION_WORD
  local number=$1 name=$2 title=$3 out=$work/logs/case-$1-watched.txt status=0
  echo
  echo "== $number. $title"
  register "$4"
  echo "registration before: $(registration)"
  echo "starting \"M:\\$launcher_name\" from M:\\, as AutoPlay does"
  # The launcher's folder is the drive root; run_watched starts it there. What still runs is
  # shown every 15 s as it happens; the rest is read from its report afterwards.
  set +e
  (cd "$drive" && TARNWICK_INSTALLER_MODE=installer TARNWICK_INSTALLER_LOG="$(winpath "$work/logs")\\case-$number-installer.log" \
     wine "$watcher" "${watch[@]}" "${timeout[@]}" -- "M:\\$launcher_name" </dev/null 2>"$work/logs/case-$number-wine.log") |
    tee "$out" | sed -u -n 's/^\(still running after .*\)$/  (\1)/p'
  status=${PIPESTATUS[0]}
  set -e
  report=$(python3 "$root/tools/try_report.py" "$launcher" "$out")
  sed '$d' <<<"$report"
  local summary
  summary=$(tail -n 1 <<<"$report")
  case $status in
    0) ;;
    3) echo "  the case's time ($case_seconds s) ran out: every program still running was ended (log: $out)" ;;
    *) echo "  the launcher exited $status (log: $out)" ;;
  esac
  # What the installer left registered, before a further check may change it.
  printf '%s\t%s\t%s\n' "$name" "$(cut -f2- <<<"$summary")" "$(registered_version)" >>"$results"
  after_case "$name" "$number"
}

echo "Setup medium: $medium_in ($kind), as CD-ROM drive M:; $limit_note"
# The first two levels, as Windows shows them; names printed with control characters escaped.
python3 -X utf8 - "$drive" "$root/tools" <<'EOF'
import os, sys
sys.path.insert(0, sys.argv[2])
import medium_check
top, out = sys.argv[1], []
for name in sorted(os.listdir(top)):
    if os.path.isdir(os.path.join(top, name)):
        out.append(name + "\\")
        out += [name + "\\" + n + ("\\" if os.path.isdir(os.path.join(top, name, n)) else "")
                for n in sorted(os.listdir(os.path.join(top, name)))]
    else:
        out.append(name)
for line in out[:20]:
    print("  " + medium_check.shown(line))
EOF

run_case 1 "not registered" "Fresh install: the Tarnwick Service is not registered" ""
run_case 2 "1.20" "Upgrade: Tarnwick Service 1.20 is registered" 0x00011400
run_case 3 "1.30" "Already current: Tarnwick Service 1.30 is registered" 0x00011E00

echo
verdict=0
python3 "$root/tools/try_report.py" table "$results" || verdict=$?
echo
echo "logs: $work/logs (case-N-watched.txt: what run_watched.exe saw; case-N-wine.log: Wine's messages)"
if [ "$verdict" -eq 4 ]; then
  echo "try: a case did not go as it would with a working installer (the table's last column): exit status 4" >&2
fi
exit "$verdict"
