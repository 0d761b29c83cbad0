#!/usr/bin/env bash
# The cryptographic core builds and passes its unit tests alone: the core
# library and its tests configured by themselves (DHGREET_CORE_ONLY), with
# Asio out of reach. Asio is installed here for the rest of the tree, so
# every one of its headers is shadowed by one that stops the compile; an
# include of Asio anywhere in what the core's build compiles fails it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh
out=build-core
rm -rf "$out"
shadow=$out/no-asio
mkdir -p "$shadow"
asio_root=$(dirname "$(find /usr/include /usr/local/include -maxdepth 1 -name asio.hpp 2>/dev/null | head -1)")
if [ -n "$asio_root" ] && [ "$asio_root" != . ]; then
  (cd "$asio_root" && find asio.hpp asio -name '*.hpp' -o -name '*.ipp' -o -name '*.h') | while read -r header; do
    mkdir -p "$shadow/$(dirname "$header")"
    echo "#error \"the core builds without Asio: $header\"" >"$shadow/$header"
  done
fi
start=$SECONDS
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDHGREET_CORE_ONLY=ON \
  -DCMAKE_CXX_FLAGS="-I$PWD/$shadow" >/dev/null
cmake --build "$out"
echo "=== core alone: built in $((SECONDS - start)) s, $(find "$shadow" -type f | wc -l) Asio headers shadowed"
ctest --test-dir "$out" --output-on-failure -j2 </dev/null
