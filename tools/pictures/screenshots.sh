#!/usr/bin/env bash
# Pictures of what the user sees, from the real i686 launcher under Wine on a virtual X display:
# its three messages (real runs: 1.30 registered, 1.20 registered, an emulated Windows 98) and
# its two dialogs (shown by dialog_viewer.exe from the launcher's own templates), in English
# and Japanese, each cropped to its window with the caption bar.
#
#   tools/pictures/screenshots.sh [BUILD_DIR] [OUT_DIR]            write the ten PNGs (default docs/screenshots)
#   tools/pictures/screenshots.sh --check [BUILD_DIR] [PICS_DIR]   render anew into the build tree and fail when
#                                                         a picture's width x height differs from PICS_DIR's
#
# Xvfb runs on a free display from :97 to :140 (SCREENSHOT_DISPLAYS=FIRST-LAST names another range);
# Wine runs in a prefix of its own with the X11 driver and a virtual desktop, so Wine draws the
# window frames. Xvfb and the prefix's wineserver are ended on every way out.
set -euo pipefail
. "$(dirname "$0")/../help.sh"
. "$(dirname "$0")/../../tests/wine/fixed_layout.sh"

cd "$(dirname "$0")/../.."
root=$PWD

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
build=$(cd "${1:-build/i686-release}" && pwd)
pictures=${2:-$root/docs/screenshots}
mkdir -p "$pictures"
pictures=$(cd "$pictures" && pwd)

launcher=$build/launcher/TarnwickSetup.exe
viewer=$build/tools/pictures/dialog_viewer.exe
shooter=$build/tools/pictures/window_shot.exe
for f in "$launcher" "$viewer" "$shooter"; do
  if [ ! -f "$f" ]; then
    echo "missing $f: build the i686 release first (make screenshots does)" >&2
    exit 1
  fi
done
for tool in Xvfb convert identify wine wineserver; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run tools/setup-debian.sh" >&2; exit 1; }
done

work=$build/screenshots
out=$pictures
if [ "$check" -eq 1 ]; then
  out=$work/check
fi
mkdir -p "$work" "$out"

export WINEPREFIX=$work/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

quiet() { "$@" </dev/null >/dev/null 2>&1; }

