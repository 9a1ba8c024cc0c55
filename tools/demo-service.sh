#!/usr/bin/env bash
# The sample Tarnwick Service in the demo, under Wine: what the system sees of it.
#
#   tools/demo-service.sh BUILD_DIR WINEPREFIX running
#       the service as the support library and the service control manager see it
#       (IsServiceRunning("TarnwickService"), its process, its registration), tarnwick-check
#       with every check against it (--exchange 0107) and one tarnwick-call exchange.
#       Exit code 1 unless it runs and every check passes.
#   tools/demo-service.sh BUILD_DIR WINEPREFIX removed
#       removes a sample service that is still registered, with the sample installer, then shows
#       that the prefix holds no service. Exit code 1 when one is left.
#   tools/demo-service.sh BUILD_DIR WINEPREFIX after-case CASE
#       after a case of tools/try.sh: running, or removed after the last case ("1.30").
#
# BUILD_DIR is an i686 or x86_64 build tree with the kit built (service_state, tarnwick-check,
# tarnwick-call, sample_installer); the caller runs the Wine session of WINEPREFIX.
set -euo pipefail
. "$(dirname "$0")/help.sh"
. "$(dirname "$0")/../tests/wine/fixed_layout.sh"

build=${1:?usage: tools/demo-service.sh BUILD_DIR WINEPREFIX running|removed|after-case CASE}
export WINEPREFIX=${2:?usage: tools/demo-service.sh BUILD_DIR WINEPREFIX running|removed|after-case CASE}
step=${3:?usage: tools/demo-service.sh BUILD_DIR WINEPREFIX running|removed|after-case CASE}
build=$(cd "$build" && pwd)
kit=$build/service_kit
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
for f in service_state tarnwick-check tarnwick-call sample_installer; do
  if [ ! -f "$kit/$f.exe" ]; then
    echo "missing $kit/$f.exe: build the kit first" >&2
    exit 1
  fi
done

show() { sed -u 's/\r$//; s/^/  /'; }
state() { wine "$kit/service_state.exe" </dev/null 2>/dev/null | show; return "${PIPESTATUS[0]}"; }

if [ "$step" = after-case ]; then
  step=running
  [ "${4:-}" = 1.30 ] && step=removed
fi

case $step in
running)
  status=0
  echo "the service:"
  state || status=1
  echo "tarnwick-check --exchange 0107 --text \"Tarnwick demo\":"
  wine "$kit/tarnwick-check.exe" --exchange 0107 --text "Tarnwick demo" </dev/null 2>&1 | show ||
    status=1
  echo "tarnwick-call 0107 \"Tarnwick demo\":"
  wine "$kit/tarnwick-call.exe" 0107 "Tarnwick demo" </dev/null 2>&1 | show || status=1
  exit "$status"
  ;;
removed)
  if wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\TarnwickService\Parameters' \
      </dev/null >/dev/null 2>&1; then
    echo "removing the sample service with the sample installer"
    wine "$kit/sample_installer.exe" </dev/null >/dev/null 2>&1 || true
  fi
  echo "the prefix afterwards:"
  if state; then
    echo "  the service still runs" >&2
    exit 1
  fi
  if wine sc query TarnwickService </dev/null 2>/dev/null | grep -q SERVICE_NAME; then
    echo "  a TarnwickService is still installed" >&2
    exit 1
  fi
  echo "  no service left"
  ;;
*)
  echo "usage: tools/demo-service.sh BUILD_DIR WINEPREFIX running|removed|after-case CASE" >&2
  exit 2
  ;;
esac
