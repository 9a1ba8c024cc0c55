#!/usr/bin/env bash
# Installs everything the build, the Wine test bench, the release and the pictures need on a
# Debian 12 or 13 machine (bookworm: Wine 8, GCC 12; trixie: Wine 10, GCC 14), make and git
# included, so a minimal system needs only this before the first make.
# Safe to run again: it only installs what is missing. Usage: tools/setup-debian.sh (make setup).
set -euo pipefail
. "$(dirname "$0")/help.sh"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  cmake make ninja-build
  git
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  mingw-w64-tools binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  googletest
  wine wine32:i386 wine64
  locales
  python3 python3-pefile
  pkgconf
  xorriso osslsigncode openssl
  xvfb imagemagick fonts-ipafont-gothic fonts-wine
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  $SUDO apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

# Tests run under a Japanese locale to get code page 932, and with a Japanese display language
# over the Korean, Traditional Chinese and Cyrillic code pages (949, 950, 1251).
missing_locales=()
for loc in ja_JP ko_KR zh_TW ru_RU; do
  locale -a 2>/dev/null | grep -qiE "^${loc}\.utf-?8\$" || missing_locales+=("$loc")
done
if [ "${#missing_locales[@]}" -gt 0 ]; then
  for loc in "${missing_locales[@]}"; do
    $SUDO sed -i "s/^# *\(${loc}.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen || echo "${loc}.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  done
  $SUDO locale-gen >/dev/null
fi
