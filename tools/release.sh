#!/usr/bin/env bash
# Builds the release into dist/ (make release):
#   TarnwickSetup.exe                 the i686 Release launcher (signed when a key is given)
#   tarnwick-setup-<version>.iso      the setup medium: the launcher, AUTORUN.INF, Tarnwick\
#   tarnwick-sdk-<version>-*.zip      the SDK for i686 and x86_64 (tools/make-sdk.sh)
#   SHA256SUMS                        every other file's SHA-256
#
# Settings (environment):
#   INSTALLER_DIR=<folder>            the installer folder for Tarnwick\ (SETUP.EXE and what lies
#                                     beside it); unset: the stand-in installer, a sample medium
#   SIGN_PKCS12=<file.p12>            sign the launcher with this key and certificate,
#   SIGN_PASSWORD_FILE=<file>         whose password is this file's first line
#   SIGN_TIMESTAMP_URL=<url>          add an RFC 3161 time stamp from this server
#   SOURCE_DATE_EPOCH=<seconds>       every time stamp of the outputs; default: the last commit's
#   DIST_DIR, RELEASE_BUILD_DIR       where the results and the build go (dist/, build/release)
#
# Everything is made in a staging folder beside dist/; dist/ is replaced only when all of it
# worked, so a failed or stopped run leaves dist/ as it was. Before anything is built, the inputs
# are checked: the signing key (code signing, valid now) and the installer folder
# (tools/medium_check.py: names and paths Windows reads through Joliet, file types, SETUP.EXE a
# program Windows can start on i386 or AMD64, the medium's size), which is then copied to the
# medium's folder and checked again there. After the image is made, its Joliet tree is read back and compared with that folder.
set -euo pipefail
. "$(dirname "$0")/help.sh"

cd "$(dirname "$0")/.."
root=$PWD

# The work runs as a process group of its own, so that a stop (make passes SIGTERM on to its
# recipe, a terminal sends SIGINT to the foreground group) ends every tool it started at once,
# not only the shell that waits for them.
if [ -z "${TARNWICK_RELEASE_GROUP:-}" ]; then
  set -m
  TARNWICK_RELEASE_GROUP=1 bash "$0" "$@" &
  group=$!
  set +m
  . "$root/tools/process_group.sh"
  stop() {
    trap '' TERM INT HUP
    end_group "$1" "$group"
    exit "$2"
  }
  trap 'stop TERM 143' TERM
  trap 'stop INT 130' INT
  trap 'stop HUP 129' HUP
  status=0
  wait "$group" || status=$?
  exit "$status"
fi
unset TARNWICK_RELEASE_GROUP
# Nothing of the maker's machine may leak into the outputs: names sort and dates print the same
# everywhere, and new files get the same modes.
export LC_ALL=C TZ=UTC
umask 022

dist=${DIST_DIR:-$root/dist}
build=${RELEASE_BUILD_DIR:-$root/build/release}
jobs=${JOBS:-4}
product="Tarnwick Service Setup"
volume_id=TARNWICK_SETUP

fail() {
  echo "release: error: $*" >&2
  echo "release: $dist was left as it was" >&2
  exit 1
}
warn() { echo "release: warning: $*" >&2; }
# A stop may come while a step's output goes to its log: the word goes to the release's own stderr.
exec 9>&2
stopped() { echo "release: stopped; $dist was left as it was" >&9; exit "$1"; }
trap 'stopped 143' TERM
trap 'stopped 130' INT
trap 'stopped 129' HUP

# ---- The inputs, checked before anything is built or written.

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
else
  epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    fail "SOURCE_DATE_EPOCH is not set and $root has no commit to take the time from"
