#!/usr/bin/env bash
# The launcher at work on a sample setup medium, under Wine:
#   build/demo/medium/TarnwickSetup.exe      the launcher
#   build/demo/medium/Tarnwick/SETUP.EXE     a stand-in installer that, like the real one,
#                                            removes a registered version or installs 1.30
# Three cases: a fresh install, an upgrade from 1.20, and a system that is already current.
# For each it prints what the user sees (every message box) and what happened (each
# installer run with its command line and folder, and the registration afterwards).
#
#   tools/demo.sh [--show] [BUILD_DIR]        BUILD_DIR defaults to build/i686-release
#
# Headless by default: the boxes are real windows in the bench's prefix, read and answered
# with OK by box_watcher.exe. With --show (needs $DISPLAY) they appear on the display, in a
# prefix of their own with a real graphics driver, and you press OK yourself.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

show=0
if [ "${1:-}" = "--show" ]; then
  show=1
  shift
fi
build=${1:-build/i686-release}
build=$(cd "$build" && pwd)

launcher=$build/launcher/TarnwickSetup.exe
installer=$build/testdoubles/stand_in_installer.exe
watcher=$build/testsupport/box_watcher.exe
for f in "$launcher" "$installer" "$watcher"; do
  if [ ! -f "$f" ]; then
    echo "missing $f: build the i686 release first (make demo does)" >&2
    exit 1
  fi
done

demo=$root/build/demo
medium=$demo/medium
log=$demo/installer-log.txt
rm -rf "$medium"
mkdir -p "$medium/Tarnwick"
cp "$launcher" "$medium/TarnwickSetup.exe"
cp "$installer" "$medium/Tarnwick/SETUP.EXE"

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
started_here=0
if [ "$show" -eq 1 ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "--show needs a display: DISPLAY is not set" >&2
    exit 1
  fi
  # A prefix of its own: the bench's prefix draws nothing (null graphics driver).
  export WINEPREFIX=$demo/wineprefix-display
  if [ ! -f "$WINEPREFIX/.tarnwick-demo-v1" ]; then
    echo "(making a Wine prefix for the display in $WINEPREFIX, once)"
    . tests/wine/prefix.sh
    tarnwick_new_prefix x11
    touch "$WINEPREFIX/.tarnwick-demo-v1"
  fi
  wineserver -p </dev/null >/dev/null 2>&1 && started_here=1 || true
  watch_mode=(--observe)
else
  export WINEPREFIX=$build/wineprefix
  unset DISPLAY WAYLAND_DISPLAY
  # A session that is already running (tests, say) is used as it is and left running.
  if bash tests/wine/bench.sh start "$WINEPREFIX" 2>/dev/null; then
    started_here=1
  fi
  watch_mode=()
fi
stop_session() {
  if [ "$started_here" -eq 1 ]; then
    if [ "$show" -eq 1 ]; then
      wineserver -k </dev/null >/dev/null 2>&1 || true
    else
      bash tests/wine/bench.sh stop "$WINEPREFIX"
    fi
  fi
}
trap stop_session EXIT

quiet() { "$@" </dev/null >/dev/null 2>&1; }
winpath() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }

service_key='HKLM\SYSTEM\CurrentControlSet\Services\TarnwickService'
parameters_key="$service_key\\Parameters"

# The registration as the launcher sees it: "not registered", or Version and InstallPath.
registration() {
  local out
  if ! out=$(wine reg query "$parameters_key" 2>/dev/null | tr -d '\r'); then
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

# Each run the installer logged: its command line and current folder, decoded, and what it did.
installer_runs() {
  if [ ! -s "$log" ]; then
    echo "  (the installer did not run)"
    return
  fi
  python3 - "$log" <<'EOF'
import sys
runs = open(sys.argv[1], "rb").read().decode("ascii").split("\r\n")
n = 0
for line in runs:
    if not line:
        continue
    n += 1
    fields = dict(part.split("=", 1) for part in line.split(" ")[1:])
    cmdline = bytes.fromhex(fields["cmdline"]).decode("cp1252", "replace")
    cwd = bytes.fromhex(fields["cwd"]).decode("cp1252", "replace")
    print("  run %d: command line %s" % (n, cmdline))
    print("         folder       %s" % cwd)
    print("         the installer %s" % {"installed": "installed Tarnwick Service 1.30",
                                          "removed": "removed the installed version",
                                          "recorded": "only recorded the run"}.get(fields["action"], fields["action"]))
EOF
}

medium_w=$(winpath "$medium")
log_w=$(winpath "$log")
export TARNWICK_INSTALLER_MODE=installer
export TARNWICK_INSTALLER_LOG=$log_w

run_case() {
  local title=$1
  echo
  echo "== $title"
  echo "registration before: $(registration)"
  rm -f "$log"
  echo "starting \"$medium_w\\TarnwickSetup.exe\""
  echo "what the user sees:"
  local status=0
  # Wine quotes the path for the Windows command line when it needs quotes.
  # Unbuffered, so a box shows here as soon as it shows on the display.
  wine "$watcher" "${watch_mode[@]}" -- "$medium_w\\TarnwickSetup.exe" </dev/null 2>/dev/null |
    sed -u 's/\r$//; s/^/  /' || status=$?
  echo "what happened:"
  installer_runs
  echo "registration after:  $(registration)"
  return "$status"
}

if [ "$show" -eq 1 ]; then
  echo "The boxes appear on $DISPLAY: press OK in each to go on."
fi
echo "Setup medium: $medium_w"
echo "  TarnwickSetup.exe"
echo "  Tarnwick\\SETUP.EXE   (stand-in installer: removes a registered version, else installs 1.30)"

quiet wine reg delete "$service_key" /f || true
run_case "1. Fresh install: the Tarnwick Service is not registered"

quiet wine reg delete "$service_key" /f || true
quiet wine reg add "$parameters_key" /v Version /t REG_DWORD /d 0x00011400 /f
quiet wine reg add "$parameters_key" /v InstallPath /t REG_SZ /d 'C:\Program Files\Tarnwick' /f
run_case "2. Upgrade: Tarnwick Service 1.20 is installed"

run_case "3. Already current: the upgrade above left 1.30 installed"

quiet wine reg delete "$service_key" /f || true
echo
echo "(the demo's registration was removed again)"
