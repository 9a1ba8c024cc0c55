#!/usr/bin/env bash
# The launcher at work on a sample setup medium, under Wine (make demo):
#   build/demo/medium/TarnwickSetup.exe      the launcher
#   build/demo/medium/Tarnwick/SETUP.EXE     the sample installer: like the real one, it
#                                            removes a registered version or installs 1.30
#   build/demo/medium/Tarnwick/TarnwickService.exe   the sample Tarnwick Service it installs
# tried with tools/try.sh: a fresh install, an upgrade from 1.20 and a system that is already
# current, each with what the user sees (every message box), each installer run (path, command
# line, exit code) and the registration afterwards; after the fresh install and the upgrade the
# running service (tools/demo-service.sh), and after the last case a prefix without it.
#
#   tools/demo.sh [--show] [BUILD_DIR]        BUILD_DIR defaults to build/i686-release
#
# Headless by default: the boxes are real windows, read and answered with OK from outside.
# With --show (needs $DISPLAY) they appear on the display and you press OK yourself.
set -euo pipefail
. "$(dirname "$0")/help.sh"
. "$(dirname "$0")/../tests/wine/fixed_layout.sh"

cd "$(dirname "$0")/.."
root=$PWD

show=()
if [ "${1:-}" = "--show" ]; then
  show=(--show)
  shift
fi
build=${1:-build/i686-release}
build=$(cd "$build" && pwd)

launcher=$build/launcher/TarnwickSetup.exe
installer=$build/service_kit/sample_installer.exe
service=$build/service_kit/TarnwickService.exe
for f in "$launcher" "$installer" "$service" "$build/tools/run_watched/run_watched.exe"; do
  if [ ! -f "$f" ]; then
    echo "missing $f: build the i686 release first (make demo does)" >&2
    exit 1
  fi
done

demo=$root/build/demo
medium=$demo/medium
rm -rf "$medium"
mkdir -p "$medium/Tarnwick"
cp "$launcher" "$medium/TarnwickSetup.exe"
cp "$installer" "$medium/Tarnwick/SETUP.EXE"
cp "$service" "$medium/Tarnwick/TarnwickService.exe"

echo "The sample medium: TarnwickSetup.exe beside Tarnwick\\SETUP.EXE, the sample installer"
echo "(it removes a registered version, else installs the sample service 1.30, as the real one"
echo "does), and Tarnwick\\TarnwickService.exe."
# The service as the system sees it after each case: running after the fresh install and the
# upgrade (a new process then), and taken away after the last case.
export TRY_AFTER_CASE="bash '$root/tools/demo-service.sh' '$build' \"\$WINEPREFIX\" after-case"
TRY_WORK_DIR=$demo/try exec bash "$root/tools/try.sh" "${show[@]}" "$medium" "$build"
