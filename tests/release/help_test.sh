#!/usr/bin/env bash
# Every script and program a newcomer runs answers --help: its usage on stdout, exit code 0, and
# nothing else done. A program given arguments it does not take says its usage on stderr.
#   help_test.sh WINE_EXEC PROGRAM.exe...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_exec=$1
shift
. "$root/testsupport/checks.sh"

# help NAME COMMAND...: exit 0 and a usage of a few lines on stdout.
help() {
  local name=$1 status=0 out
  shift
  out=$("$@" --help 2>/dev/null) || status=$?
  if [ "$status" -ne 0 ] || [ "$(grep -c . <<<"$out")" -lt 2 ]; then
    fail "$name --help: exit $status, stdout: $out"
  else
    echo "ok: $name --help ($(head -n 1 <<<"$out"))"
  fi
}

# The scripts run nothing else with --help: they end before their work begins (a release, a
# debootstrap, an install), so running them here is safe.
for script in tools/demo.sh tools/demo-service.sh tools/distro-check.sh tools/make-sdk.sh tools/release.sh \
              tools/release-check.sh tools/setup-debian.sh bench/run-bench.sh bench/launcher_size.sh \
              tools/pictures/screenshots.sh; do
  help "$script" bash "$root/$script"
done
for script in "$root"/tools/*.py; do
  help "tools/${script##*/}" python3 "$script"
done
# make help names every target of the Makefile, one line each.
targets=$(sed -n 's/^\.PHONY: //p' "$root/Makefile" | tr ' ' '\n')
listed=$(env -u MAKEFLAGS -u MAKELEVEL make -s --no-print-directory -C "$root" help | awk '{ print $2 }')
[ "$(sort <<<"$targets")" = "$(sort <<<"$listed")" ] ||
  fail "make help lists other targets than .PHONY: $(diff <(sort <<<"$targets") <(sort <<<"$listed") | grep '^[<>]' | tr '\n' ' ')"

for program in "$@"; do
  help "${program##*/}" "$wine_exec" "$program"
  # Programs that read their command line for usage: a wrong one is said, not silently refused.
  case ${program##*/} in
    dialog_viewer.exe | window_shot.exe | box_watcher.exe | pipe_bench.exe | check_bench.exe)
      status=0
      err=$("$wine_exec" "$program" --no-such-option 2>&1 >/dev/null) || status=$?
      if [ "$status" -ne 2 ] || ! grep -q '^usage: ' <<<"$err"; then
        fail "${program##*/} --no-such-option: exit $status, stderr: $err"
      fi
      ;;
  esac
done
finish
