#!/usr/bin/env bash
# Installs this build's SDK into a fresh folder, moves it (so nothing may depend on where it
# was installed), and uses it as an outside program would:
#   - the installed tree holds exactly the SDK, and nothing else of the project;
#   - each installed header compiles alone as C99 and as C++;
#   - the libraries need nothing from the C++ runtime, and programs built with the compiler's
#     defaults, in C and in C++, import no DLL beyond the system's (and the compiler's own
#     baseline for C++);
#   - examples/tarnwick-call builds through find_package and through pkg-config, and both
#     builds run under Wine against the stand-in service.
# Usage: sdk_consumer_test.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE CC CXX OBJDUMP NM WINE_EXEC STAND_IN
set -euo pipefail
build=$1 source=$2 toolchain=$3 cc=$4 cxx=$5 objdump=$6 nm=$7 wine_exec=$8 stand_in=$9

work=$build/sdk-consumer
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- Install, then move the SDK away from where it was installed.
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/sdk"
sdk=$work/sdk
expected="bin
bin/tarnwick-call.exe
bin/tarnwick-check.exe
include
include/tarnwick
include/tarnwick/service_client.h
include/tarnwick/support.h
lib
lib/cmake
lib/cmake/Tarnwick
lib/cmake/Tarnwick/TarnwickConfig.cmake
lib/cmake/Tarnwick/TarnwickConfigVersion.cmake
lib/cmake/Tarnwick/TarnwickTargets-release.cmake
lib/cmake/Tarnwick/TarnwickTargets.cmake
lib/libtarnwick_service_client.a
lib/libtarnwick_support.a
lib/pkgconfig
lib/pkgconfig/tarnwick-service-client.pc
lib/pkgconfig/tarnwick-support.pc"
actual=$(cd "$sdk" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "installed tree differs:"; diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# --- Each header alone, as C99 and as C++.
for header in support.h service_client.h; do
  for lang in "c -std=c99" "c++ -std=c++17" "c++ -std=c++11"; do
    if ! echo "#include <tarnwick/$header>" |
        $cc -x $lang -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$sdk/include" - 2>"$work/header.log"; then
      fail "tarnwick/$header does not compile alone as '$lang':"; cat "$work/header.log" >&2
    fi
  done
done

# --- Nothing from the C++ runtime: every C++ symbol the archives use, they define themselves.
libs=("$sdk/lib/libtarnwick_support.a" "$sdk/lib/libtarnwick_service_client.a")
defined=$("$nm" --defined-only -g "${libs[@]}" 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u)
needed=$("$nm" -u "${libs[@]}" 2>/dev/null | awk 'NF == 2 {print $2}' | sort -u)
runtime=$(comm -23 <(echo "$needed") <(echo "$defined") | grep -E '^_?_Z|__cxa_|__gxx_|_Unwind_' || true)
[ -z "$runtime" ] || fail "the libraries need the C++ runtime: $runtime"

# Imports of a program outside the system's DLLs (and those of an allowed baseline).
system_dlls="kernel32.dll advapi32.dll shell32.dll user32.dll msvcrt.dll ntdll.dll"
imports() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }
check_imports() {   # exe [extra allowed dlls...]
  local exe=$1; shift
  local allowed=" $system_dlls $* " dll
  for dll in $(imports "$exe"); do
    case "$allowed" in *" $dll "*) ;; *) fail "$(basename "$exe") imports $dll" ;; esac
  done
}

