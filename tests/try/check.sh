#!/usr/bin/env bash
# Tests of tools/try.sh (make try).
#   check.sh media BUILD_DIR WORK       a folder medium and an image go through the three cases
#                                       and end with the table, each case bound by the default
#                                       120 s; images are read as Windows reads them (Joliet,
#                                       else plain ISO 9660); media that cannot be used give 1,
#                                       also named relative to where make was started; --show
#                                       without a display gives 2
#   check.sh installers BUILD_DIR WORK  a failing installer (exit 4), one that hangs and one that
#                                       waits at its window (listed as still running, counted);
#                                       one that asks in a message box, one whose work leaves
#                                       the job and one that crashes, beside them
#   check.sh stopped BUILD_DIR WORK     three make try at once on one work folder: one runs, the
#                                       others are refused, no build step fails; make try stopped
#                                       by SIGTERM: everything ended within seconds, its prefix
#                                       gone; one killed outright: the next run ends what it
#                                       left and is clean
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
group=$1
build=$2
work=$3
rm -rf "$work"
mkdir -p "$work"

. "$root/testsupport/checks.sh"

# A sample medium: the launcher at the root, the stand-in installer as Tarnwick\SETUP.EXE.
medium=$work/medium
mkdir -p "$medium/Tarnwick"
cp "$build/launcher/TarnwickSetup.exe" "$medium/"
cp "$build/testdoubles/stand_in_installer.exe" "$medium/Tarnwick/SETUP.EXE"

image() {   # image ISO FOLDER [xorriso settings...]: an image as other tools make them
  local iso=$1 folder=$2
  shift 2
  xorriso -no_rc -outdev "$iso" "$@" -map "$folder" / -commit >/dev/null 2>&1
}

table=$(printf '%s\n' \
  "case            message  installer runs  exit codes  registered after  as expected" \
  "not registered  -        1               0           1.30              yes" \
  "1.20            103      2               0,0         1.30              yes" \
  "1.30            102      0               -           1.30              yes")

try() {   # try NAME MEDIUM [VAR=value...]: output in $out, status in $status
  local name=$1 m=$2
  shift 2
  status=0
  out=$(env "$@" TRY_WORK_DIR="$work/try-$name" bash "$root/tools/try.sh" "$m" "$build" 2>&1) || status=$?
}

# try_beside NAME MEDIUM [VAR=value...]: try in the background, beside the rows that follow;
# collect NAME then gives its $out and $status.
try_beside() {
  local name=$1
  ( try "$@"; echo "$out" >"$work/$name.out"; echo "$status" >"$work/$name.status" ) &
}
collect() {
  wait
  out=$(cat "$work/$1.out")
  status=$(cat "$work/$1.status")
}

# The last line names the exit status and what it means: make turns each into its own 2.
expect_last_line() {   # expect_last_line NAME STATUS
  tail -n 1 <<<"$out" | grep -q "^try: exit status $2: " || fail "$1: the last line does not give exit status $2: $(tail -n 1 <<<"$out")"
}

# Each installer run is read from outside while it runs; the stand-in alone ends within
# milliseconds, before a loaded machine lets make try read its command line. Real installers
# run for seconds: so does the stand-in in every run that expect_working checks.
hold=TARNWICK_INSTALLER_HOLD_MS=2000

# The three cases as a working installer goes through them.
expect_working() {   # expect_working NAME HOW
  [ "$status" -eq 0 ] || fail "$1: exit status $status"
  grep -qF -- "$table" <<<"$out" || fail "$1: no table as expected at the end"
  grep -qF "($2), as CD-ROM drive M:" <<<"$out" || fail "$1: does not say how the medium was read"
  # Seen from outside: each installer run with its path, command line and exit code.
  [ "$(grep -c '^  [0-9]\. M:\\Tarnwick\\SETUP.EXE$' <<<"$out")" -eq 3 ] || fail "$1: the installer runs' paths"
  [ "$(grep -c '^     command line "M:\\Tarnwick\\SETUP.EXE"$' <<<"$out")" -eq 3 ] || fail "$1: the installer runs' command lines"
  [ "$(grep -c '^     exit code    0$' <<<"$out")" -eq 3 ] || fail "$1: the installer runs' exit codes"
  grep -qF '| The old version of the Tarnwick Service has been installed.' <<<"$out" || fail "$1: message 103's text"
  [ "$(grep -c '^registration after:  Version 0x00011E00 (1.30.0)' <<<"$out")" -eq 3 ] || fail "$1: registrations after"
  [ ! -e "$work/try-$1/wineprefix" ] || fail "$1: the throwaway prefix was left behind"
  expect_last_line "$1" 0
}

