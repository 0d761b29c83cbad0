#!/usr/bin/env bash
# Windows x64: builds dhgreetd.exe, dhgreet.exe, dhgreet-bench.exe and the
# portable unit tests with mingw-w64 (build-windows/), the libraries from
# Debian's source packages (scripts/windows-deps.sh, cached), and tests them
# under Wine:
#   - the unit tests, as Windows programs;
#   - the end-to-end suites of the Linux build (exchange, log format,
#     refusals, option statuses and help, early closes and resets, drain)
#     against the real dhgreetd.exe on loopback, with the Linux client and
#     then with the Windows client;
#   - dhgreet.exe and dhgreet-bench.exe against the Linux dhgreetd and
#     against dhgreetd.exe.
# Then packs dhgreet-<version>-windows-x64.zip. Needs build/ from
# scripts/test.sh (CI runs that first).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$SECONDS
bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 m4 zip curl dpkg-dev
prefix=$(bash scripts/windows-deps.sh)
echo "=== windows: libraries ready in $((SECONDS - start)) s"

out=build-windows
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DDHGREET_WINDOWS_PREFIX="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$out"
echo "=== windows: built in $((SECONDS - start)) s"

# Statically linked: nothing but the system's own DLLs.
for program in dhgreetd dhgreet bench/dhgreet-bench; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$out/$program.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  foreign=$(grep -vE '^(kernel32|ws2_32|mswsock|advapi32|user32|gdi32|crypt32|bcrypt|msvcrt|shell32|ole32|iphlpapi|shlwapi|api-ms-win-.*)\.dll$' <<<"$dlls" || true)
  if [ -n "$foreign" ]; then
    echo "=== windows: $program.exe needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
  echo "$program.exe: $(tr '\n' ' ' <<<"$dlls")"
done

# Wine: its own prefix in the build tree, no debug output, and a wineserver
# started here with its streams closed: one that ctest's first test started
# would inherit ctest's output pipe and hold it open after the tests.
export WINEPREFIX=$root/$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
echo "=== windows: Wine $(wine --version) ready in $((SECONDS - start)) s"

ctest --test-dir "$out" --output-on-failure --timeout 600 </dev/null

# The Windows programs behind launchers the Linux harness can start.
for name in dhgreetd dhgreet bench/dhgreet-bench tests/drain_request; do
  wrapper=$out/run-$(basename "$name")
  printf '#!/bin/sh\nexec wine %q "$@"\n' "$root/$out/$name.exe" >"$wrapper"
  chmod +x "$wrapper"
done
export DHGREET_TEST_SERVER=$root/$out/run-dhgreetd DHGREET_TEST_DRAIN=$root/$out/run-drain_request
e2e='^(Server|Client|Drain)\.'
echo "=== windows: the end-to-end suites against dhgreetd.exe, Linux client"
ctest --test-dir build -R "$e2e" --output-on-failure -j1 </dev/null
echo "=== windows: the end-to-end suites against dhgreetd.exe, Windows client"
DHGREET_TEST_CLIENT=$root/$out/run-dhgreet ctest --test-dir build -R '^Client\.' --output-on-failure -j1 </dev/null
echo "=== windows: Linux-only tests, not run against dhgreetd.exe (label linux):"
ctest --test-dir build -N -L linux | sed -n 's/^ *Test *#[0-9]*: /  skipped: /p'

# The Windows client and load generator against both servers.
port=$(shuf -i 20000-50000 -n 1)
build/dhgreetd -addr "127.0.0.1:$port" 2>/dev/null &
linux_server=$!
"$out/run-dhgreetd" -addr "127.0.0.1:$((port + 1))" 2>/dev/null &
windows_server=$!
sleep 3
status=0
for target in "$port:Linux dhgreetd" "$((port + 1)):dhgreetd.exe"; do
  greeting=$("$out/run-dhgreet" -addr "127.0.0.1:${target%%:*}" </dev/null || true)
  if [ "$greeting" != "Félicitations !" ]; then
    echo "=== windows: dhgreet.exe against ${target#*:}: '$greeting'" >&2
    status=1
  fi
  report=$("$out/run-dhgreet-bench" -addr "127.0.0.1:${target%%:*}" -n 2000 -c 8 -verify </dev/null 2>&1 || true)
  echo "dhgreet-bench.exe against ${target#*:}: $(head -1 <<<"$report")"
  grep -q '^failures: none' <<<"$report" || { echo "$report" >&2; status=1; }
done
kill "$linux_server" "$windows_server" 2>/dev/null || true
wait "$linux_server" "$windows_server" 2>/dev/null || true
[ "$status" -eq 0 ] || exit 1

bash packaging/windows-zip.sh "$out" "$out"
echo "=== windows: passed in $((SECONDS - start)) s"
