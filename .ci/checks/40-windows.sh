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
#   - the zip: stripped programs, CR LF text files, the Windows README
#     and the libraries' versions, the log's words on a taken port, and
#     its dhgreetd-drain.exe: a free port, two servers (it asks neither:
#     Wine's TCP table names no owner), one server (it drains).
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
# Its drain tool asks only what it can tell listens on the port, and says
# what it did and what it could not tell. Wine's TCP table names no owner:
# with two dhgreetd.exe running it asks neither (draining one port drained
# both before), with one it asks that one and says it could not tell.
# shellcheck source=scripts/ports.sh
source scripts/ports.sh
other='' idle=''
free_port port
free_port other
free_port idle
zip_server() {  # $1: port, $2: its log; sets server_pid once it serves
  wine "$dir/dhgreetd.exe" -addr "127.0.0.1:$1" </dev/null 2>"$2" &
  server_pid=$!
  for i in $(seq 100); do
    [ "$(build/dhgreet -addr "127.0.0.1:$1" -timeout 2s 2>/dev/null || true)" = "Félicitations !" ] && return 0
    [ "$i" -lt 100 ] || { echo "=== windows: the zip's dhgreetd.exe on $1 did not serve" >&2; exit 1; }
    sleep 0.2
  done
}
drain_tool() {  # $1: port, $2: the status it must give; sets tool_out and tool_err
  local status=0
  wine "$dir/dhgreetd-drain.exe" "$1" </dev/null >"$unpacked/tool.out" 2>"$unpacked/tool.err" || status=$?
  tool_out=$(tr -d '\r' <"$unpacked/tool.out")
  tool_err=$(tr -d '\r' <"$unpacked/tool.err")
  echo "zip: dhgreetd-drain.exe $1: status $status: $(tr '\n' ' ' <<<"$tool_out $tool_err")"
  [ "$status" -eq "$2" ] || { echo "=== windows: dhgreetd-drain.exe $1 gave status $status, not $2" >&2; exit 1; }
}
expect() {  # $1: what, $2: text, $3: the line it must hold
  grep -qxF -- "$3" <<<"$2" || { echo "=== windows: dhgreetd-drain.exe, $1: no line '$3'" >&2; exit 1; }
}
zip_server "$port" "$unpacked/server.log"
server=$server_pid
zip_server "$other" "$unpacked/other.log"
other_server=$server_pid
drain_tool "$idle" 1
expect "a free port" "$tool_err" "dhgreetd-drain: nothing listens on TCP port $idle: nothing drained"
drain_tool "$port" 1
expect "two servers" "$tool_err" "dhgreetd-drain: could not tell which process listens on TCP port $port: the system's TCP table names no owner (Wine's names none)"
grep -q '^dhgreetd-drain: 2 dhgreetd.exe run (processes [0-9]*, [0-9]*): nothing drained$' <<<"$tool_err" ||
  { echo "=== windows: dhgreetd-drain.exe with two servers: $tool_err" >&2; exit 1; }
for served in "$port" "$other"; do
  [ "$(build/dhgreet -addr "127.0.0.1:$served" -timeout 5s 2>/dev/null || true)" = "Félicitations !" ] ||
    { echo "=== windows: the dhgreetd.exe on $served no longer serves after a drain that asked none" >&2; exit 1; }
done
kill "$other_server"
wait "$other_server" 2>/dev/null || true
# One server: asked, and it drains and exits with status 0.
drain_tool "$port" 0
grep -q '^dhgreetd-drain: asked dhgreetd.exe (process [0-9]*), the only dhgreetd.exe running, to drain$' <<<"$tool_out" ||
  { echo "=== windows: dhgreetd-drain.exe with one server: $tool_out" >&2; exit 1; }
expect "one server" "$tool_err" "dhgreetd-drain: could not tell whether that dhgreetd.exe is the one listening on TCP port $port: the system's TCP table names no owner (Wine's names none)"
drain=0
for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server" 2>/dev/null && { kill "$server"; echo "=== windows: dhgreetd.exe did not drain" >&2; exit 1; }
wait "$server" || drain=$?
[ "$drain" -eq 0 ] || { cat "$unpacked/server.log" >&2; echo "=== windows: dhgreetd.exe drained with status $drain" >&2; exit 1; }
echo "zip: dhgreetd-drain.exe drained dhgreetd.exe, status 0"
# The port taken: the log's words are Linux's, and the zip's README is the
# Windows one.
build/dhgreetd -addr "127.0.0.1:$port" 2>/dev/null &
linux_server=$!
for _ in $(seq 100); do [ "$(build/dhgreet -addr "127.0.0.1:$port" -timeout 2s 2>/dev/null || true)" = "Félicitations !" ] && break; sleep 0.1; done
taken=0
wine "$dir/dhgreetd.exe" -addr "127.0.0.1:$port" </dev/null 2>"$unpacked/taken.log" || taken=$?
kill "$linux_server"
wait "$linux_server" 2>/dev/null || true
grep -qE '^[0-9/]{10} [0-9:]{8} Listen:Address already in use'$'\r''?$' "$unpacked/taken.log" && [ "$taken" -eq 1 ] ||
  { cat "$unpacked/taken.log" >&2; echo "=== windows: dhgreetd.exe on a taken port: status $taken" >&2; exit 1; }
echo "zip: dhgreetd.exe on a taken port: $(tr -d '\r' <"$unpacked/taken.log" | cut -d' ' -f3-), status 1"
grep -q '^# dhgreet .* for Windows x64' "$dir/README.md" && grep -q 'dhgreetd-drain.exe 8081' "$dir/README.md" &&
  ! grep -q '@[A-Z]*@' "$dir/README.md" || { echo "=== windows: the zip's README is not the Windows one" >&2; exit 1; }
grep -q "GMP [0-9.]*, OpenSSL 3[0-9.]*" "$dir/licences/NOTES.txt" ||
  { echo "=== windows: the zip's licence notes name no library versions" >&2; exit 1; }
echo "zip: $(grep -o 'GMP [0-9.]*, OpenSSL [0-9.]* (libcrypto) and Asio [0-9.]*' "$dir/README.md")"
echo "=== windows: passed in $((SECONDS - start)) s"
