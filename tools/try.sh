#!/usr/bin/env bash
# Tries a setup medium under Wine as a user would meet it (make try MEDIUM=..., make demo):
# the medium's own launcher and installer, from a CD-ROM drive of a throwaway Wine prefix,
# through three cases: nothing registered, 1.20 registered, 1.30 registered. For each it prints
# the message the user sees (with the launcher's message number), every program the launcher
# started (path, command line, exit code) and the registration afterwards; then a table that
# says, for each case, whether it went as a working installer's would.
#
#   tools/try.sh [--show] MEDIUM [BUILD_DIR]
#   tools/try.sh --help
#     MEDIUM       a folder, or an ISO 9660 image read as Windows reads it: its Joliet tree, or
#                  without one its plain ISO 9660 names; TarnwickSetup.exe at its root and the
#                  installer as Tarnwick\SETUP.EXE. A relative path is taken from the folder
#                  this is started in (make try: the folder make was started in).
#     BUILD_DIR    an i686 build with tools/run_watched/run_watched.exe; without it,
#                  build/i686-release, where run_watched.exe is built first (under the build
#                  tree's lock, so that runs at once do not build over each other)
#     --show       the boxes appear on $DISPLAY and wait for you to press a button; without a
#                  display it refuses to start
#   TRY_WORK_DIR   where the prefix and the logs go (default build/try); the prefix is removed at
#                  the end, the logs stay. One make try at a time uses it: a second is refused.
#   TRY_CASE_SECONDS  how long a case may take (default 120); what still runs then is listed
#                  and ended. With --show, unset: no limit. Each case's log says the limit it ran
#                  with ("time limit: 120 s" in case-N-watched.txt).
#   TRY_AFTER_CASE a command run after each case, with WINEPREFIX set and the case's name
#                  ("not registered", "1.20", "1.30") as its argument; what it prints is shown
#
# The programs are seen from outside: run_watched.exe starts the launcher inside a job object,
# whose completion port announces every process created under it and its end, so a maker's own
# SETUP.EXE needs no help. The message boxes of every one of them are read and answered with
# their default button; a program that leaves the job (CREATE_BREAKAWAY_FROM_JOB) is followed
# and waited for. The project's stand-in installer reads TARNWICK_INSTALLER_MODE and
# TARNWICK_INSTALLER_LOG, set here; any other installer ignores them. What is read and shown is
# tools/try_report.py's part; this script runs the processes.
#
# Exit status: 0 when the three cases ran and each went as expected; 4 when they ran and one did
# not; 1 when the medium cannot be used (not a folder nor an ISO 9660 image, a file that cannot
# be copied, no launcher, no Tarnwick\SETUP.EXE); 2 for anything else that kept the cases from
# running (also a make try already running on the same folder, and --show without a display).
# The last line says which ("try: exit status 4: ..."): make turns every failure into its own 2.
# Stopped (SIGTERM, SIGINT, SIGHUP), it ends everything it started and removes its prefix. What
# a run killed outright (SIGKILL) left, the next run on the same folder ends and waits for
# before it removes that run's prefix.
set -euo pipefail
. "$(dirname "$0")/help.sh"
. "$(dirname "$0")/../tests/wine/fixed_layout.sh"

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tools/try.sh [--show] MEDIUM [BUILD_DIR]   (make try MEDIUM=<image or folder>)"
show=()
if [ "${1:-}" = "--show" ]; then
  show=(--show)
  shift
fi
if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "$usage" >&2
  exit 2
