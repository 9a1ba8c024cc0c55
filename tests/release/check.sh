#!/usr/bin/env bash
# Tests of tools/release.sh and of the setup medium it makes.
#   check.sh refusals WORK              bad settings, installer folders the medium cannot carry and
#                                       a failed signing leave dist/ as it was
#   check.sh stopped WORK               make release stopped by SIGTERM to make, or by SIGINT to
#                                       its process group, ends at once and leaves dist/ as it was
#   check.sh dist WORK VERSION          a signed release: its files, sums, signature and image;
#                                       leaves WORK/dist for the tests below
#   check.sh multi_extent WORK          a file over 4 GiB (sparse), which ISO 9660 holds in two
#                                       extents, read back whole; skipped (77) without the disk
#   check.sh medium WORK WINE_EXEC TEST_EXE
#                                       the image extracted and given to Wine as CD-ROM drive M:,
#                                       TEST_EXE (release_medium_test) run against it
# WORK holds the release's build tree, the throwaway keys and the results. TARNWICK_TEST_PROGRAM
# names a small Windows program the project builds: the makers' SETUP.EXE.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cmd=$1
work=$2
mkdir -p "$work"
bash "$here/throwaway-pki.sh" "$work/pki"
pki=$work/pki
epoch=1700000000   # 2023-11-14 22:13:20 UTC

. "$root/testsupport/checks.sh"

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

