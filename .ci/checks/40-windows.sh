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
#   - the zip: stripped programs, CR LF text files, and its
#     dhgreetd-drain.exe draining its dhgreetd.exe.
# The build is the README's command, bash scripts/windows.sh, from a clean
# build-windows/ (the libraries come from its cache). Needs build/ from
# scripts/test.sh (CI runs that first).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
start=$SECONDS
out=build-windows
rm -rf "$out"
# Wine before the build: the toolchain file makes it the tests' emulator
# only when it finds it at configure time (else ctest runs the .exe files
# as shell scripts).
bash scripts/deps.sh wine wine64 unzip
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
bash scripts/windows.sh "${launcher[@]}"
echo "=== windows: built and packed in $((SECONDS - start)) s"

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

# The zip as a user gets it.
zip=$(ls "$out"/dhgreet-*-windows-x64.zip)
unpacked=$(mktemp -d)
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true; rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
dir=$(ls -d "$unpacked"/dhgreet-*)
for program in dhgreetd dhgreet dhgreet-bench dhgreetd-drain; do
  # Read whole first: under pipefail, grep -q leaving at its first match
  # would kill objdump by SIGPIPE and hide the match.
  sections=$(x86_64-w64-mingw32-objdump -h "$dir/$program.exe")
  grep -q '\.debug_' <<<"$sections" &&
    { echo "=== windows: $program.exe in the zip is not stripped" >&2; exit 1; }
  [ -z "$(x86_64-w64-mingw32-nm "$dir/$program.exe" 2>/dev/null)" ] ||
    { echo "=== windows: $program.exe in the zip has symbols" >&2; exit 1; }
  echo "zip: $program.exe $(stat -c %s "$dir/$program.exe") bytes"
done
while IFS= read -r -d '' text; do
  if grep -q $'[^\r]$' "$text" || grep -q '^$' "$text"; then
    echo "=== windows: ${text#"$dir"/} in the zip has lines without CR LF" >&2
    exit 1
  fi
done < <(find "$dir" -type f \( -name '*.md' -o -name '*.txt' \) -print0)
# Its drain request: the server it names drains and exits with status 0.
port=$(shuf -i 20000-50000 -n 1)
wine "$dir/dhgreetd.exe" -addr "127.0.0.1:$port" </dev/null 2>"$unpacked/server.log" &
server=$!
for i in $(seq 100); do
  [ "$(build/dhgreet -addr "127.0.0.1:$port" -timeout 2s 2>/dev/null || true)" = "Félicitations !" ] && break
  [ "$i" -lt 100 ] || { echo "=== windows: the zip's dhgreetd.exe did not serve" >&2; exit 1; }
  sleep 0.2
done
wine "$dir/dhgreetd-drain.exe" "$port" </dev/null ||
  { echo "=== windows: the zip's dhgreetd-drain.exe failed" >&2; exit 1; }
drain=0
for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server" 2>/dev/null && { kill "$server"; echo "=== windows: dhgreetd.exe did not drain" >&2; exit 1; }
wait "$server" || drain=$?
[ "$drain" -eq 0 ] || { cat "$unpacked/server.log" >&2; echo "=== windows: dhgreetd.exe drained with status $drain" >&2; exit 1; }
echo "zip: dhgreetd-drain.exe drained dhgreetd.exe, status 0"
echo "=== windows: passed in $((SECONDS - start)) s"
