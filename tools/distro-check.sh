#!/usr/bin/env bash
# The README's commands as a new user runs them, in a fresh minimal Debian root:
#
#   tools/distro-check.sh [bookworm|trixie]     (as root; make distro-check DIST=...)
#
# Makes (once, then kept as build/distro-check/DIST-minbase.tar) a `debootstrap --variant=minbase`
# root of that release, unpacks it anew into build/distro-check/DIST-root, mounts /proc, /sys,
# /dev, /dev/pts and /dev/shm there, clones the last commit into /src/tarnwick and runs in it,
# one after the other: the set-up line, make test, make demo, make release, make screenshots
# and make size-bench. Prints a table of command, result and time; each command's output is in
# build/distro-check/DIST-logs/. Everything it mounted is unmounted and every process it started
# in the root is ended on every way out (also Ctrl-C). The root stays for a look until the next
# run. JOBS and CTEST_JOBS (default 4) go to the make commands; DEBIAN_MIRROR names the mirror.
set -euo pipefail
. "$(dirname "$0")/help.sh"

cd "$(dirname "$0")/.."
repo=$PWD
dist=${1:-bookworm}
case "$dist" in
  bookworm|trixie) ;;
  *) echo "usage: tools/distro-check.sh bookworm|trixie" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "distro-check needs root (debootstrap, mount, chroot)" >&2
  exit 2
fi
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-4}
ctest_jobs=${CTEST_JOBS:-4}

commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not checked; the root gets commit $commit"
fi

work=$repo/build/distro-check
root=$work/$dist-root
seed=$work/$dist-minbase.tar
logs=$work/$dist-logs
mkdir -p "$work"

# The mounts below the root, deepest first.
mounts_under_root() {
  awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# Processes whose root is our root (wineserver, Xvfb and what a failed command left behind).
processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
unmount_all() {
  local pids m
  pids=$(processes_in_root)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    sleep 2
    pids=$(processes_in_root)
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  fi
  for m in $(mounts_under_root); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
}

declare -a names results times
started=$(date +%s)
t0=$started
table() {
  echo
  echo "distro-check $dist, commit ${commit:0:12}"
  printf '  %-28s %-8s %8s\n' command result time
  local i
  for i in "${!names[@]}"; do
    # A command cut short by a signal has no result yet.
    printf '  %-28s %-8s %7ss\n' "${names[$i]}" "${results[$i]:-stopped}" "${times[$i]:-$(( $(date +%s) - t0 ))}"
  done
  printf '  %-28s %-8s %7ss\n' "(all, with the root)" "" "$(( $(date +%s) - started ))"
}
finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  unmount_all
  if [ -n "$(mounts_under_root)" ]; then
    echo "still mounted under $root:" >&2
    mounts_under_root >&2
    status=1
  fi
  [ "${#names[@]}" -eq 0 ] || table
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A run that was killed may have left mounts: never delete through them.
unmount_all
if [ -n "$(mounts_under_root)" ]; then
  echo "cannot unmount what is mounted under $root" >&2
  exit 1
fi

if [ ! -f "$seed" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  echo "== debootstrap --variant=minbase $dist (once; kept as $seed)"
  rm -rf --one-file-system "$work/$dist-seed"
  debootstrap --variant=minbase "$dist" "$work/$dist-seed" "$mirror" >"$work/$dist-seed.log" 2>&1 ||
    { echo "debootstrap failed, see $work/$dist-seed.log" >&2; exit 1; }
  tar -C "$work/$dist-seed" -cf "$seed.part" .
  mv "$seed.part" "$seed"
  rm -rf --one-file-system "$work/$dist-seed"
fi

echo "== a fresh $dist root in $root"
rm -rf --one-file-system "$root" "$logs"
mkdir -p "$root" "$logs"
tar -C "$root" -xf "$seed"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No package starts a daemon in the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --make-private "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

git clone -q --no-checkout "$repo" "$root/src/tarnwick"
git -C "$root/src/tarnwick" checkout -q --detach "$commit"

# The README's commands, in its order of need: the set-up line first.
commands=(
  "bash tools/setup-debian.sh"
  "make test"
  "make demo"
  "make release"
  "make screenshots"
  "make size-bench"
)
failed=0
for i in "${!commands[@]}"; do
  cmd=${commands[$i]}
  names+=("$cmd")
  log=$logs/$((i + 1))-${cmd//[^a-z0-9-]/_}.log
  echo "== $cmd   (log: $log)"
  t0=$(date +%s)
  rc=0
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    JOBS="$jobs" CTEST_JOBS="$ctest_jobs" ${SCREENSHOT_DISPLAYS:+SCREENSHOT_DISPLAYS="$SCREENSHOT_DISPLAYS"} \
    bash -c "cd /src/tarnwick && $cmd" </dev/null >"$log" 2>&1 &
  # In the background, so a signal to this script alone runs its trap at once.
  wait $! || rc=$?
  times+=("$(( $(date +%s) - t0 ))")
  if [ "$rc" -eq 0 ]; then
    results+=("ok")
  else
    results+=("FAIL($rc)")
    failed=1
    tail -n 30 "$log" | sed 's/^/    /'
  fi
  # Nothing of one command outlives it.
  pids=$(processes_in_root)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
done
exit "$failed"