# make_pe FILE [FIELD=VALUE...]: a Windows program, the project's minimal one
# ($TARNWICK_TEST_PROGRAM), with header fields changed: Machine=0xAA64, Characteristics=0x2102,
# Subsystem=10 (FILE_HEADER's or OPTIONAL_HEADER's field of that name).
make_pe() {
  [ -f "${TARNWICK_TEST_PROGRAM:-}" ] || { echo "TARNWICK_TEST_PROGRAM names no program" >&2; exit 2; }
  python3 - "$root/tools" "$TARNWICK_TEST_PROGRAM" "$@" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from pe_reader import pefile
pe = pefile.PE(sys.argv[2])
for change in sys.argv[4:]:
    field, value = change.split("=")
    header = pe.FILE_HEADER if hasattr(pe.FILE_HEADER, field) else pe.OPTIONAL_HEADER
    setattr(header, field, int(value, 0))
pe.write(sys.argv[3])
EOF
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

  # Refusals that can only come after the build: the signing, the image.
  late="timestamp_server_unreachable xorriso_warns joliet_tree_differs"
  # name | expected words in the error, several separated by "|" | settings
  refuse() {
    local name=$1 words=$2 failed_before=$failures w
    shift 2
    if release "$dist" "$@"; then
      fail "$name: the release went through"
    fi
    IFS='|' read -r -a words <<<"$words"
    for w in "${words[@]}"; do
      grep -qF -- "$w" <<<"$out" || fail "$name: no '$w' in: $out"
    done
    if [[ " $late " != *" $name "* ]] && grep -q "release: building" <<<"$out"; then
      fail "$name: refused only after the build began"
    fi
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
  refuse certificate_expired "$pki/expired.p12 (CN = Tarnwick Expired Publisher (throwaway)) has expired: it was valid until Jan  1 00:00:00 2010 GMT" \
    SIGN_PKCS12="$pki/expired.p12" SIGN_PASSWORD_FILE="$pki/password.txt"
  refuse certificate_not_valid_yet "is not valid yet: it is valid from Jan  1 00:00:00 2090 GMT" \
    SIGN_PKCS12="$pki/notyet.p12" SIGN_PASSWORD_FILE="$pki/password.txt"
  # Valid at SOURCE_DATE_EPOCH (2023), expired now: Windows judges the signature now.
  refuse certificate_valid_at_the_epoch_but_expired_now "(CN = Tarnwick Lapsed Publisher (throwaway)) has expired: it was valid until Jan  1 00:00:00 2024 GMT" \
    SIGN_PKCS12="$pki/lapsed.p12" SIGN_PASSWORD_FILE="$pki/password.txt"

  # Installer folders the medium cannot carry as they are: each a folder with a Windows program as
  # SETUP.EXE, spoilt one way. Every refusal names the path and the reason.
  folders=$work/refusals/folders
  folder() { mkdir -p "$folders/$1"; make_pe "$folders/$1/SETUP.EXE"; echo "$folders/$1"; }
  f=$(folder case); echo a >"$f/readme.txt"; echo b >"$f/README.TXT"; mkdir "$f/Docs" "$f/docs"
  refuse names_differing_in_case "$f/README.TXT: differs only in case from readme.txt|$f/Docs: differs only in case from docs" \
    INSTALLER_DIR="$f"
  f=$(folder characters); mkdir "$f/sub"
  touch "$f/a:b.txt" "$f/what?.txt" "$f/sub/x|y" "$f/sub/$(printf 'tab\there')" "$f/back\\slash" "$f/dot."
  touch "$f/sub/$(printf 'new\nline.txt')"
  # Control characters are shown escaped, never raw.
  refuse forbidden_characters "$f/a:b.txt: Windows forbids the character :|$f/what?.txt: Windows forbids the character ?|$f/sub/x|y: Windows forbids the character ||$f/sub/tab\x09here: Windows forbids the character 0x09|$f/sub/new\x0Aline.txt: Windows forbids the character 0x0A|$f/back\\slash: Windows forbids the character \\|$f/dot.: Windows drops a dot" \
    INSTALLER_DIR="$f"
  grep -q "$(printf '\t')" <<<"$out" && fail "forbidden_characters: a tab printed raw"
  grep -q '^new\|^line.txt' <<<"$out" && fail "forbidden_characters: a newline printed raw"
  # Names Joliet would change or cut, and paths it would leave out. The long path is a real
  # installer's kind, 256 characters below Tarnwick\; the longest path Joliet keeps passes.
  f=$(folder joliet)
  touch "$f/notes;v2.txt" "$f/a😀.txt" "$f/$(printf '\U00020000')x.txt"
  # 256 characters: Joliet would leave out component-02-... (122 characters with \Tarnwick\),
  # the two folders in it and the file.
  component=component-02-$(printf 'r%.0s' $(seq 84))
  long=payload/redist/$component/$(printf 'p%.0s' $(seq 70))/$(printf 'q%.0s' $(seq 59))/settings.ini
  [ "${#long}" -eq 256 ] || fail "joliet_names_and_paths: the long path has ${#long} characters"
  mkdir -p "$f/$(dirname "$long")"; echo x >"$f/$long"
  # 52 characters outside the BMP: 52 code points, but 104 UTF-16 units, as Joliet counts.
  touch "$f/$(python3 -c 'print("\U0001F600" * 52)')"
  refuse joliet_names_and_paths "$f/notes;v2.txt: Joliet cannot hold the character ;|$f/a😀.txt: Joliet holds only UCS-2: 😀 (U+1F600)|$f/$(printf '\U00020000')x.txt: Joliet holds only UCS-2|$f/payload/redist/$component: the path \\Tarnwick\\payload\\redist\\$component is 122 characters: Joliet, which Windows reads, holds paths of at most 240 bytes|would leave it out with everything in it; it takes 241 bytes: shorten it by 1 character|104 UTF-16 characters, longer than 103" \
    INSTALLER_DIR="$f"
  [ "$(grep -c "^  $f/" <<<"$out")" -eq 6 ] || fail "joliet_names_and_paths: not one line per problem: $out"

  # Windows takes the superscripts ¹ ² ³ for digits in port names.
  f=$(folder devices); mkdir "$f/sub" "$f/com²"; touch "$f/con.txt" "$f/sub/LPT1" "$f/Com9.tar.gz" "$f/nul"
  touch "$f/COM¹.txt" "$f/LPT³.log" "$f/com²/x.txt" "$f/CONOUT\$"
  refuse reserved_device_names "$f/con.txt: CON is a reserved device name|$f/sub/LPT1: LPT1 is a reserved|$f/Com9.tar.gz: COM9 is a reserved|$f/nul: NUL is a reserved|$f/COM¹.txt: COM¹ is a reserved|$f/LPT³.log: LPT³ is a reserved|$f/com²: COM² is a reserved|$f/CONOUT\$: CONOUT\$ is a reserved" \
    INSTALLER_DIR="$f"
  f=$(folder types); mkfifo "$f/pipe"; ln -s "$f/none.txt" "$f/dangling.txt"; ln -s /dev/null "$f/null"
  mkdir "$f/data"; echo kept >"$f/data/real.txt"; ln -s ../data "$f/data/loop"; ln -s data/real.txt "$f/link.txt"
  refuse special_files "$f/pipe: a named pipe (FIFO)|$f/dangling.txt: a symbolic link to nothing|$f/null: a symbolic link to a device|$f/data/loop: a symbolic link to a folder that holds it" \
    INSTALLER_DIR="$f"
  grep -qF "$f/link.txt" <<<"$out" && fail "special_files: a symbolic link to a file was refused"
  # SETUP.EXE that Windows cannot start: each refused with its reason.
  # kind | the reason's words
  for row in "text|no MZ header" "mz_only|without a readable PE header" \
             "arm64|for machine 0xAA64 (ARM64), not for i386 or AMD64" "dll|it is a DLL, not a program" \
             "cut|it is cut short: 5000 bytes, but its headers and the raw data of its sections end at" \
             "efi_application|its subsystem is 10 (EFI APPLICATION), not Windows GUI (2) or console (3)"; do
    kind=${row%%|*}
    f=$folders/setup-$kind
    mkdir -p "$f"
    case $kind in
      text) cp "$root/tools/make_icon.py" "$f/Setup.exe" ;;
      mz_only) printf 'MZ%062d' 0 >"$f/Setup.exe" ;;
      arm64) make_pe "$f/Setup.exe" Machine=0xAA64 ;;
      dll) make_pe "$f/Setup.exe" Characteristics=0x2102 ;;
      # What a broken download leaves: the first 5,000 bytes, the headers whole.
      cut) head -c 5000 "$TARNWICK_TEST_PROGRAM" >"$f/Setup.exe" ;;
      efi_application) make_pe "$f/Setup.exe" Subsystem=10 ;;
    esac
    refuse "setup_exe_$kind" "$f/Setup.exe: SETUP.EXE must be a Windows program for i386 or AMD64; |${row#*|}" INSTALLER_DIR="$f"
  done

  # The copy is what goes on the disc: a file that passes the checks but cannot be read (a link
  # to /proc/self/mem reads with an I/O error, also for root) stops the release, naming it.
  f=$(folder unreadable); echo a >"$f/a.txt"; ln -s /proc/self/mem "$f/unreadable.bin"
  refuse copy_fails "could not be copied to the medium as it was checked|$f/unreadable.bin: cannot be copied (Input/output error)" \
    INSTALLER_DIR="$f"

  # The size is judged before anything is built, from the files' sizes: sparse files stand in for
  # a big installer folder, and a reserved name stops the release before it copies anything.
  f=$(folder cd-size); truncate -s 701M "$f/payload.bin"; touch "$f/aux.txt"
  refuse too_big_for_a_cd "will not fit on a CD (700 MiB, 734003200 bytes): it needs a DVD|aux.txt: AUX" INSTALLER_DIR="$f"
  f=$(folder dvd-size); truncate -s 4000M "$f/a.bin" "$f/b.bin"; touch "$f/prn"
  refuse too_big_for_a_dvd "nor on a single-layer DVD (4.7 GB, 4700372992 bytes)|prn: PRN" INSTALLER_DIR="$f"
  # A signing time outside the certificate's validity is said, before anything else stops the release.
  f=$(folder signing-time); touch "$f/CON"
  refuse signing_time_outside_validity "release: warning: SOURCE_DATE_EPOCH=900000000 (1998-07-09 16:00:00 UTC) lies outside the certificate's validity|CON: CON is a reserved" \
    SOURCE_DATE_EPOCH=900000000 INSTALLER_DIR="$f" SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$pki/password.txt"

  # A folder that changes between the check and the copy: the last of many files is removed
  # once the copy has begun. The release stops, naming it, instead of making a disc without it.
  f=$(folder changing); mkdir "$f/many"
  (cd "$f/many" && seq -f 'file-%05g.txt' 4000 | xargs touch)
  echo "last" >"$f/zz-last.txt"
  rm -rf "$work/build/release-work"
  python3 - "$work/build/release-work/medium/Tarnwick/many" "$f/zz-last.txt" <<'PY' &