fi
[[ $epoch =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH must be seconds since 1970, not '$epoch'"
export SOURCE_DATE_EPOCH=$epoch

sample=1
if [ -n "${INSTALLER_DIR:-}" ]; then
  [ -d "$INSTALLER_DIR" ] || fail "INSTALLER_DIR=$INSTALLER_DIR is not a folder"
  # Windows finds the installer whatever the case of its name; the medium keeps the maker's spelling.
  setup_exe=$(find "$INSTALLER_DIR/" -maxdepth 1 -iname SETUP.EXE \( -type f -o -type l \) | head -n 1)
  [ -n "$setup_exe" ] && [ -f "$setup_exe" ] ||
    fail "INSTALLER_DIR=$INSTALLER_DIR holds no SETUP.EXE: the launcher runs Tarnwick\\SETUP.EXE from the medium"
  sample=0
fi

# A private copy of the password file's first line, without its line end (LF or CR LF): openssl
# and osslsigncode each read such files their own way.
password_file=
cleanup_password() { if [ -n "$password_file" ]; then rm -f "$password_file"; fi; }
trap cleanup_password EXIT

signing=0
if [ -n "${SIGN_PKCS12:-}" ]; then
  [ -f "$SIGN_PKCS12" ] && [ -r "$SIGN_PKCS12" ] || fail "SIGN_PKCS12=$SIGN_PKCS12: no such readable file"
  [ -n "${SIGN_PASSWORD_FILE:-}" ] || fail "SIGN_PKCS12 is set, SIGN_PASSWORD_FILE is not: name the file with its password"
  [ -f "$SIGN_PASSWORD_FILE" ] && [ -r "$SIGN_PASSWORD_FILE" ] ||
    fail "SIGN_PASSWORD_FILE=$SIGN_PASSWORD_FILE: no such readable file"
  command -v osslsigncode >/dev/null || fail "osslsigncode is missing (make setup installs it)"
  password=
  IFS= read -r password <"$SIGN_PASSWORD_FILE" || [ -n "$password" ] || true
  password=${password%$'\r'}
  password_file=$(umask 077 && mktemp "${TMPDIR:-/tmp}/release-password.XXXXXX")
  printf '%s' "$password" >"$password_file"
  unset password
  cert=$(openssl pkcs12 -in "$SIGN_PKCS12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null) ||
    fail "cannot open $SIGN_PKCS12 with the password in $SIGN_PASSWORD_FILE (wrong password, or not a PKCS#12 file)"
  openssl pkcs12 -in "$SIGN_PKCS12" -passin "file:$password_file" -nocerts -nodes 2>/dev/null |
    grep -q 'PRIVATE KEY' || fail "$SIGN_PKCS12 holds no private key"
  [ -n "$cert" ] || fail "$SIGN_PKCS12 holds no certificate of its own"
  openssl x509 -noout -ext extendedKeyUsage <<<"$cert" 2>/dev/null | grep -q 'Code Signing' ||
    fail "the certificate in $SIGN_PKCS12 ($(openssl x509 -noout -subject <<<"$cert")) is not for code signing (no Code Signing extended key usage)"
  signer=$(openssl x509 -noout -subject -nameopt oneline <<<"$cert" | sed 's/^subject=//')
  # Without a time stamp Windows judges the signature at the time of use: the certificate must be
  # valid now. The signing time it shows is SOURCE_DATE_EPOCH.
  not_before=$(openssl x509 -noout -startdate <<<"$cert" | sed 's/^notBefore=//')
  not_after=$(openssl x509 -noout -enddate <<<"$cert" | sed 's/^notAfter=//')
  valid_from=$(date -u -d "$not_before" +%s)
  valid_to=$(date -u -d "$not_after" +%s)
  now=$(date -u +%s)
  [ "$now" -le "$valid_to" ] ||
    fail "the certificate in $SIGN_PKCS12 ($signer) has expired: it was valid until $not_after, and Windows judges a signature without a time stamp at the time of use"
  [ "$now" -ge "$valid_from" ] ||
    fail "the certificate in $SIGN_PKCS12 ($signer) is not valid yet: it is valid from $not_before"
  if [ "$epoch" -lt "$valid_from" ] || [ "$epoch" -gt "$valid_to" ]; then
    warn "SOURCE_DATE_EPOCH=$epoch ($(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC')) lies outside the certificate's validity ($not_before to $not_after): the signature's signing time will show that date"
  fi
  signing=1
else
  [ -z "${SIGN_PASSWORD_FILE:-}" ] || fail "SIGN_PASSWORD_FILE is set, SIGN_PKCS12 is not: name the key to sign with"
  [ -z "${SIGN_TIMESTAMP_URL:-}" ] || fail "SIGN_TIMESTAMP_URL is set, SIGN_PKCS12 is not: only a signature gets a time stamp"
fi
command -v xorriso >/dev/null || fail "xorriso is missing (make setup installs it)"

# The installer folder is copied to the medium's folder before anything is built, and the copy
# is checked again: the disc holds what was checked, and a file that cannot be read, or that
# changes meanwhile, stops the release here.
mkdir -p "$build"
work=$build/release-work
medium=$work/medium
rm -rf "$work"
mkdir -p "$work"
size_warned=0
if [ "$sample" -eq 0 ]; then
  echo "release: checking and copying $INSTALLER_DIR"
  # The launcher and AUTORUN.INF take well under a MiB beside the installer folder.
  status=0
  found=$(python3 -X utf8 "$root/tools/medium_check.py" stage "$INSTALLER_DIR" "$medium/Tarnwick" 1048576) || status=$?
  if grep -q '^warning: ' <<<"$found"; then
    warn "$(sed -n 's/^warning: //p' <<<"$found")"
    size_warned=1
  fi
  case $status in
    0) ;;
    1) fail "INSTALLER_DIR=$INSTALLER_DIR cannot go on the medium as it is:
$(sed -n 's/^refuse: /  /p' <<<"$found")" ;;
    3) fail "the installer folder could not be copied to the medium as it was checked (the copy is in $medium):