xvfb_pid=""
finish() {
  quiet wineserver -k || true
  quiet wineserver -w || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap finish EXIT

# A display of our own: the first free number from 97 on, away from the usual ones. A display is
# taken when its lock or socket file is there or when its abstract socket is, which a server in
# another root (a chroot shares the abstract names) shows only in /proc/net/unix.
displays=${SCREENSHOT_DISPLAYS:-97-140}
display=""
for n in $(seq "${displays%-*}" "${displays#*-}"); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    display=:$n
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
if [ -z "$display" ]; then
  echo "Xvfb did not start on any display from :${displays%-*} to :${displays#*-}" >&2
  exit 1
fi
export DISPLAY=$display

# What a picture's size and text depend on, the same under every Wine: new prefixes of Wine 10
# (Debian 13) use the "light" theme, whose metrics (Tahoma, a 25-pixel caption) make every
# window taller, and Tahoma links only to Japanese fonts that are not installed. So: no theme,
# the metrics Wine 8 uses without one (MS Shell Dlg 8, bold in captions; 18-pixel caption and
# menu bars), and under Wine 10 Tahoma linked to IPA Gothic.
logfont() {   # LOGFONTW as hex: height -11 (8 pt at 96 dpi), WEIGHT, PITCHANDFAMILY 0x22, "MS Shell Dlg"
  local face="" c
  for c in M S ' ' S h e l l ' ' D l g; do face+=$(printf '%02x00' "'$c"); done
  printf 'f5ffffff000000000000000000000000%s0000000000000022%s%0*d' \
    "$1" "$face" $(( (32 - 12) * 4 )) 0
}
pin_looks() {
  local key='HKCU\Control Panel\Desktop\WindowMetrics' v font
  quiet wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' /v ThemeActive /d 0 /f
  for v in BorderWidth:1 ScrollWidth:17 ScrollHeight:17 CaptionWidth:18 CaptionHeight:18 \
           SmCaptionWidth:15 SmCaptionHeight:15 MenuWidth:18 MenuHeight:18 PaddedBorderWidth:0; do
    quiet wine reg add "$key" /v "${v%:*}" /d "${v#*:}" /f
  done
  quiet wine reg add "$key" /v CaptionFont /t REG_BINARY /d "$(logfont bc020000)" /f
  for font in SmCaptionFont MenuFont StatusFont MessageFont IconFont; do
    quiet wine reg add "$key" /v "$font" /t REG_BINARY /d "$(logfont 90010000)" /f
  done
  # Wine 10 finds its own Tahoma for MS Shell Dlg and needs the link; Debian's Wine 8 does not
  # find that font and falls back to fontconfig's choice, which draws Japanese already (a link
  # there would draw the English texts in IPA Gothic too).
  if [ "$(wine_major)" -ge 10 ]; then
    quiet wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
      /v Tahoma /t REG_MULTI_SZ /d 'ipag.ttf,IPAGothic' /f
  fi
}
wine_major() { wine --version | sed -n 's/^wine-\([0-9]*\).*/\1/p'; }

if [ ! -f "$WINEPREFIX/.tarnwick-screenshots-v4" ]; then
  . tests/wine/prefix.sh
  tarnwick_new_prefix x11
  # One virtual desktop: Wine draws every frame and caption itself, no window manager needed.
  quiet wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f
  quiet wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f
  # The caption buttons and menu marks are Marlett glyphs; Debian's Wine does not find its own
  # copy of that font, and without it they show as letters.
  if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  fi
  pin_looks
  quiet wineserver -w
  touch "$WINEPREFIX/.tarnwick-screenshots-v4"
fi

# The medium: the launcher alone, so its installer runs (after message 103) fail quietly.
medium=$work/medium
rm -rf "$medium"
mkdir -p "$medium"
cp "$launcher" "$medium/TarnwickSetup.exe"
cp "$viewer" "$shooter" "$medium/"

dos() { printf 'Z:%s' "${1//\//\\}"; }
parameters_key='HKLM\SYSTEM\CurrentControlSet\Services\TarnwickService\Parameters'
app_defaults='HKCU\Software\Wine\AppDefaults\TarnwickSetup.exe'

# shot NAME [--system-menu] -- PROGRAM ARGS...: runs the program, photographs its first dialog
# window, closes it with OK and waits until the program has ended.
shot() {
  local name=$1
  shift
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  wine "$@" </dev/null >/dev/null 2>&1 &
  local program=$!
  local status=0
  wine "$medium/window_shot.exe" "${options[@]}" --out "$(dos "$work/$name.bmp")" </dev/null >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    quiet wineserver -k || true   # whatever the program still shows goes with the session
    wait "$program" || true
    echo "$name: no picture (window_shot.exe exit $status)" >&2
    return 1
  fi
  wait "$program" || true
  # No chunk with a time or date, so the same window gives the same file.
  convert "$work/$name.bmp" -strip -define png:exclude-chunks=date,time "$out/$name.png"
  rm -f "$work/$name.bmp"
  echo "  $out/$name.png $(identify -format '%wx%h' "$out/$name.png")"
}

render() {
  local lang=$1
  quiet wine reg delete "$app_defaults" /f || true
  quiet wine reg add "$parameters_key" /v Version /t REG_DWORD /d 0x00011E00 /f
  shot "$lang-message-102" -- "$medium/TarnwickSetup.exe"
  quiet wine reg add "$parameters_key" /v Version /t REG_DWORD /d 0x00011400 /f
  shot "$lang-message-103" -- "$medium/TarnwickSetup.exe"
  quiet wine reg add "$app_defaults" /v Version /d win98 /f
  shot "$lang-message-104" -- "$medium/TarnwickSetup.exe"
  quiet wine reg delete "$app_defaults" /f || true
  quiet wine reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\TarnwickService' /f || true
  shot "$lang-dialog-100" -- "$medium/dialog_viewer.exe" "$(dos "$medium/TarnwickSetup.exe")" 100
  shot "$lang-dialog-102" --system-menu -- "$medium/dialog_viewer.exe" "$(dos "$medium/TarnwickSetup.exe")" 102
}

# A session per language: each starts with the user's language of its own environment.
echo "rendering on $DISPLAY into $out"
LANG=C.UTF-8 LC_ALL= render en
quiet wineserver -k || true
quiet wineserver -w || true
LANG=ja_JP.UTF-8 LC_ALL= render ja

if [ "$check" -eq 1 ]; then
  major=$(wine_major)
  status=0
  for picture in "$out"/*.png; do
    name=$(basename "$picture")
    if [ ! -f "$pictures/$name" ]; then
      echo "$name: not in $pictures" >&2
      status=1
      continue
    fi
    now=$(identify -format '%wx%h' "$picture")
    kept=$(identify -format '%wx%h' "$pictures/$name")
    # Wine 10 lays out the English message boxes narrower than Wine 8 does, with the same
    # metrics and fonts: its own sizes are in sizes-wine10.txt ("NAME WxH" lines).
    if [ "$major" -ge 10 ] && [ -f "$pictures/sizes-wine10.txt" ]; then
      kept=$(awk -v n="$name" -v k="$kept" '$1 == n { k = $2 } END { print k }' "$pictures/sizes-wine10.txt")
    fi
    if [ "$now" != "$kept" ]; then
      echo "$name: renders as $now, the committed picture is $kept: run make screenshots" >&2
      status=1
    fi
  done
  exit "$status"
fi
