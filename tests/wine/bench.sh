#!/usr/bin/env bash
# The Wine test bench: a private, headless prefix inside the build tree.
#   bench.sh start PREFIX   make the prefix if needed and start a fresh session: a session left
#                           running is ended, the temporary folders and drives M: and T: emptied
#   bench.sh stop  PREFIX   end every Wine process of the prefix
#   bench.sh end-tests PREFIX   end what the try and picture tests of the prefix's build tree
#                           started, there or in a test run that was killed: their scripts, the
#                           make try runs and Xvfb they started, the Wine processes of their own
#                           prefixes. Run before those tests and after them, so that nothing of
#                           one run holds a lock, a display or a prefix of the next.
# Every Wine program started here has its streams redirected: Wine's helper processes
# (wineserver, explorer, services) live on and would otherwise hold CTest's pipes open.
set -eu
. "$(dirname "$0")/fixed_layout.sh"
cmd=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

quiet() { "$@" </dev/null >/dev/null 2>&1; }
. "$(dirname "$0")/prefix.sh"

# What a run that was killed may have left: its processes, its case folders (Wine hands out the
# same process ids again, so a new run could take them for its own) and files on the drives.
clear_leftovers() {
  quiet wineserver -k || true
  quiet wineserver -w || true
  local folder
  for folder in "$WINEPREFIX"/drive_c/users/*/Temp "$WINEPREFIX"/drive_c/users/*/AppData/Local/Temp \
                "$WINEPREFIX"/drive_c/windows/temp "$WINEPREFIX"/../wine-drive-m "$WINEPREFIX"/../wine-drive-t \
                "$WINEPREFIX"/../wine-share; do
    [ -d "$folder" ] && [ ! -L "$folder" ] || continue
    chmod -R u+w "$folder"   # the medium's image on M: is read-only, like a pressed disc
    find "$folder" -mindepth 1 -delete
  done
}

# The try tests' and the pictures' work: their scripts by their command lines, what those
# started by its environment, then the Wine processes of their prefixes.
tree=$(cd "$WINEPREFIX/.." 2>/dev/null && pwd || true)
end_tests_work() {
  [ -n "$tree" ] || return 0
  local pids=() pid args
  for pid in $(grep -lsz -e "^WINEPREFIX=$tree/try-test/" -e "^TRY_WORK_DIR=$tree/try-test/" \
                 -e "^WINEPREFIX=$tree/screenshots/" /proc/[0-9]*/environ | cut -d/ -f3); do
    pids+=("$pid")
  done
  for pid in $(grep -lsz -e '/tests/try/check\.sh$' -e '/tools/pictures/screenshots\.sh$' /proc/[0-9]*/cmdline |
               cut -d/ -f3); do
    args=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null) || continue
    grep -qxF -e "$tree" -e "$tree/" <<<"$args" && pids+=("$pid")
  done
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  local tries=0
  while kill -0 "${pids[@]}" 2>/dev/null && [ "$tries" -lt 30 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
  local prefix
  for prefix in $(find "$tree/try-test" "$tree/screenshots" -maxdepth 4 -type d -name wineprefix 2>/dev/null); do
    WINEPREFIX=$prefix quiet wineserver -k || true
    WINEPREFIX=$prefix quiet wineserver -w || true
  done
}

case "$cmd" in
start)
  if [ ! -f "$WINEPREFIX/.tarnwick-bench-v3" ]; then
    # Null graphics driver: windows and message boxes are real but not drawn.
    tarnwick_new_prefix null
    # Drive M: is a CD-ROM drive, for a setup medium's image extracted into its folder. Wine
    # learns drive types when its session starts, so this comes before the session ends below.
    quiet wine reg add 'HKLM\Software\Wine\Drives' /v m: /d cdrom /f /reg:64
    mkdir -p "$WINEPREFIX/../wine-drive-m"
    ln -sfn ../../wine-drive-m "$WINEPREFIX/dosdevices/m:"
    quiet wineserver -w
    # Drive T: is an empty folder of the build tree, for programs that must run from a drive root.
    mkdir -p "$WINEPREFIX/../wine-drive-t"
    ln -sfn ../../wine-drive-t "$WINEPREFIX/dosdevices/t:"
    touch "$WINEPREFIX/.tarnwick-bench-v3"
  fi
  # A network share, \\localhost\tarnwick: Wine reaches \\server\share through
  # dosdevices/unc/server/share, here an empty folder of the build tree.
  mkdir -p "$WINEPREFIX/../wine-share" "$WINEPREFIX/dosdevices/unc/localhost"
  ln -sfn ../../../../wine-share "$WINEPREFIX/dosdevices/unc/localhost/tarnwick"
  clear_leftovers
  quiet wineserver -p || true
  quiet wine cmd /c exit
  ;;
stop)
  quiet wineserver -k || true
  quiet wineserver -w || true
  ;;
end-tests)
  end_tests_work
  ;;
*)
  echo "usage: bench.sh start|stop|end-tests PREFIX" >&2
  exit 2
  ;;
esac
