#!/usr/bin/env bash
# Installs this build's SDK into a fresh folder, moves it (so nothing may depend on where it
# was installed), and uses it as an outside program would:
#   - the installed tree holds exactly the SDK, and nothing else of the project;
#   - each installed header compiles alone as C99 and as C++;
#   - the libraries need nothing from the C++ runtime, and programs in C and in C++ built
#     through pkg-config (the READMEs' lines, pasted) and through find_package (with the SDK's
#     toolchain file, and with a common one and Tarnwick_DIR) import no DLL beyond the system's;
#   - they run under Wine in a prefix that holds no DLL of the compiler's;
#   - examples/tarnwick-call builds both ways, and both builds run under Wine against the
#     stand-in service;
#   - from the SDK alone, as its guide says: bin/sample_installer.exe installs the sample
#     service beside it and waits until it runs, tarnwick-check --all judges it, tarnwick-call
#     calls it, and the installer run again removes it.
# Usage: sdk_consumer_test.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE CC CXX OBJDUMP NM WINE_EXEC STAND_IN
set -euo pipefail
build=$1 source=$2 toolchain=$3 cc=$4 cxx=$5 objdump=$6 nm=$7 wine_exec=$8 stand_in=$9

triple=$("$cc" -dumpmachine)   # i686-w64-mingw32 or x86_64-w64-mingw32
arch=${triple%%-*}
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
bin/TarnwickService.exe
bin/sample_installer.exe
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
lib/pkgconfig/tarnwick-support.pc
share
share/doc
share/doc/tarnwick
share/doc/tarnwick/service-makers-guide.md
share/tarnwick
share/tarnwick/toolchain-$triple.cmake"
actual=$(cd "$sdk" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  fail "installed tree differs:"; diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# The exported targets name only what a consumer links: no empty entries left by the build's
# own options.
if grep -n 'LINK_ONLY:>' "$sdk/lib/cmake/Tarnwick/TarnwickTargets.cmake" >&2; then
  fail "the exported targets carry empty link entries"
fi

# The makers' guide gives a row of its request table to each request type the client sends:
# a new sender without its layout in the guide fails here.
guide=$sdk/share/doc/tarnwick/service-makers-guide.md
codes=$(sed -n 's/^int SendRequest\([0-9A-Fa-f]\{4\}\)(.*/\1/p' "$sdk/include/tarnwick/service_client.h")
[ "$(echo "$codes" | wc -w)" = 15 ] || fail "service_client.h declares senders for: $codes"
for code in $codes; do
  grep -q "^| 0x$code | " "$guide" || fail "the makers' guide has no layout row for 0x$code"
done

# Every check that tarnwick-check --help lists has its row in the guide's table of duties.
checks=$("$wine_exec" "$sdk/bin/tarnwick-check.exe" --help | tr -d '\r' |
         sed -n '/^Checks/,/^$/s/^  \([a-z-]*\) .*/\1/p')
[ "$(echo "$checks" | wc -w)" -ge 20 ] || fail "tarnwick-check --help lists the checks: $checks"
for check in $checks; do
  grep -q "^| \`$check\` | " "$guide" || fail "the makers' guide has no row for the check $check"
done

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

# --- Programs built with the compiler's defaults and the pkg-config flags.
if $cc -Wall -Wextra -Werror "$source/tests/sdk/every_function.c" -o "$work/every_function.exe" \
     $client_flags 2>"$work/link.log"; then
  check_imports "$work/every_function.exe"
else
  fail "a C program calling every free function does not link with the defaults:"; cat "$work/link.log" >&2
fi
for program in cxx_consumer string_consumer; do
  if $cxx -Wall -Wextra -Werror "$source/tests/sdk/$program.cpp" -o "$work/$program.exe" \
       $client_flags 2>"$work/link.log"; then
    check_imports "$work/$program.exe"
  else
    fail "the C++ program $program does not link with the defaults:"; cat "$work/link.log" >&2
  fi
done

# --- The READMEs' pkg-config lines, pasted into a shell of their own in the folder of tool.c.
readme_lines() {   # file: the indented lines after the line that introduces pkg-config
  awk '/^With pkg-config|^pkg-config/ {on = 1; next} on && /^ +[^ ]/ {sub(/^ +/, ""); print; got = 1; next}
       on && got {exit}' "$1"
}
for readme in "$source/README.md" "$source/cmake/sdk/README.txt"; do
  name=$(basename "$readme")
  lines=$(readme_lines "$readme" | sed -e "s|<sdk>|$sdk|g; s|<this folder>|$sdk|g" \
            -e "s|@ARCH@|$arch|g; s|i686-w64-mingw32|$triple|g")
  mkdir -p "$work/pasted-$name"
  cp "$source/tests/sdk/every_function.c" "$work/pasted-$name/tool.c"
  printf 'set -e\ncd "%s"\n%s\n' "$work/pasted-$name" "$lines" >"$work/pasted-$name/lines.sh"
  if [ -n "$lines" ] &&
     env -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_PATH bash "$work/pasted-$name/lines.sh" \
       >"$work/pasted.log" 2>&1; then
    check_imports "$work/pasted-$name/tool.exe"
  else
    fail "$name's pkg-config lines do not build tool.c:"; echo "$lines" >&2; cat "$work/pasted.log" >&2
  fi
done

# --- Through find_package: a C and two C++ programs, with the SDK's own toolchain file as the
# READMEs say, and with a common toolchain file that searches packages only under its root,
# given Tarnwick_DIR; each with the policies of CMake 3.10 (the consumer's minimum) and with
# those of the CMake running here.
sdk_toolchain=$sdk/share/tarnwick/toolchain-$triple.cmake
consumer=$source/tests/sdk/consumer
policy_now=$(cmake --version | sed -n '1s/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')
consumer_trees=()
for way in sdk-toolchain common-toolchain; do
  if [ "$way" = sdk-toolchain ]; then
    args=(-DCMAKE_TOOLCHAIN_FILE="$sdk_toolchain")
  else
    args=(-DCMAKE_TOOLCHAIN_FILE="$source/tests/sdk/common-toolchain.cmake"
          -DTarnwick_DIR="$sdk/lib/cmake/Tarnwick")
  fi
  for policy in 3.10 "$policy_now"; do
    tree=$work/consumer-$way-$policy
    if TARNWICK_TRIPLE=$triple cmake -S "$consumer" -B "$tree" "${args[@]}" \
         -DTARNWICK_CONSUMER_POLICY="$policy" >"$work/consumer.log" 2>&1 &&
       cmake --build "$tree" >>"$work/consumer.log" 2>&1; then
      consumer_trees+=("$tree")
      for program in every_function cxx_consumer string_consumer; do
        check_imports "$tree/$program.exe"
      done
    else
      fail "the consumers do not build through find_package ($way, policies of $policy):"
      cat "$work/consumer.log" >&2
    fi
  done
done

# --- The example, once through find_package(Tarnwick 1.3 CONFIG), once through pkg-config.
example=$source/examples/tarnwick-call
if cmake -S "$example" -B "$work/example-cmake" -DCMAKE_TOOLCHAIN_FILE="$sdk_toolchain" \
     >"$work/example.log" 2>&1 &&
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
# What each program imports, as the test saw it.
for exe in "$work"/*.exe "$work"/consumer-*/*.exe "$work"/example-*/tarnwick-call.exe; do
  [ -f "$exe" ] && echo "== ${exe#"$work"/}: $(imports "$exe" | tr '\n' ' ')"
done
[ "$failures" -eq 0 ] || exit 1

# --- Runs under Wine, where no DLL of the compiler's may be found: none in the prefix, none
# beside the programs.
prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$wine_exec")
[ -d "$prefix/drive_c" ] || fail "no Wine prefix in $wine_exec"
compiler_dlls=$(find "$prefix/drive_c" "$work" -iname 'libgcc_s_*.dll' -o -iname 'libstdc++*.dll' \
                  -o -iname 'libwinpthread*.dll' 2>/dev/null)
[ -z "$compiler_dlls" ] || fail "compiler DLLs where Wine finds them: $compiler_dlls"
for exe in "$work/every_function.exe" "$work"/pasted-*/tool.exe; do
  "$wine_exec" "$exe" >/dev/null || fail "$exe failed"
done
for exe in "$work/cxx_consumer.exe" "$work/string_consumer.exe"; do
  "$wine_exec" "$exe" || fail "$exe failed"
done
for tree in "${consumer_trees[@]}"; do
  "$wine_exec" "$tree/every_function.exe" >/dev/null || fail "$tree/every_function.exe failed"
  for program in cxx_consumer string_consumer; do
    "$wine_exec" "$tree/$program.exe" || fail "$tree/$program.exe failed"
  done
done

# --- Before any service runs: a failed mapped call names the default pipe once.
call="$work/example-cmake/tarnwick-call.exe"
rc=0
"$wine_exec" "$call" 0107 abc >/dev/null 2>"$work/err" || rc=$?
named=$(tr -d '\r' <"$work/err" | grep -o 'TarnwickPipe' | wc -l)
[ "$rc" = 3 ] && [ "$named" = 1 ] ||
  fail "tarnwick-call 0107 with no service: exit $rc, '$(tr -d '\r' <"$work/err")'"

# --- The default pipe with shared memory, and a named pipe that refuses.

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
  "0|status: 0x0000\ndata: 03 01 08 00 00 00$fill||0x0103 abc"
  "0|status: 0x0000\ndata: 04 02 0c 00 00 00$fill||0204 abc"
  "0|status: 0x0000\ndata: 05 01 13 00 00 00$fill||0105 ab 7 0xFFFFFFFF"
  "0|status: 0x0000\ndata: 05 02 1a 00 00 00$fill||0205 abc"
  "0|status: 0x0000\ndata: 05 03 0b 00 00 00$fill||0305 a ''"
  "0|status: 0x0000\nresult: 0x*||0107 abc"
  "0|status: 0x0000\nresult: 0x*||0207 abc"
  "0|status: 0x0000\noutput: * * * *||0002 abc 78797A 7 4"
  "0|status: 0x0000\noutput: * *||0002 abc '' 7 2"
  "0|status: 0x0000\noutput:||0002 abc 0102 7 0"
  # Refused by the service: the status and the reply's data, exit 1, plain and mapped.
  "1|status: 0x0005\ndata: 03 02 08 00 00 00$fill|refused the request (status 0x0005)|--pipe \$refusing 0203 abc"
  "1|status: 0x0005\ndata: 07 01 39 00 00 00$fill|refused 0107 (status 0x0005)|--pipe \$refusing 0107 abc"
  "1|status: 0x0005\ndata: 07 02 39 00 00 00$fill|refused 0207 (status 0x0005)|--pipe \$refusing 0207 abc"
  "1|status: 0x0005\ndata: 02 00 51 00 00 00$fill|refused 0002 (status 0x0005)|--pipe \$refusing 0002 abc 00 1 1"
  "3||no service answers on \\\\.\\pipe\\TarnwickSdkNobody-$$|--pipe \$nobody 0104 abc"
  "3||no service answers on \\\\.\\pipe\\TarnwickSdkNobody-$$|--pipe \$nobody 0107 abc"
  "3||no service answers on \\\\.\\pipe\\TarnwickSdkNobody-$$|--pipe \$nobody 0002 abc 00 1 1"
  "3||did you mean \\\\.\\pipe\\Other?|--pipe Other 0000"
  "0|usage: tarnwick-call*0002 TEXT HEX VALUE OUTPUT-LENGTH*exit codes: 0 *; 1 *; 2 *; 3 no service answers*||--help"
  "2||usage: tarnwick-call|"
  "2||0105 takes TEXT VALUE1 VALUE2|0105 ab 7"
  "2||'x7' is not an unsigned 32-bit number|0105 ab x7 1"
  "2||unknown code or option '0999'|0999"
  "2||usage: tarnwick-call|0305 a"
  "2||pairs of hexadecimal digits, not 'xyz'|0002 abc xyz 7 4"
  "2||pairs of hexadecimal digits, not '0'|0002 abc 0 7 4"
  "2||pairs of hexadecimal digits, not '0x01'|0002 abc 0x01 7 4"
)
run_cases() {   # case...
  local exe case want_rc want_out want_err args rc out want
  local all=("$@")
  for exe in "$work/example-cmake/tarnwick-call.exe" "$work/example-pkg-config/tarnwick-call.exe"; do
    for case in "${all[@]}"; do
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
}
run_cases "${cases[@]}"
# 0002's input arrives as bytes: the stand-in's output is the input mixed with a value of the
# text and VALUE, so inputs 00 and ff give outputs that differ in every bit of the first byte.
o1=$("$wine_exec" "$call" 0002 abc 00 7 1 | tr -d '\r' | sed -n 's/^output: //p')
o2=$("$wine_exec" "$call" 0002 abc ff 7 1 | tr -d '\r' | sed -n 's/^output: //p')
[ -n "$o1" ] && [ $((0x$o1 ^ 0x$o2)) = 255 ] || fail "0002 inputs 00 and ff gave outputs '$o1' and '$o2'"
# The two mapped text exchanges give the service's different results for one text.
r1=$("$wine_exec" "$call" 0107 abc | tr -d '\r' | sed -n 's/^result: //p')
r2=$("$wine_exec" "$call" 0207 abc | tr -d '\r' | sed -n 's/^result: //p')
[ -n "$r1" ] && [ "$r1" != "$r2" ] || fail "0107 and 0207 gave '$r1' and '$r2'"
echo "== a run: tarnwick-call 0103 abc"
"$wine_exec" "$call" 0103 abc | tr -d '\r'

