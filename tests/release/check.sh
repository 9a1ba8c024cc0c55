#!/usr/bin/env bash
# Tests of tools/release.sh and of the setup medium it makes.
#   check.sh refusals WORK              bad settings and a failed signing leave dist/ as it was
#   check.sh dist WORK VERSION          a signed release: its files, sums, signature and image;
#                                       leaves WORK/dist for the tests below
#   check.sh medium WORK WINE_EXEC TEST_EXE
#                                       the image extracted and given to Wine as CD-ROM drive M:,
#                                       TEST_EXE (release_medium_test) run against it
# WORK holds the release's build tree, the throwaway keys and the results.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cmd=$1
work=$2
mkdir -p "$work"
bash "$here/throwaway-pki.sh" "$work/pki"
pki=$work/pki
epoch=1700000000   # 2023-11-14 22:13:20 UTC

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "all passed"
}

# release DIST [VAR=value...]: tools/release.sh into DIST with the shared build tree; output in $out.
release() {
  local dist=$1
  shift
  local status=0
  out=$(env -u INSTALLER_DIR -u SIGN_PKCS12 -u SIGN_PASSWORD_FILE -u SIGN_TIMESTAMP_URL \
          SOURCE_DATE_EPOCH=$epoch DIST_DIR="$dist" RELEASE_BUILD_DIR="$work/build" JOBS=2 "$@" \
          bash "$root/tools/release.sh" 2>&1) || status=$?
  return "$status"
}