$(sed -n 's/^copy: /  /p' <<<"$found")" ;;
    *) fail "tools/medium_check.py could not check $INSTALLER_DIR: $found" ;;
  esac
fi

# ---- Build, sign, make the medium, in folders of our own.

mkdir -p "$(dirname "$dist")"
staging=$(mktemp -d "$dist.staging.XXXXXX")
cleanup() { rm -rf "$staging"; cleanup_password; }
trap cleanup EXIT

log=$build/release-build.log
echo "release: building the i686 Release launcher in $build (SOURCE_DATE_EPOCH=$epoch)"
if ! { cmake -S "$root" -B "$build" -G "Unix Makefiles" \
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DSOURCE_DATE_EPOCH="$epoch" &&
       cmake --build "$build" -j "$jobs" --target TarnwickSetup stand_in_installer; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "the build failed (whole log: $log)"
fi

launcher=$work/TarnwickSetup.exe
cp "$build/launcher/TarnwickSetup.exe" "$launcher"
version=$(python3 "$root/tools/pe_reader.py" version "$launcher") || fail "the launcher has no readable file version"

if [ "$signing" -eq 1 ]; then
  timestamp=()
  if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
    timestamp=(-ts "$SIGN_TIMESTAMP_URL")
  fi
  # The signing time is SOURCE_DATE_EPOCH, so the same key signs to the same bytes.
  if ! osslsigncode sign -pkcs12 "$SIGN_PKCS12" -readpass "$password_file" -h sha256 -n "$product" \
         -st "$epoch" "${timestamp[@]}" -in "$build/launcher/TarnwickSetup.exe" -out "$launcher.signed" \
         >"$work/sign.log" 2>&1; then
    cat "$work/sign.log" >&2
    fail "osslsigncode could not sign the launcher (log: $work/sign.log)"
  fi
  mv "$launcher.signed" "$launcher"
fi
cp "$launcher" "$staging/TarnwickSetup.exe"

mkdir -p "$medium/Tarnwick"
cp "$launcher" "$medium/TarnwickSetup.exe"
printf '[autorun]\r\nopen=TarnwickSetup.exe\r\nicon=TarnwickSetup.exe,0\r\nlabel=%s\r\n' "$product" >"$medium/AUTORUN.INF"
if [ "$sample" -eq 1 ]; then
  cp "$build/testdoubles/stand_in_installer.exe" "$medium/Tarnwick/SETUP.EXE"
fi

iso=tarnwick-setup-$version.iso
count=$(find "$medium" -type f | wc -l)
echo "release: making the medium image: $count files, $(du -sm --apparent-size "$medium" | cut -f1) MiB"
# ISO 9660 with Joliet (long names on Windows) and Rock Ridge. The names on disk are UTF-8
# whatever the locale, so xorriso is told so; it writes them as UCS-2 into Joliet. Every file and volume time is
# SOURCE_DATE_EPOCH, owners and modes are fixed, and xorriso writes names in sorted order.
# xorriso says at WARNING level that it leaves a file out of the Joliet tree or renames it:
# every warning fails the release (exit value 32).
if ! xorriso -no_rc -report_about WARNING -return_with WARNING 32 \
       -outdev "$staging/$iso" \
       -local_charset UTF-8 -volid "$volume_id" -joliet on -rockridge on -compliance joliet_long_names \
       -volume_date uuid "$(date -u -d "@$epoch" +%Y%m%d%H%M%S00)" \
       -volume_date all_file_dates "=$epoch" -iso_nowtime "=$epoch" \
       -map "$medium" / \
       -chown_r 0 / -- -chgrp_r 0 / -- \
       -find / -type d -exec chmod 0555 -- \
       -find / -type f -exec chmod 0444 -- \
       -commit >"$work/xorriso.log" 2>&1; then
  if grep -q 'WARNING\|SORRY\|FAILURE\|FATAL' "$work/xorriso.log"; then
    grep 'WARNING\|SORRY\|FAILURE\|FATAL' "$work/xorriso.log" | head -n 20 | sed 's/^/  /' >&2
  else
    tail -n 20 "$work/xorriso.log" >&2
  fi
  fail "xorriso could not make the medium image as it is, or warned while making it (log: $work/xorriso.log)"
fi
# What Windows will read: the image's Joliet tree, read back from its records, against the medium.
echo "release: reading the image's Joliet tree back: $count files to find under their own names"
if ! differ=$(python3 -X utf8 "$root/tools/medium_check.py" verify "$staging/$iso" "$medium"); then
  fail "the image's Joliet tree, which Windows reads, is not the medium folder $medium:
$(head -n 20 <<<"$differ" | sed 's/^/  /')"
fi
fits=
if [ "$size_warned" -eq 0 ]; then
  fits=$(python3 "$root/tools/medium_check.py" fit "$(stat -c %s "$staging/$iso")")
fi

echo "release: making the SDK"
if ! bash "$root/tools/make-sdk.sh" "$staging" >"$work/sdk.log" 2>&1; then
  tail -n 30 "$work/sdk.log" >&2
  fail "tools/make-sdk.sh failed (log: $work/sdk.log)"
fi

echo "release: hashing $(find "$staging" -maxdepth 1 -type f | wc -l) files, $(du -sm --apparent-size "$staging" | cut -f1) MiB"
(cd "$staging" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | sort |
   xargs -d '\n' sha256sum -- >SHA256SUMS)

# ---- Everything worked: the staging folder becomes dist/. A stop now would leave no dist/.

trap '' TERM INT HUP
if [ -e "$dist" ]; then
  old=$(mktemp -d "$dist.old.XXXXXX")
  mv "$dist" "$old/dist"
  mv "$staging" "$dist"
  rm -rf "$old"
else
  mv "$staging" "$dist"
fi
chmod 0755 "$dist"
trap cleanup_password EXIT
# The medium's folder is in the image now: its copy of the installer folder goes.
rm -rf "$medium"

echo
echo "release $version in $dist (SOURCE_DATE_EPOCH=$epoch, $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC'))"
# The sums made above, not a second pass over the files.
(cd "$dist" && for f in $(find . -maxdepth 1 -type f -printf '%f\n' | sort); do
   if [ "$f" = SHA256SUMS ]; then
     sum=$(sha256sum SHA256SUMS | cut -d' ' -f1)
   else
     sum=$(awk -v f="$f" '$2 == f { print $1 }' SHA256SUMS)
   fi
   printf '  %-34s %10s bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$sum"
 done)
if [ "$signing" -eq 1 ]; then
  echo "TarnwickSetup.exe is signed by $signer (SHA-256, \"$product\")"
  if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
    echo "  time-stamped by $SIGN_TIMESTAMP_URL: the time stamp makes this signature differ from run to run"
  fi
else
  echo "TarnwickSetup.exe is not signed (set SIGN_PKCS12 and SIGN_PASSWORD_FILE to sign it)"
fi
if [ -n "$fits" ]; then
  warn "$fits"
fi
if [ "$sample" -eq 1 ]; then
  echo "NOTE: $iso is a SAMPLE medium: Tarnwick\\SETUP.EXE is the project's stand-in installer."
  echo "      Set INSTALLER_DIR=<folder with your SETUP.EXE> for a real one."
else
  echo "Tarnwick\\ on the medium holds the files of $INSTALLER_DIR"
fi