# --- A service on the default pipe that refuses everything, 0106 included: a mapped call
# names the step it refused, whichever pipe the call itself uses.
stop_services
services=()
"$wine_exec" "$stand_in" --status 0x0007 </dev/null >/dev/null 2>&1 & services+=($!)
"$wine_exec" "$stand_in" "$refusing" --status 0x0005 </dev/null >/dev/null 2>&1 & services+=($!)
for _ in $(seq 60); do   # until both refuse
  "$wine_exec" "$call" 0000 >/dev/null 2>&1 && s1=0 || s1=$?
  "$wine_exec" "$call" --pipe "$refusing" 0000 >/dev/null 2>&1 && s2=0 || s2=$?
  [ "$s1" = 1 ] && [ "$s2" = 1 ] && break
  sleep 1
done
run_cases \
  "1|status: 0x0007\ndata: 00 00 00 00 00 00$fill|refused the request (status 0x0007)|0000" \
  "1|status: 0x0007\ndata: 06 01 36 00 00 00$fill|refused 0106 (make shared memory) (status 0x0007)|0107 abc" \
  "1|status: 0x0007\ndata: 06 01 36 00 00 00$fill|refused 0106 (make shared memory) (status 0x0007)|--pipe \$refusing 0002 abc 00 1 1"