# What a folder holds, names and contents.
snapshot() { (cd "$1" && find . -printf '%y %P\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum); }

pe_time() {
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print(struct.unpack_from("<I", d, struct.unpack_from("<I", d, 0x3c)[0] + 8)[0])' "$1"
}

extract_image() {   # extract_image ISO FOLDER
  rm -rf "$2"
  xorriso -no_rc -osirrox on -indev "$1" -extract / "$2" >/dev/null 2>&1
}

case "$cmd" in
refusals)
  dist=$work/refusals/dist
  rm -rf "$work/refusals"
  mkdir -p "$dist/older" "$work/refusals/no-setup"
  echo "an earlier release" >"$dist/older/SHA256SUMS"
  echo "kept" >"$dist/TarnwickSetup.exe"
  echo "not the installer" >"$work/refusals/no-setup/setup.msi"
  printf 'wrong password\n' >"$work/refusals/wrong-password.txt"
  before=$(snapshot "$dist")

  # name | expected words in the error | settings
  refuse() {
    local name=$1 words=$2 failed_before=$failures
    shift 2
    if release "$dist" "$@"; then
      fail "$name: the release went through"
    fi
    grep -qF -- "$words" <<<"$out" || fail "$name: no '$words' in: $out"
    grep -qF "was left as it was" <<<"$out" || fail "$name: does not say that dist/ was left alone"
    [ "$(snapshot "$dist")" = "$before" ] || fail "$name: dist/ changed"
    if compgen -G "$dist.staging.*" >/dev/null || compgen -G "$dist.old.*" >/dev/null; then
      fail "$name: a staging folder was left behind"
    fi
    [ "$failures" -gt "$failed_before" ] || echo "ok: $name"
  }
  refuse installer_dir_without_setup_exe "holds no SETUP.EXE" INSTALLER_DIR="$work/refusals/no-setup"
  refuse installer_dir_missing "is not a folder" INSTALLER_DIR="$work/refusals/none"
  refuse key_file_missing "SIGN_PKCS12=$work/none.p12: no such readable file" \
    SIGN_PKCS12="$work/none.p12" SIGN_PASSWORD_FILE="$pki/password.txt"
  refuse password_file_not_named "SIGN_PASSWORD_FILE is not" SIGN_PKCS12="$pki/signing.p12"
  refuse password_file_missing "SIGN_PASSWORD_FILE=$work/none.txt: no such readable file" \
    SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$work/none.txt"
  refuse wrong_password "wrong password" \
    SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$work/refusals/wrong-password.txt"
  refuse certificate_not_for_code_signing "is not for code signing" \
    SIGN_PKCS12="$pki/server.p12" SIGN_PASSWORD_FILE="$pki/password.txt"
  refuse timestamp_without_key "SIGN_PKCS12 is not" SIGN_TIMESTAMP_URL=http://127.0.0.1:9/
  refuse epoch_not_a_number "seconds since 1970" SOURCE_DATE_EPOCH=yesterday
  # Fails late, after the build, when the time stamp server does not answer.
  refuse timestamp_server_unreachable "could not sign" \
    SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$pki/password.txt" SIGN_TIMESTAMP_URL=http://127.0.0.1:9/
  finish
  ;;

dist)
  version=$3
  sign=(SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$pki/password.txt")
  iso=tarnwick-setup-$version.iso

  # The maker's installer folder: SETUP.EXE in another case, a long name, a subfolder, old times.
  installer=$work/installer-folder
  rm -rf "$installer"
  mkdir -p "$installer/data"
  cp "$root/tools/make_icon.py" "$installer/Setup.exe"
  echo "read me" >"$installer/Read Me Before Installing Tarnwick Service.txt"
  head -c 100000 /dev/urandom >"$installer/data/payload.bin"
  touch -d '2001-02-03 04:05:06' "$installer/Setup.exe" "$installer/data/payload.bin" "$installer/data"
  release "$work/dist-maker" INSTALLER_DIR="$installer" "${sign[@]}" || { echo "$out" >&2; exit 1; }
  grep -q SAMPLE <<<"$out" && fail "a release with INSTALLER_DIR calls its image a sample"
  extract_image "$work/dist-maker/$iso" "$work/maker-medium"
  diff -r "$installer" "$work/maker-medium/Tarnwick" || fail "Tarnwick\\ is not the installer folder"
  times=$(find "$work/maker-medium" -printf '%Ts\n' | sort -u | tr '\n' ' ')
  [ "$times" = "$epoch " ] || fail "times in the image other than SOURCE_DATE_EPOCH: $times"

  # The sample: signed, stand-in installer. Its dist/ is what the Wine tests use.
  release "$work/dist" "${sign[@]}" || { echo "$out" >&2; exit 1; }
  echo "$out"
  dist=$work/dist
  grep -q "is a SAMPLE medium" <<<"$out" || fail "the sample image is not called a sample"
  for f in TarnwickSetup.exe "$iso" SHA256SUMS; do
    grep -qF "  $f " <<<"$out" || fail "the summary does not show $f"
  done
  expected=$(printf '%s\n' SHA256SUMS TarnwickSetup.exe "$iso" \
               "tarnwick-sdk-$version-i686.zip" "tarnwick-sdk-$version-x86_64.zip")
  [ "$(ls "$dist" | LC_ALL=C sort)" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "dist/ holds: $(ls "$dist")"
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
  [ "$(cut -d' ' -f3 "$dist/SHA256SUMS")" = "$(ls "$dist" | grep -vx SHA256SUMS | LC_ALL=C sort)" ] ||
    fail "SHA256SUMS does not cover every other file"

  if osslsigncode verify -CAfile "$pki/root.pem" -in "$dist/TarnwickSetup.exe" >"$work/verify.txt" 2>&1; then
    for words in "Signature verification: ok" "Message digest algorithm  : SHA256" \
                 "Text description: Tarnwick Service Setup" "Signing time: Nov 14 22:13:20 2023 GMT" \
                 "Subject: /CN=Tarnwick Test Publisher (throwaway)"; do
      grep -qF "$words" "$work/verify.txt" || fail "osslsigncode verify does not show '$words'"
    done
  else
    cat "$work/verify.txt" >&2
    fail "osslsigncode verify refuses the signed launcher"
  fi
  cmp -s "$dist/TarnwickSetup.exe" "$work/dist-maker/TarnwickSetup.exe" ||
    fail "the same key signed the same launcher to different bytes"
  [ "$(pe_time "$dist/TarnwickSetup.exe")" = "$epoch" ] || fail "PE header time $(pe_time "$dist/TarnwickSetup.exe")"
  [ "$(python3 "$root/tools/pe_version.py" "$dist/TarnwickSetup.exe")" = "$version" ] || fail "file version"

  info=$(xorriso -no_rc -indev "$dist/$iso" -pvd_info 2>&1)
  grep -q "^Volume Id *: TARNWICK_SETUP$" <<<"$info" || fail "volume label: $info"
  for t in Creation Modif.; do
    grep -q "^$t Time *: $(date -u -d "@$epoch" +%Y%m%d%H%M%S)00$" <<<"$info" || fail "volume time $t: $info"
  done
  python3 - "$dist/$iso" <<'EOF' || fail "no Joliet volume descriptor"
import sys
d = open(sys.argv[1], "rb").read()
# Supplementary volume descriptors follow the primary at sector 16; Joliet's says UCS-2 level 3.
sys.exit(0 if any(d[s * 2048] == 2 and d[s * 2048 + 88:s * 2048 + 91] == b"%/E" for s in range(17, 32)) else 1)
EOF
  extract_image "$dist/$iso" "$work/sample-medium"
  # Mixed-case names come from Rock Ridge; plain ISO 9660 would give TARNWICK.
  [ "$(cd "$work/sample-medium" && find . -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')" = \
    " AUTORUN.INF Tarnwick Tarnwick/SETUP.EXE TarnwickSetup.exe " ] || fail "the image holds: $(find "$work/sample-medium")"
  cmp -s "$work/sample-medium/TarnwickSetup.exe" "$dist/TarnwickSetup.exe" || fail "the image's launcher is not the signed one"
  cmp -s "$work/sample-medium/Tarnwick/SETUP.EXE" "$work/build/testdoubles/stand_in_installer.exe" ||
    fail "Tarnwick\\SETUP.EXE is not the stand-in installer"
  [ "$(cat "$work/sample-medium/AUTORUN.INF")" = "$(printf '[autorun]\r\nopen=TarnwickSetup.exe\r\nicon=TarnwickSetup.exe,0\r\nlabel=Tarnwick Service Setup\r')" ] ||
    fail "AUTORUN.INF: $(od -c "$work/sample-medium/AUTORUN.INF")"
  grep -rlaF "$work" "$dist" "$work/dist-maker" && fail "an output names the build folder"
  finish
  ;;

medium)
  wine_exec=$3
  test_exe=$4
  iso=$(ls "$work"/dist/tarnwick-setup-*.iso)
  # The bench's drive M: is a CD-ROM drive showing this folder.
  prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$wine_exec")
  cdrom=$prefix/../wine-drive-m
  [ -d "$cdrom" ] || { echo "the bench has no drive M: folder ($cdrom)" >&2; exit 1; }
  chmod -R u+w "$cdrom"
  extract_image "$iso" "$cdrom"
  chmod -R a-w "$cdrom"   # a pressed disc
  before=$(snapshot "$cdrom")
  TARNWICK_MEDIUM_DRIVE=M: "$wine_exec" "$test_exe" || fail "the three cases from the medium"
  [ "$(snapshot "$cdrom")" = "$before" ] || fail "something wrote to the medium"
  finish
  ;;
*)
  echo "usage: check.sh refusals|dist|medium WORK ..." >&2
  exit 2
  ;;
esac