# expect_refused NAME STATUS WORDS...: the medium refused before any case ran, nothing left.
expect_refused() {
  local name=$1 want=$2 w
  shift 2
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, not $want: $out"
  for w in "$@"; do
    grep -qF -- "$w" <<<"$out" || fail "$name: no '$w' in: $out"
  done
  grep -q '^== 1\.' <<<"$out" && fail "$name: a case ran"
  for left in wineprefix disc wine-drive-m; do
    [ ! -e "$work/try-$name/$left" ] || fail "$name: $left was left behind"
  done
  expect_last_line "$name" "$want"
}

case "$group" in
media)
  image "$work/medium.iso" "$medium" -joliet on -rockridge on
  for kind in folder image; do
    case $kind in
      folder) m=$medium; how=folder ;;
      image) m=$work/medium.iso; how="image, read through its Joliet tree as Windows reads it" ;;
    esac
    try "$kind" "$m" "$hold"
    before=$failures
    expect_working "$kind" "$how"
    [ "$(tail -n 7 <<<"$out" | head -n 4)" = "$table" ] || fail "$kind: the table is not the end of the output"
    # Without TRY_CASE_SECONDS each case is bound all the same, by 120 s, as its log says.
    grep -qF "at most 120 s a case (TRY_CASE_SECONDS)" <<<"$out" || fail "$kind: the default bound is not said"
    for n in 1 2 3; do
      grep -qx 'time limit: 120 s' "$work/try-$kind/logs/case-$n-watched.txt" ||
        fail "$kind: case $n did not run with the default bound of 120 s: $(head -n 1 "$work/try-$kind/logs/case-$n-watched.txt")"
    done
    [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: $kind medium"
  done

  # Joliet names that are not the Rock Ridge ones: xorriso without long Joliet names cuts an
  # 80-character name (to 65). The cases run from the Joliet tree, and the difference is said.
  mixed=$work/mixed
  cp -r "$medium" "$mixed"
  long=$(printf 'n%.0s' $(seq 76)).txt
  echo "notes" >"$mixed/Tarnwick/$long"
  image "$work/mixed.iso" "$mixed" -joliet on -rockridge on
  try mixed "$work/mixed.iso" "$hold"
  before=$failures
  expect_working mixed "image, read through its Joliet tree as Windows reads it"
  grep -qF "Windows does not see these files under the names Linux shows (Rock Ridge)" <<<"$out" ||
    fail "mixed: the Rock Ridge names that differ are not said"
  grep -qF "Tarnwick/$long is Tarnwick/$(printf 'n%.0s' $(seq 61)).txt" <<<"$out" ||
    fail "mixed: the cut name is not shown: $out"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: Rock Ridge and Joliet names differ"

  # Media that cannot be used: exit status 1, the reason, nothing left behind.
  mkdir -p "$work/no-launcher/Tarnwick" "$work/no-setup/Tarnwick"
  cp "$medium/Tarnwick/SETUP.EXE" "$work/no-launcher/Tarnwick/"
  cp "$medium/TarnwickSetup.exe" "$work/no-setup/"
  echo "not the installer" >"$work/no-setup/Tarnwick/setup.msi"
  image "$work/no-setup.iso" "$work/no-setup" -joliet on -rockridge on
  # Rock Ridge alone, as mkisofs -R makes it: Linux shows TarnwickSetup.exe, Windows reads only
  # the 8.3 names, TARNWICK.EXE.
  xorriso -as mkisofs -R -o "$work/rock-ridge-only.iso" "$medium" >/dev/null 2>&1
  (cd "$work" && cp -r medium zipped && python3 -c 'import shutil; shutil.make_archive("medium", "zip", "zipped")')
  unreadable=$work/unreadable
  cp -r "$medium" "$unreadable"
  # Reads with an I/O error, also for root.
  ln -s /proc/self/mem "$unreadable/Tarnwick/$(printf 'data\tfile').bin"
  for c in "no-launcher|$work/no-launcher|has no launcher" \
           "no-setup|$work/no-setup|has no Tarnwick\\SETUP.EXE" \
           "no-setup-image|$work/no-setup.iso|has no Tarnwick\\SETUP.EXE" \
           "rock-ridge-only|$work/rock-ridge-only.iso|has no launcher|TarnwickSetup.exe is TARNWICK.EXE|Tarnwick/SETUP.EXE is TARNWICK/SETUP.EXE" \
           "zip|$work/medium.zip|is not an ISO 9660 image" \
           "unreadable-file|$unreadable|cannot be copied whole|Tarnwick/data\\x09file.bin: cannot be copied (Input/output error)|copy.log"; do
    IFS='|' read -r -a f <<<"$c"
    try "${f[0]}" "${f[1]}"
    before=$failures
    expect_refused "${f[0]}" 1 "${f[@]:2}"
    [ "$failures" -gt "$before" ] || echo "ok: ${f[0]} gives 1"
  done

  # MEDIUM= relative to the folder make was started in, not to the project.
  status=0
  out=$(cd "$work" && env -u MAKEFLAGS -u MAKELEVEL TRY_WORK_DIR="$work/try-relative" \
          make -s -C "$root" try MEDIUM=no-launcher 2>&1) || status=$?
  before=$failures
  grep -qF "the medium $work/no-launcher has no launcher" <<<"$out" || fail "relative: not read from make's folder: $out"
  grep -q "^try: exit status 1: the medium cannot be used$" <<<"$out" || fail "relative: the status line: $out"
  [ "$failures" -gt "$before" ] || echo "ok: MEDIUM= relative to where make was started"

  # The boxes shown for a person need a display: without one, refused before anything is made.
  status=0
  out=$(env -u DISPLAY TRY_WORK_DIR="$work/try-show" bash "$root/tools/try.sh" --show "$medium" "$build" 2>&1) || status=$?
  before=$failures
  [ "$status" -eq 2 ] || fail "show: exit status $status, not 2: $out"
  grep -qF "needs a display" <<<"$out" || fail "show: does not say it needs a display: $out"
  [ ! -e "$work/try-show/wineprefix" ] || fail "show: a prefix was made"
  expect_last_line show 2
  [ "$failures" -gt "$before" ] || echo "ok: --show without a display gives 2"
  finish
  ;;

installers)
  # Installers as makers ship them, run beside the rows below: SETUP.EXE a bootstrapper, the
  # stand-in installer beside it doing the work (tests/try/bootstrapper.cpp).
  boot=$work/bootstrapper
  cp -r "$medium" "$boot"
  cp "$build/tests/try_bootstrapper.exe" "$boot/Tarnwick/SETUP.EXE"
  cp "$build/testdoubles/stand_in_installer.exe" "$boot/Tarnwick/install.exe"
  # A bound below the default, so that a box left unanswered fails in a minute.
  try_beside question "$boot" TARNWICK_TRY_BOOTSTRAP=question TRY_CASE_SECONDS=60
  try_beside breakaway "$boot" TARNWICK_TRY_BOOTSTRAP=breakaway TRY_CASE_SECONDS=60 "$hold"
  try_beside crash "$boot" TARNWICK_TRY_BOOTSTRAP=crash TRY_CASE_SECONDS=60

  # An installer that fails: exit code 1603 and 1.20 registered where 1.30 should be.
  try failing "$medium" TARNWICK_INSTALLER_EXIT=1603 TARNWICK_INSTALLER_VERSION=00011400
  before=$failures
  [ "$status" -eq 4 ] || fail "failing: exit status $status, not 4"
  expect_last_line failing 4
  for row in "not registered  -        1               1603        1.20              NO: exit code 1603; 1.20 registered after" \
             "1.20            103      2               1603,1603   1.20              NO: exit codes 1603, 1603; 1.20 registered after" \
             "1.30            102      0               -           1.30              yes"; do
    grep -qxF -- "$row" <<<"$out" || fail "failing: no row '$row' in: $(tail -n 8 <<<"$out")"
  done
  grep -qF "a case did not go as it would with a working installer" <<<"$out" || fail "failing: the exit status is not explained"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: a failing installer gives 4"

  # An installer that never ends, and one that waits at its own window: each case ends after
  # TRY_CASE_SECONDS; the installer is listed as still running, with its window, and counted.
  window=$work/window
  cp -r "$medium" "$window"
  cp "$build/tests/try_window_installer.exe" "$window/Tarnwick/SETUP.EXE"
  for c in "hanging|$medium|TARNWICK_INSTALLER_HOLD_MS=600000" "window|$window|TARNWICK_TRY_NOTHING=1"; do
    IFS='|' read -r name m setting <<<"$c"
    started=$(date +%s)
    try "$name" "$m" TRY_CASE_SECONDS=17 "$setting"
    took=$(($(date +%s) - started))
    before=$failures
    [ "$status" -eq 4 ] || fail "$name: exit status $status, not 4"
    grep -qF "at most 17 s a case (TRY_CASE_SECONDS)" <<<"$out" || fail "$name: the limit is not said"
    [ "$(grep -c '^  (still running after 15 s: M:\\TarnwickSetup.exe, M:\\Tarnwick\\SETUP.EXE)$' <<<"$out")" -eq 2 ] ||
      fail "$name: no line at 15 s of what still runs in the first two cases"
    [ "$(grep -c '^     exit code    (still running after 1[78] s, ended by make try)$' <<<"$out")" -eq 2 ] ||
      fail "$name: the installer is not listed as still running in the first two cases"
    [ "$(grep -c "^the launcher's exit code: (still running after 1[78] s, ended by make try)$" <<<"$out")" -eq 2 ] ||
      fail "$name: the launcher is not listed as still running"
    grep -qxF "not registered  -        1               running     $([ "$name" = hanging ] && echo '1.30' || echo '-   ')              NO: exit code still running$([ "$name" = window ] && echo '; not registered after')" <<<"$out" ||
      fail "$name: the first row: $(tail -n 8 <<<"$out")"
    grep -q "^1.20            103      1               running" <<<"$out" || fail "$name: the second row: $(tail -n 8 <<<"$out")"
    if [ "$name" = window ]; then
      [ "$(grep -c '^     its window   "Example Setup Wizard" was open$' <<<"$out")" -eq 2 ] || fail "window: its window is not named"
    fi
    [ "$took" -lt 150 ] || fail "$name: took $took s for two cases of 17 s"
    [ ! -e "$work/try-$name/wineprefix" ] || fail "$name: the throwaway prefix was left behind"
    [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: $name installer: listed as still running, counted (${took} s)"
  done

  # Its question in a box is seen under what the user sees, with the program that showed it, and
  # answered with its default button (Yes): the cases go on as with a working installer. Only
  # the launcher's own boxes count as its messages.
  collect question
  before=$failures
  [ "$status" -eq 0 ] || fail "question: exit status $status, not 0"
  grep -qF -- "$table" <<<"$out" || fail "question: no table as expected"
  [ "$(grep -cxF '  message box "Example Setup"   (shown by M:\Tarnwick\SETUP.EXE)' <<<"$out")" -eq 3 ] ||
    fail "question: the installer's three boxes are not shown with the program that showed them"
  [ "$(grep -cxF '    | Install the Tarnwick Service now?' <<<"$out")" -eq 3 ] || fail "question: the box's text"
  [ "$(grep -cxF '    [Yes pressed]' <<<"$out")" -eq 3 ] || fail "question: not answered with its default button, Yes"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: an installer's message box: shown, answered with Yes"

  # It hands its work over to a child started with CREATE_BREAKAWAY_FROM_JOB and ends at once:
  # allowed, the child listed as having left the job and waited for (it holds 2 s after its
  # work, so a case that did not wait could not give its exit code); the cases go on as with a
  # working installer.
  collect breakaway
  before=$failures
  [ "$status" -eq 0 ] || fail "breakaway: exit status $status, not 0"
  grep -qF -- "$table" <<<"$out" || fail "breakaway: no table as expected"
  [ "$(grep -cxF '     started by   M:\Tarnwick\SETUP.EXE' <<<"$out")" -eq 3 ] || fail "breakaway: the child is not listed"
  [ "$(grep -cF "left make try's job (CREATE_BREAKAWAY_FROM_JOB)" <<<"$out")" -eq 3 ] ||
    fail "breakaway: the child is not said to have left the job"
  [ "$(grep -cxF '     exit code    0' <<<"$out")" -eq 6 ] || fail "breakaway: the children were not waited for"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: a child that leaves the job: allowed, listed, waited for"

  # A crash: its code as the Windows status with what it means; the bench's crash handler
  # (cmd.exe, the prefix's AeDebug debugger) is no program the installer started.
  collect crash
  before=$failures
  [ "$status" -eq 4 ] || fail "crash: exit status $status, not 4"
  grep -qxF "not registered  -        1               0xC0000005  -                 NO: exit code 0xC0000005; not registered after" <<<"$out" ||
    fail "crash: the first row: $(tail -n 8 <<<"$out")"
  [ "$(grep -cxF '     exit code    0xC0000005 (the program crashed: an access violation)' <<<"$out")" -eq 3 ] ||
    fail "crash: the exit code and its meaning"
  grep -qi '^  [0-9]*\. .*cmd\.exe' <<<"$out" && fail "crash: the crash handler is listed as a program the installer started"
  [ "$(grep -cF "the system's crash handler ran" <<<"$out")" -eq 3 ] || fail "crash: the crash handler is not named under the crash"
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: a crashing installer: 0xC0000005, an access violation"
  finish
  ;;

stopped)
  trywork=$work/try-stopped
  prefix_procs() { grep -lsz "^WINEPREFIX=$trywork/wineprefix\$" /proc/[0-9]*/environ | cut -d/ -f3 || true; }
  # make_try LOG MEDIUM [VAR=value...]: make try in a session of its own, its installer holding;
  # the session's id in $!.
  make_try() {
    local log=$1 m=$2
    shift 2
    python3 -c 'import os, sys; os.setsid(); os.execvp(sys.argv[1], sys.argv[1:])' \
      env -u MAKEFLAGS -u MAKELEVEL TRY_WORK_DIR="$trywork" TARNWICK_INSTALLER_HOLD_MS=600000 "$@" \
      make -s -C "$root" try MEDIUM="$m" >"$log" 2>&1 &
  }
  started() { grep -q '^starting "M:' "$1"; }

  # Three at once on one work folder: one runs, the others are refused as documented. A fourth
  # beside them, in a work folder of its own, gets as far as its medium (which has no launcher:
  # exit status 1). No build step fails for any of them.
  mkdir -p "$work/no-launcher/Tarnwick"
  cp "$medium/Tarnwick/SETUP.EXE" "$work/no-launcher/Tarnwick/"
  pids=()
  for n in 1 2 3; do
    make_try "$work/parallel-$n.log" "$medium"
    pids+=($!)
  done
  make_try "$work/parallel-own.log" "$work/no-launcher" TRY_WORK_DIR="$work/try-own"
  own=$!
  make_pid=
  log=
  for _ in $(seq 1200); do
    for n in 1 2 3; do
      if [ -z "$make_pid" ] && started "$work/parallel-$n.log"; then
        make_pid=${pids[n - 1]}
        log=$work/parallel-$n.log
      fi
    done
    [ -n "$make_pid" ] && break
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$make_pid" ] || fail "parallel: no run began its first case: $(cat "$work"/parallel-*.log)"
  for n in 1 2 3; do
    [ "${pids[n - 1]}" = "$make_pid" ] && continue
    wait "${pids[n - 1]}" || true
    grep -qF "another make try is using $trywork" "$work/parallel-$n.log" ||
      fail "parallel: run $n was not refused as documented: $(cat "$work/parallel-$n.log")"
    grep -q "^try: exit status 2: " "$work/parallel-$n.log" || fail "parallel: run $n does not give its status"
  done
  wait "$own" || true
  grep -qF "has no launcher" "$work/parallel-own.log" && grep -q "^try: exit status 1: " "$work/parallel-own.log" ||
    fail "parallel: the run in its own work folder did not get to its medium: $(cat "$work/parallel-own.log")"
  for f in "$work"/parallel-*.log; do
    grep -qiE "cmake error|configure_file|build of .* failed|could not build" "$f" &&
      fail "parallel: ${f##*/} failed in its build step: $(cat "$f")"
  done
  [ "$failures" -gt 0 ] || echo "ok: four make try at once: one runs, two refused, one in its own folder, no build step failed"

  # The one that runs is stopped by SIGTERM to make.
  sleep 3   # the launcher and its installer run
  [ -n "$(prefix_procs)" ] || fail "no Wine process of the prefix seen while it ran"

  # A second make try on the same folder meanwhile is refused, and does not disturb the first.
  status=0
  second=$(TRY_WORK_DIR="$trywork" bash "$root/tools/try.sh" "$medium" "$build" 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "second run: exit status $status, not 2: $second"
  grep -qF "another make try is using $trywork" <<<"$second" || fail "second run: no clear refusal: $second"
  [ -d "$trywork/wineprefix" ] || fail "second run: the first run's prefix went"

  signalled=$(date +%s.%N)
  kill -TERM "$make_pid"
  for _ in $(seq 100); do
    pgrep -s "$make_pid" >/dev/null || [ -n "$(prefix_procs)" ] || break
    sleep 0.1
  done
  took=$(python3 -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$signalled")
  if pgrep -s "$make_pid" >/dev/null || [ -n "$(prefix_procs)" ]; then
    fail "processes still run ${took} s after the signal: $(pgrep -a -s "$make_pid" | head -n 5) $(prefix_procs)"
    kill -KILL $(pgrep -s "$make_pid") $(prefix_procs) 2>/dev/null || true
  fi
  wait "$make_pid" || true
  for left in wineprefix disc wine-drive-m; do
    [ ! -e "$trywork/$left" ] || fail "stopped: $left was left behind"
  done
  grep -qF "try: stopped; everything it started was ended and its prefix removed" "$log" || fail "stopped: not said: $(cat "$log")"
  grep -q "^try: exit status 143: " "$log" || fail "stopped: the status line: $(cat "$log")"
  [ "$failures" -gt 0 ] || echo "ok: stopped, everything ended ${took} s after SIGTERM, second run refused"

  # The next run is killed outright, make and its group: its work goes on in a group of its own
  # and holds the prefix. It begins as a clean run does: the stopped one left nothing.
  log=$work/killed.log
  make_try "$log" "$medium"
  make_pid=$!
  for _ in $(seq 1200); do
    started "$log" && break
    kill -0 "$make_pid" 2>/dev/null || break
    sleep 0.1
  done
  started "$log" || fail "the run after the stop did not begin its first case: $(cat "$log")"
  grep -q "was killed; ending what it left" "$log" && fail "the stopped run left something behind: $(cat "$log")"
  sleep 2
  kill -KILL -- -"$make_pid"
  wait "$make_pid" 2>/dev/null || true
  sleep 1
  [ -n "$(prefix_procs)" ] || fail "killed: nothing of the killed run went on (the row shows nothing)"

  # The next run on the same folder ends what the killed one left, waits for it, and is clean.
  status=0
  out=$(env "$hold" TRY_WORK_DIR="$trywork" bash "$root/tools/try.sh" "$medium" "$build" 2>&1) || status=$?
  before=$failures
  expect_working stopped folder
  grep -qF "(an earlier make try on $trywork was killed; ending what it left running)" <<<"$out" ||
    fail "after the kill: what the killed run left is not said to be ended"
  if pgrep -s "$make_pid" >/dev/null; then
    fail "after the kill: the killed run's processes still run: $(pgrep -a -s "$make_pid" | head -n 5)"
    kill -KILL $(pgrep -s "$make_pid") 2>/dev/null || true
  fi
  [ "$failures" -gt "$before" ] && echo "$out" >&2 || echo "ok: a run after kill -KILL ends what it left and is clean"
  finish
  ;;
*)
  echo "usage: check.sh media|installers|stopped BUILD_DIR WORK" >&2
  exit 2
  ;;
esac