stop_services

# --- From the SDK alone, the guide's steps: install the sample service, judge it, call it,
# remove it. The sample passes every check.
"$wine_exec" "$sdk/bin/sample_installer.exe" </dev/null >/dev/null 2>&1 ||
  fail "bin/sample_installer.exe did not install the sample service"
rc=0
"$wine_exec" "$sdk/bin/tarnwick-check.exe" --all </dev/null >"$work/check.out" 2>&1 || rc=$?
tr -d '\r' <"$work/check.out" >"$work/check.txt"
for check in $checks; do
  grep -qE "^(PASS|SKIP|FAIL) +$check " "$work/check.txt" || fail "tarnwick-check --all gave no line for $check"
done
for failed in $(sed -n 's/^FAIL *\([a-z-]*\) .*/\1/p' "$work/check.txt"); do
  fail "tarnwick-check --all: $failed failed against the SDK's sample service"
done
[ "$rc" = 0 ] || { fail "tarnwick-check --all ended with $rc:"; cat "$work/check.txt" >&2; }
grep -q '^PASS registration ' "$work/check.txt" || fail "the installer's registration was not judged right"
"$wine_exec" "$sdk/bin/tarnwick-call.exe" 0107 abc </dev/null >/dev/null 2>&1 ||
  fail "tarnwick-call 0107 abc against the SDK's sample service failed"
"$wine_exec" "$sdk/bin/sample_installer.exe" </dev/null >/dev/null 2>&1 ||
  fail "bin/sample_installer.exe run again did not remove the sample service"
rc=0
"$wine_exec" "$sdk/bin/tarnwick-call.exe" 0000 </dev/null >/dev/null 2>&1 || rc=$?
[ "$rc" = 3 ] || fail "after the removal tarnwick-call 0000 ended with $rc, not 3 (no service)"
[ "$failures" -eq 0 ]
