#!/usr/bin/env bash
# The launcher at work on a sample setup medium, under Wine (make demo):
#   build/demo/medium/TarnwickSetup.exe      the launcher
#   build/demo/medium/Tarnwick/SETUP.EXE     a stand-in installer that, like the real one,
#                                            removes a registered version or installs 1.30
# tried with tools/try.sh: a fresh install, an upgrade from 1.20 and a system that is already
# current, each with what the user sees (every message box), each installer run (path, command
# line, exit code, and the folder it ran in) and the registration afterwards.
#
#   tools/demo.sh [--show] [BUILD_DIR]        BUILD_DIR defaults to build/i686-release
#
# Headless by default: the boxes are real windows, read and answered with OK from outside.
# With --show (needs $DISPLAY) they appear on the display and you press OK yourself.
set -euo pipefail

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
installer=$build/testdoubles/stand_in_installer.exe
for f in "$launcher" "$installer" "$build/testdoubles/run_watched.exe"; do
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

echo "The sample medium: TarnwickSetup.exe beside Tarnwick\\SETUP.EXE, the stand-in installer"
echo "(it removes a registered version, else installs 1.30, as the real one does)."
TRY_WORK_DIR=$demo/try exec bash "$root/tools/try.sh" "${show[@]}" "$medium" "$build"