import os, sys, time
end = time.time() + 60
while not os.path.isdir(sys.argv[1]) and time.time() < end:
    time.sleep(0.001)
os.remove(sys.argv[2])
PY
  remover=$!
  refuse file_removed_during_the_copy "could not be copied to the medium as it was checked|$f/zz-last.txt: " INSTALLER_DIR="$f"
  wait "$remover" || true

  # Whatever xorriso warns about fails the release, and the image's Joliet tree is read back:
  # xorriso given one more file, a name it must change (warns) or a plain one (silent).
  mkdir -p "$work/refusals/bin"
  cat >"$work/refusals/bin/xorriso" <<EOF2
#!/usr/bin/env bash
args=()
for a in "\$@"; do
  if [ "\$a" = -commit ]; then args+=(-map "$work/refusals/extra.txt" "/Tarnwick/\$EXTRA_NAME"); fi
  args+=("\$a")
done
exec $(command -v xorriso) "\${args[@]}"
EOF2
  chmod +x "$work/refusals/bin/xorriso"
  echo extra >"$work/refusals/extra.txt"
  refuse xorriso_warns "xorriso could not make the medium image as it is, or warned while making it (log: $work/build/release-work/xorriso.log)|WARNING" \
    PATH="$work/refusals/bin:$PATH" EXTRA_NAME="a😀.txt"
  refuse joliet_tree_differs "the image's Joliet tree, which Windows reads, is not the medium folder|\\Tarnwick\\extra.txt is in the Joliet tree, but not on the medium" \
    PATH="$work/refusals/bin:$PATH" EXTRA_NAME="extra.txt"

  # Fails late, after the build, when the time stamp server does not answer; says where the detail is.
  refuse timestamp_server_unreachable "could not sign the launcher (log: $work/build/release-work/sign.log)" \
    SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$pki/password.txt" SIGN_TIMESTAMP_URL=http://127.0.0.1:9/
  [ -s "$work/build/release-work/sign.log" ] || fail "timestamp_server_unreachable: the log it names is empty or missing"
  finish
  ;;