pc() { PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@"; }
client_flags=$(pc --cflags --libs tarnwick-service-client)
[ "$(pc --modversion tarnwick-support)" = "$(pc --modversion tarnwick-service-client)" ] ||
  fail "the two pkg-config files give different versions"

# --- Programs built with the compiler's defaults against the moved SDK.
if $cc -Wall -Wextra -Werror "$source/tests/sdk/every_function.c" -o "$work/every_function.exe" \
     $client_flags 2>"$work/link.log"; then
  check_imports "$work/every_function.exe"
else
  fail "a C program calling every free function does not link with the defaults:"; cat "$work/link.log" >&2
fi
$cxx "$source/tests/sdk/empty.cpp" -o "$work/empty.exe"
if $cxx -Wall -Wextra -Werror "$source/tests/sdk/cxx_consumer.cpp" -o "$work/cxx_consumer.exe" \
     $client_flags 2>"$work/link.log"; then
  # An empty C++ program of this compiler may need its own runtime DLLs; the SDK adds none.
  check_imports "$work/cxx_consumer.exe" $(imports "$work/empty.exe")
else
  fail "a C++ program using COsInfo does not link with the defaults:"; cat "$work/link.log" >&2
fi

# --- The example, once through find_package(Tarnwick 1.3 CONFIG), once through pkg-config.
example=$source/examples/tarnwick-call
if cmake -S "$example" -B "$work/example-cmake" --toolchain "$toolchain" \
     -DCMAKE_PREFIX_PATH="$sdk" >"$work/example.log" 2>&1 &&
   cmake --build "$work/example-cmake" >>"$work/example.log" 2>&1; then
  check_imports "$work/example-cmake/tarnwick-call.exe"
else
  fail "the example does not build through find_package:"; cat "$work/example.log" >&2
fi
mkdir -p "$work/example-pkg-config"
if $cc -O2 -Wall -Wextra -Werror "$example/tarnwick-call.c" \
     -o "$work/example-pkg-config/tarnwick-call.exe" $client_flags 2>"$work/link.log"; then
  check_imports "$work/example-pkg-config/tarnwick-call.exe"
else
  fail "the example does not build through pkg-config:"; cat "$work/link.log" >&2
fi
for exe in "$work/example-cmake/tarnwick-call.exe" "$work/example-pkg-config/tarnwick-call.exe"; do
  echo "== $(basename "$(dirname "$exe")"): $(imports "$exe" | tr '\n' ' ')"
done
[ "$failures" -eq 0 ] || exit 1

# --- Runs under Wine: the default pipe with shared memory, and a named pipe that refuses.
"$wine_exec" "$work/every_function.exe" >/dev/null || fail "every_function.exe failed"
# The compiler's own DLLs, and theirs, beside the program.
pending=$(imports "$work/empty.exe")
while [ -n "$pending" ]; do
  next=""
  for dll in $pending; do
    found=$($cxx -print-file-name="$dll")
    if [ -f "$found" ] && [ ! -f "$work/$dll" ]; then
      cp "$found" "$work/$dll"
      next="$next $(imports "$found")"
    fi
  done
  pending=$next
done
"$wine_exec" "$work/cxx_consumer.exe" || fail "cxx_consumer.exe failed"

refusing="\\\\.\\pipe\\TarnwickSdkRefuses-$$"
nobody="\\\\.\\pipe\\TarnwickSdkNobody-$$"
services=()
stop_services() {
  local pid
  for pid in "${services[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${services[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_services EXIT
"$wine_exec" "$stand_in" --mapping </dev/null >/dev/null 2>&1 & services+=($!)
"$wine_exec" "$stand_in" "$refusing" --status 0x0005 </dev/null >/dev/null 2>&1 & services+=($!)

call="$work/example-cmake/tarnwick-call.exe"
for _ in $(seq 60); do   # until both services answer
  "$wine_exec" "$call" 0000 >/dev/null 2>&1 && s1=0 || s1=$?
  "$wine_exec" "$call" --pipe "$refusing" 0000 >/dev/null 2>&1 && s2=0 || s2=$?
  [ "$s1" = 0 ] && [ "$s2" = 1 ] && break
  sleep 1
done

fill=" 5a 5a 5a 5a 5a 5a"
# Expected exit code | stdout (\n for new lines; * for anything) | stderr pattern | arguments
cases=(
  "0|status: 0x0000\ndata: 00 00 00 00 00 00$fill||0000"
  "0|status: 0x0000\ndata: 03 01 08 00 00 00$fill||0103 abc"
  "0|status: 0x0000\ndata: 03 01 04 00 00 00$fill||0103"
  "0|status: 0x0000\ndata: 04 02 0c 00 00 00$fill||0204 abc"
  "0|status: 0x0000\ndata: 05 01 13 00 00 00$fill||0105 ab 7 0xFFFFFFFF"
  "0|status: 0x0000\ndata: 05 02 1a 00 00 00$fill||0205 abc"
  "0|status: 0x0000\ndata: 05 03 0b 00 00 00$fill||0305 a ''"
  "0|status: 0x0000\nresult: 0x*||0107 abc"
  "0|status: 0x0000\nresult: 0x*||0207 abc"
  "0|status: 0x0000\noutput: * * * *||0002 abc xyz 7 4"
  "1|status: 0x0005\ndata: 03 02 08 00 00 00$fill|refused the request (status 0x0005)|--pipe \$refusing 0203 abc"
  "3||no service answers on \\\\.\\pipe\\TarnwickSdkNobody-$$|--pipe \$nobody 0104 abc"
  "3||shared-memory exchange failed|--pipe \$nobody 0107 abc"
  "2||usage: tarnwick-call|"
  "2||0105 takes TEXT VALUE1 VALUE2|0105 ab 7"
  "2||'x7' is not an unsigned 32-bit number|0105 ab x7 1"
  "2||unknown code or option '0999'|0999"
  "2||usage: tarnwick-call|0305 a"
)
for exe in "$work/example-cmake/tarnwick-call.exe" "$work/example-pkg-config/tarnwick-call.exe"; do
  for case in "${cases[@]}"; do
    IFS='|' read -r want_rc want_out want_err args <<<"$case"
    eval "set -- $args"
    rc=0
    "$wine_exec" "$exe" "$@" >"$work/out" 2>"$work/err" || rc=$?
    out=$(tr -d '\r' <"$work/out")
    want=$(printf '%b' "$want_out")
    # shellcheck disable=SC2053   # the expected text may hold * patterns
    if [ "$rc" != "$want_rc" ] || [[ "$out" != $want ]] ||
       { [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$work/err"; }; then
      fail "tarnwick-call $args: exit $rc (want $want_rc), out '$out', err '$(tr -d '\r' <"$work/err")'"
    fi
  done
done
# The two mapped text exchanges give the service's different results for one text.
r1=$("$wine_exec" "$call" 0107 abc | tr -d '\r' | sed -n 's/^result: //p')
r2=$("$wine_exec" "$call" 0207 abc | tr -d '\r' | sed -n 's/^result: //p')
[ -n "$r1" ] && [ "$r1" != "$r2" ] || fail "0107 and 0207 gave '$r1' and '$r2'"
echo "== a run: tarnwick-call 0103 abc"
"$wine_exec" "$call" 0103 abc | tr -d '\r'
[ "$failures" -eq 0 ]
