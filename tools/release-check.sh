#!/usr/bin/env bash
# The release is reproducible: two clean clones of the last commit, in folders of different
# names and depths, released under different umasks, time zones and locales at different times,
# signed with the same throwaway key, give the same dist/ byte for byte, and no output names
# either folder.
#   tools/release-check.sh [WORKDIR]        WORKDIR defaults to build/release-check
set -euo pipefail
. "$(dirname "$0")/help.sh"

cd "$(dirname "$0")/.."
root=$PWD
work=${1:-$root/build/release-check}
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release-check: note: uncommitted changes are not part of the check; it releases $commit"
fi

rm -rf "$work"
mkdir -p "$work"
bash "$root/tests/release/throwaway-pki.sh" "$work/pki"

# clone_and_release FOLDER UMASK TZ LOCALE
clone_and_release() {
  local dir=$1
  git clone -q --no-checkout "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  echo "release-check: releasing in $dir (umask $2, TZ=$3, LANG=$4)"
  if ! (cd "$dir" && umask "$2" && unset SOURCE_DATE_EPOCH LC_ALL &&
        TZ=$3 LANG=$4 LANGUAGE= INSTALLER_DIR= SIGN_TIMESTAMP_URL= \
        SIGN_PKCS12=$work/pki/signing.p12 SIGN_PASSWORD_FILE=$work/pki/password.txt \
        DIST_DIR= RELEASE_BUILD_DIR= bash tools/release.sh >"$dir.log" 2>&1); then
    cat "$dir.log" >&2
    echo "release-check: the release in $dir failed" >&2
    exit 1
  fi
}
a=$work/a
b=$work/second-clone/with/a/deeper-path
mkdir -p "$(dirname "$b")"
clone_and_release "$a" 022 UTC C.UTF-8
sleep 1   # a clock that leaked into an output would differ by now
clone_and_release "$b" 077 Asia/Tokyo ja_JP.UTF-8

listing() { (cd "$1/dist" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum --); }
listing "$a" >"$work/a.sums"
listing "$b" >"$work/b.sums"
echo
printf '%-64s  %-64s  %s\n' "sha256 in $a" "sha256 in the second clone" "file"
join -j 2 <(sort -k 2 "$work/a.sums") <(sort -k 2 "$work/b.sums") -a 1 -a 2 -e '(missing)' -o 0,1.1,2.1 |
  while read -r name ha hb; do printf '%-64s  %-64s  %s\n' "$ha" "$hb" "$name"; done

status=0
if ! cmp -s "$work/a.sums" "$work/b.sums"; then
  echo "release-check: FAILED: the two clones' dist/ differ" >&2
  status=1
fi
# The toolchain's part, beyond dist/: every object, archive and program of both build trees.
binaries() {
  (cd "$1/build/release" && find . -type f \( -name '*.obj' -o -name '*.a' -o -name '*.exe' -o -name '*.dll' \) \
     ! -path './CMakeFiles/*' -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum --)
}
binaries "$a" >"$work/a.binaries"
binaries "$b" >"$work/b.binaries"
if ! diff "$work/a.binaries" "$work/b.binaries" >&2; then
  echo "release-check: FAILED: the build trees' objects, archives or programs differ (above)" >&2
  status=1
fi
echo "release-check: $(wc -l <"$work/a.binaries") objects, archives and programs of the build trees compared"
for dir in "$a" "$b"; do
  if grep -rlaF "$dir" "$dir/dist" $(cut -d' ' -f3 "$work/a.binaries" | sed "s|^|$dir/build/release/|") >&2; then
    echo "release-check: FAILED: the files above name the build folder $dir" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "release-check: the same bytes from both clones"
exit "$status"