dist)
  version=$3
  sign=(SIGN_PKCS12="$pki/signing.p12" SIGN_PASSWORD_FILE="$pki/password.txt")
  iso=tarnwick-setup-$version.iso

  # The maker's installer folder: SETUP.EXE in another case, a long name, a subfolder, old times,
  # names beyond ASCII. Its password file has a second line and CR LF line ends.
  installer=$work/installer-folder
  rm -rf "$installer"
  mkdir -p "$installer/data" "$installer/docs"
  make_pe "$installer/Setup.exe"
  echo "read me" >"$installer/Read Me Before Installing Tarnwick Service.txt"
  echo "manual" >"$installer/docs/説明書.txt"
  echo "notes" >"$installer/docs/Ünïcödé notes – 2.txt"
  head -c 100000 /dev/urandom >"$installer/data/payload.bin"
  # Names Windows keeps apart (per-character capitals: ß has none), no extension, the longest
  # name and the longest path Joliet holds whole, a leading space, a character beyond Latin-1.
  echo a >"$installer/Straße.txt"; echo bb >"$installer/STRASSE.txt"; echo l >"$installer/LICENSE"
  echo n >"$installer/$(printf 'n%.0s' $(seq 99)).txt"
  deep=deep/$(printf 'd%.0s' $(seq 50))/e/$(printf 'f%.0s' $(seq 50)).txt   # 240 bytes as Joliet counts
  mkdir -p "$installer/$(dirname "$deep")"; echo p >"$installer/$deep"
  echo s >"$installer/ leading space.txt"; echo c >"$installer/docs/Ωmega ☃.txt"
  touch -d '2001-02-03 04:05:06' "$installer/Setup.exe" "$installer/data/payload.bin" "$installer/data"
  printf 'test password\r\nnot the password\r\n' >"$work/password-crlf.txt"
  release "$work/dist-maker" INSTALLER_DIR="$installer" SIGN_PKCS12="$pki/signing.p12" \
    SIGN_PASSWORD_FILE="$work/password-crlf.txt" || { echo "$out" >&2; exit 1; }
  grep -q SAMPLE <<<"$out" && fail "a release with INSTALLER_DIR calls its image a sample"
  grep -q "warning" <<<"$out" && fail "warnings for a release that fits a CD, signed inside the certificate's validity: $out"
  extract_image "$work/dist-maker/$iso" "$work/maker-medium"
  diff -r "$installer" "$work/maker-medium/Tarnwick" || fail "Tarnwick\\ is not the installer folder"
  # The names Windows reads: the Joliet tree, from its directory records.
  expected=$( (printf '%s\n' AUTORUN.INF Tarnwick/ TarnwickSetup.exe
               cd "$installer" && find . -mindepth 1 \( -type d -printf 'Tarnwick/%P/\n' -o -printf 'Tarnwick/%P\n' \)) |
             LC_ALL=C sort)
  joliet=$(python3 "$root/tools/iso_tree.py" names "$work/dist-maker/$iso" | LC_ALL=C sort) || fail "no Joliet tree"
  [ "$joliet" = "$expected" ] || fail "the Joliet names differ from the installer folder's:
$(diff <(echo "$expected") <(echo "$joliet"))"
  sizes=$( (cd "$installer" && find . -type f -printf '%s Tarnwick/%P\n') | LC_ALL=C sort)
  [ "$(python3 "$root/tools/iso_tree.py" list "$work/dist-maker/$iso" | grep '^[0-9]* Tarnwick/' | LC_ALL=C sort)" = "$sizes" ] ||
    fail "the Joliet tree's sizes differ from the installer folder's"
  for words in "release: making the medium image: 14 files" "release: reading the image's Joliet tree back: 14 files" \
               "release: hashing 4 files"; do
    grep -qF "$words" <<<"$out" || fail "no progress line '$words' in: $out"
  done
  [ ! -e "$work/build/release-work/medium" ] || fail "release-work/medium is left after a release"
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
  [ "$(python3 "$root/tools/pe_reader.py" version "$dist/TarnwickSetup.exe")" = "$version" ] || fail "file version"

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

stopped)
  # make release in a session of its own, stopped as a maker's kill does (SIGTERM to make) and
  # as Ctrl-C does (SIGINT to the foreground group): once its build compiles (in a build tree of
  # its own), and once it is in a step that would take ten minutes (an xorriso that first
  # sleeps), where only a stop of every process ends it at once.
  # Whatever is left of that session is waited for; dist/ must then be as it was.
  dist=$work/stopped/dist
  rm -rf "$work/stopped"
  mkdir -p "$dist" "$work/stopped/bin"
  echo "an earlier release" >"$dist/SHA256SUMS"
  printf '#!/bin/sh\nsleep 600\nexec %s "$@"\n' "$(command -v xorriso)" >"$work/stopped/bin/xorriso"
  chmod +x "$work/stopped/bin/xorriso"
  before=$(snapshot "$dist")
  for how in TERM-to-make INT-to-group TERM-in-a-long-step; do
    failed_before=$failures
    log=$work/stopped/$how.log
    tree=$work/stopped/build-$how
    path=$PATH
    if [ "$how" = TERM-in-a-long-step ]; then
      tree=$work/build
      path=$work/stopped/bin:$PATH
    fi
    # A session of its own, and SIGINT as a terminal leaves it (a shell's background job ignores it).
    python3 -c 'import os, signal, sys; os.setsid(); signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
      env -u INSTALLER_DIR -u SIGN_PKCS12 -u SIGN_PASSWORD_FILE -u SIGN_TIMESTAMP_URL -u MAKEFLAGS -u MAKELEVEL \
      PATH="$path" SOURCE_DATE_EPOCH=$epoch DIST_DIR="$dist" RELEASE_BUILD_DIR="$tree" \
      make -s -C "$root" release JOBS=2 >"$log" 2>&1 &
    make_pid=$!
    for _ in $(seq 600); do
      grep -q "release: building" "$log" && break
      kill -0 "$make_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "release: building" "$log" || fail "$how: the release did not begin: $(cat "$log")"
    # The build is under way: the project's sources compile (not CMake's checks of the
    # compiler); or the long step has begun.
    for _ in $(seq 1800); do
      # Read whole first: grep -q ending early would fail the pipe (pipefail).
      procs=$(ps -o args= -s "$make_pid" || true)
      if [ "$how" = TERM-in-a-long-step ]; then
        grep -q '^sleep 600' <<<"$procs" && break
      else
        grep -E '^[^ ]*/(cc1|cc1plus) ' <<<"$procs" | grep -qv CMakeScratch && break
      fi
      kill -0 "$make_pid" 2>/dev/null || break
      sleep 0.1
    done
    signalled=$(date +%s.%N)
    case $how in
      TERM-*) kill -TERM "$make_pid" ;;
      INT-to-group) kill -INT -- "-$make_pid" ;;
    esac
    # Everything the release started is in make's session, make too: all of it must end within
    # a few seconds of the signal (measured from the signal), not when the build or the step
    # would have ended, nor when the release's last resort, a KILL after 5 s, ends what the
    # signal did not.
    for _ in $(seq 40); do
      pgrep -s "$make_pid" >/dev/null || break
      sleep 0.1
    done
    took=$(python3 -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$signalled")
    if pgrep -s "$make_pid" >/dev/null; then
      fail "$how: processes of the release still run ${took} s after the signal: $(pgrep -a -s "$make_pid" | head -n 5)"
      kill -KILL $(pgrep -s "$make_pid") 2>/dev/null || true
    fi
    status=0
    wait "$make_pid" || status=$?
    [ "$status" -ne 0 ] || fail "$how: make exited 0"
    [ "$(snapshot "$dist")" = "$before" ] || fail "$how: dist/ changed: $(ls -l "$dist")"
    if compgen -G "$dist.staging.*" >/dev/null || compgen -G "$dist.old.*" >/dev/null; then
      fail "$how: a staging folder was left behind"
    fi
    grep -q "was left as it was" "$log" || fail "$how: does not say that dist/ was left alone: $(cat "$log")"
    [ "$failures" -gt "$failed_before" ] || echo "ok: $how (make exited $status; every process ended ${took} s after the signal)"
  done
  finish
  ;;

multi_extent)
  # The file and its copy read back are sparse; the image is not: it takes the file's size.
  size=$((4 * 1024 * 1024 * 1024 + 12345))
  free=$(df --output=avail -B1 "$work" | tail -n 1)
  if [ "$free" -lt $((size + 1024 * 1024 * 1024)) ]; then
    echo "skipped: a file over 4 GiB needs its size on the disk for the image; $work has $free bytes free"
    exit 77
  fi
  here=$work/multi-extent
  rm -rf "$here"
  mkdir -p "$here/medium/Tarnwick"
  big=$here/medium/Tarnwick/payload.bin
  truncate -s "$size" "$big"
  # Marks at the start, across the end of the first extent (4 GiB - 2 KiB) and at the end: a
  # file read back from its first extent only, or its extents out of order, differs.
  put() { printf '%s' "$2" | dd of="$big" bs=1 seek="$1" conv=notrunc status=none; }
  put 0 "first"; put $((0xFFFFF800 - 8)) "across the two extents"; put $((size - 4)) "last"
  xorriso -no_rc -report_about WARNING -return_with WARNING 32 -outdev "$here/medium.iso" \
    -joliet on -rockridge on -compliance joliet_long_names -map "$here/medium" / -commit \
    >"$here/xorriso.log" 2>&1 || { cat "$here/xorriso.log" >&2; fail "xorriso could not make the image"; finish; }
  listed=$(python3 "$root/tools/iso_tree.py" list "$here/medium.iso" | grep payload || true)
  [ "$listed" = "$size Tarnwick/payload.bin" ] || fail "the Joliet tree lists payload.bin as: $listed"
  lines=$(python3 -X utf8 "$root/tools/medium_check.py" verify "$here/medium.iso" "$here/medium") ||
    fail "the release's read-back of the image: $lines"
  python3 -X utf8 "$root/tools/iso_tree.py" extract "$here/medium.iso" "$here/read-back" >/dev/null ||
    fail "the image could not be read back"
  cmp "$big" "$here/read-back/Tarnwick/payload.bin" || fail "payload.bin read back is not the file"
  rm -rf "$here"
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
  echo "usage: check.sh refusals|stopped|dist|multi_extent|medium WORK ..." >&2
  exit 2
  ;;
esac
