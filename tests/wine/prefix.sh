# Sourced by the scripts that make a Wine prefix (tests/wine/bench.sh, tools/demo.sh,
# tools/pictures/screenshots.sh): the one way a prefix of this project is set up.
#   tarnwick_new_prefix GRAPHICS   make $WINEPREFIX anew with that graphics driver (null, x11)

tarnwick_new_prefix() {
  local graphics=$1 view
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$graphics" /f </dev/null >/dev/null 2>&1
  # A crashing program must end, not wait in winedbg for somebody to attach.
  for view in 32 64; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f /reg:$view \
      </dev/null >/dev/null 2>&1
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d 'cmd.exe /c exit 1' \
      /f /reg:$view </dev/null >/dev/null 2>&1
  done
}