fi
# Paths as given, from the folder this was started in.
case $1 in
  /*) medium_in=$1 ;;
  *) medium_in=$PWD/$1 ;;
esac
build_own=0
if [ -n "${2:-}" ]; then
  build=$(cd "$2" && pwd)
else
  build=$root/build/i686-release
  build_own=1
fi
cd "$root"
work=${TRY_WORK_DIR:-$root/build/try}
mkdir -p "$work"
work=$(cd "$work" && pwd)
report() { python3 -X utf8 "$root/tools/try_report.py" "$@"; }

# The run is a process group of its own, so that a stop (make passes SIGTERM on to its recipe, a
# terminal sends SIGINT to the foreground group, a closed terminal SIGHUP) ends everything it
# started: this outer part holds the lock on the work folder, stops the group, ends the
# prefix's Wine processes and removes the prefix. Its last line is the exit status.
if [ -z "${TARNWICK_TRY_GROUP:-}" ]; then
  end_with() {   # end_with STATUS: the last line, then the exit
    if [ "$1" -eq 0 ]; then report status "$1"; else report status "$1" >&2; fi
    exit "$1"
  }
  if [ "${#show[@]}" -gt 0 ] && [ -z "${DISPLAY:-}" ]; then
    echo "try: --show (DISPLAY_BOXES=1) needs a display: DISPLAY is not set" >&2
    end_with 2
  fi
  exec 8>>"$work.lock"
  if ! flock -n 8; then
    echo "try: another make try is using $work (process $(cat "$work.lock.pid" 2>/dev/null || echo '?')): wait for it to end, or stop it, and try again" >&2
    end_with 2
  fi
  echo $$ >"$work.lock.pid"
  . "$root/tools/process_group.sh"
  # The Wine side of a prefix: its processes belong to its wineserver, outside any group.
  end_prefix() {
    if [ -d "$work/wineprefix" ]; then
      WINEPREFIX=$work/wineprefix wineserver -k </dev/null >/dev/null 2>&1 || true
      WINEPREFIX=$work/wineprefix wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
  }
  remove_prefix() {
    chmod -R u+w "$work/disc" "$work/wine-drive-m" 2>/dev/null || true
    rm -rf "$work/wineprefix" "$work/disc" "$work/wine-drive-m"
  }
  # A run killed outright (kill -KILL of make and its group) leaves its work going on: the
  # group it ran in, without its outer part, and that group's Wine processes. Ended and waited
  # for here, before anything of the prefix is removed.
  if [ -f "$work.lock.group" ]; then
    read -r old_group old_start <"$work.lock.group" || true
    if [ -n "${old_group:-}" ] && [ "$(group_start_time "$old_group")" = "${old_start:-}" ]; then
      echo "(an earlier make try on $work was killed; ending what it left running)"
      end_group TERM "$old_group"
    fi
  fi
  end_prefix
  if ! remove_prefix 2>"$work.lock.rm"; then
    echo "try: what an earlier run left in $work cannot be removed: $(head -n 3 "$work.lock.rm")" >&2
    end_with 2
  fi
  set -m
  TARNWICK_TRY_GROUP=1 bash "$0" "${show[@]}" "$medium_in" "$build" "$build_own" 8>&- &
  group=$!
  set +m
  echo "$group $(group_start_time "$group")" >"$work.lock.group"
  stop() {
    trap '' TERM INT HUP
    end_group "$1" "$group"
    end_prefix
    remove_prefix || true
    echo "try: stopped; everything it started was ended and its prefix removed (logs: $work/logs)" >&2
    rm -f "$work.lock.pid" "$work.lock.group"
    end_with "$2"
  }
  trap 'stop TERM 143' TERM
  trap 'stop INT 130' INT
  trap 'stop HUP 129' HUP
  status=0
  wait "$group" || status=$?
  rm -f "$work.lock.pid" "$work.lock.group"
  end_with "$status"
fi
unset TARNWICK_TRY_GROUP
build_own=$3

if [ "$build_own" -eq 1 ] && ! bash "$root/tools/build_tree.sh" i686-release run_watched; then
  echo "try: could not build run_watched.exe in $build" >&2
  exit 2
fi
watcher=$build/tools/run_watched/run_watched.exe
if [ ! -f "$watcher" ]; then
  echo "try: missing $watcher: build the i686 release first (make try does)" >&2
  exit 2
fi
case_seconds=${TRY_CASE_SECONDS:-}
if [ -n "$case_seconds" ] && ! [[ $case_seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "try: TRY_CASE_SECONDS must be a number of seconds, not '$case_seconds'" >&2
  exit 2
fi
[ -n "$case_seconds" ] || [ "${#show[@]}" -gt 0 ] || case_seconds=120

prefix=$work/wineprefix
drive=$work/wine-drive-m   # the bench's drive M:, a CD-ROM drive
# The disc is made beside it and put in once the prefix runs: the bench empties its drives
# when it starts, so that nothing of an earlier run is found there.
disc=$work/disc
session=0
# On the way out: a prefix that cannot be removed now is said, and removed by the next run; it
# does not change the exit status, which is the cases'.
finish() {
  if [ "$session" -eq 1 ]; then
    bash "$root/tests/wine/bench.sh" stop "$prefix"
  fi
  chmod -R u+w "$disc" "$drive" 2>/dev/null || true
  rm -rf "$prefix" "$disc" "$drive" 2>/dev/null ||
    echo "try: the prefix could not be removed; the next make try on $work removes it" >&2
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# The outer part has ended what an earlier run left; what cannot be removed is no fault of the
# medium.
if ! rm -rf "$work/logs" 2>/dev/null || ! mkdir -p "$work/logs"; then
  echo "try: the logs of an earlier run in $work/logs cannot be removed" >&2
  exit 2
fi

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
$(sed -n 's/^differs /  /p' "$work/logs/image.log" | report shown | head -n 20)"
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
if [ "${#show[@]}" -gt 0 ]; then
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
  if ! out=$(wine reg query "$parameters_key" </dev/null 2>/dev/null); then
    echo "not registered"
    return
  fi
  report registration <<<"$out"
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

# ---- One case: the registration set up, the launcher run from the drive root, what happened.
# Steps after the run are separate functions, so another one is one line in after_case.

results=$work/logs/results.txt
: >"$results"
after_case() {   # after_case NAME NUMBER
  report record "$work/logs/case-$2-installer.log"
  echo "registration after:  $(registration)"
  if [ -n "${TRY_AFTER_CASE:-}" ]; then
    bash -c "$TRY_AFTER_CASE \"\$1\"" try "$1" </dev/null 2>&1 | sed 's/^/  /' || true
  fi
}

# The Version word registered now, as 0x..., or "-".
registered_version() {
  local out
  out=$(wine reg query "$parameters_key" /v Version </dev/null 2>/dev/null) || { echo -; return; }
  report registered-word <<<"$out"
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
  local seen summary
  seen=$(report "$launcher" "$out")
  sed '$d' <<<"$seen"
  summary=$(tail -n 1 <<<"$seen")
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
report listing "$drive"

# The cases and their registrations come from the report's table of them.
mapfile -t cases < <(report cases)
if [ "${#cases[@]}" -eq 0 ]; then
  echo "try: tools/try_report.py gave no cases" >&2
  exit 2
fi
for c in "${cases[@]}"; do
  IFS=$'\t' read -r number name title word <<<"$c"
  run_case "$number" "$name" "$title" "$word"
done

echo
verdict=0
report table "$results" || verdict=$?
echo
echo "logs: $work/logs (case-N-watched.txt: what run_watched.exe saw; case-N-wine.log: Wine's messages)"
if [ "$verdict" -eq 4 ]; then
  echo "try: the table's last column says what differed" >&2
fi
exit "$verdict"
