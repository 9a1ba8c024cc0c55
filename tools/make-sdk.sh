#!/usr/bin/env bash
# tools/make-sdk.sh OUTDIR: builds the support library and the service client for both targets,
# in build trees of their own (build/sdk-<arch>, without tests), installs each into a staging
# folder and writes OUTDIR/tarnwick-sdk-<version>-i686.zip and -x86_64.zip. Each archive holds
# one folder, tarnwick-sdk-<version>-<arch>, with the installed tree and a README. Reproducible:
# times from SOURCE_DATE_EPOCH (default: the last commit's), sorted entries, fixed permissions.
# OUTDIR receives the archives only when both were made.
set -euo pipefail
. "$(dirname "$0")/help.sh"
out=${1:?usage: tools/make-sdk.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$(dirname "$0")/.."
source_dir=$PWD
: "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH

stage=$source_dir/build/sdk-stage
rm -rf "$stage"
mkdir -p "$stage/out"
made=()
for arch in i686 x86_64; do
  tree=$source_dir/build/sdk-$arch
  cmake -S "$source_dir" -B "$tree" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-$arch-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
  cmake --build "$tree" -j "${JOBS:-4}" --target tarnwick_support tarnwick_service_client \
    tarnwick-check tarnwick-call TarnwickService sample_installer >/dev/null
  root=$stage/root-$arch
  cmake --install "$tree" --prefix "$root" >/dev/null
  # The version comes from the project, through the installed package.
  version=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config --modversion tarnwick-support)
  top=tarnwick-sdk-$version-$arch
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" -e "s/@TOP@/$top/g" \
    "$source_dir/cmake/sdk/README.txt" >"$root/README.txt"
  python3 "$source_dir/tools/zip_tree.py" "$root" "$top" "$stage/out/$top.zip"
  made+=("$top.zip")
done
for zip in "${made[@]}"; do
  mv -f "$stage/out/$zip" "$out/$zip"
  echo "$out/$zip"
done
