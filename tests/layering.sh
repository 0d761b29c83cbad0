#!/usr/bin/env bash
# Includes run one way: each folder may include only the folders its row
# below names (and itself), so that no include goes up and none closes a
# circle. The table itself must be free of circles. Checked on every
# `#include "..."` of every C++ file in the tree, and on the Asio includes
# of the layers that must build without Asio.
#
#   layering.sh SOURCE_DIR [--plant FILE:INCLUDE]... [--allow FROM:TO]...
#
# --plant adds an include that is not in the tree (FILE includes INCLUDE),
# --allow a row entry that is not in the table (FROM may include TO), so
# that tests can show the check fails on each.
set -uo pipefail
source_dir=$1
shift
planted=()
allowed=()
while (($#)); do
  case $1 in
    --plant) planted+=("$2"); shift 2 ;;
    --allow) allowed+=("$2"); shift 2 ;;
    *) echo "layering: unknown argument $1" >&2; exit 2 ;;
  esac
done

# folder -> the folders below it that it may include.
declare -A may=(
  [port]=""
  [crypto]=""
  [util]="port crypto"
  [counters]="util port crypto"
  [transport]="counters util port crypto"
  [exchange]="transport counters crypto util port"
  [server]="exchange transport counters crypto util port"
  [client]="transport crypto util port"
  [bench]="client exchange transport counters crypto util port"
  [fuzz]="tests server client exchange transport counters crypto util port"
  [tests]="bench server client exchange transport counters crypto util port"
)
for allow in "${allowed[@]}"; do may[${allow%%:*}]+=" ${allow#*:}"; done
# Layers that build without Asio: the core, the plain helpers and the
# seam's plain half.
noAsio='^(crypto/|util/|port/port\.h|port/port_[a-z]+\.cc)'

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# The table has no circle: every folder reaches the bottom without coming
# back to itself.
declare -A state
visit() {
  local folder=$1 below
  [ "${state[$folder]:-}" = done ] && return 0
  if [ "${state[$folder]:-}" = visiting ]; then
    fail "the table closes a circle through $folder"
    return 1
  fi
  state[$folder]=visiting
  for below in ${may[$folder]}; do
    [ -n "${may[$below]+set}" ] || fail "the table names $below, which has no row"
    visit "$below" || return 1
  done
  state[$folder]=done
}
for folder in "${!may[@]}"; do visit "$folder" || break; done

check() {  # FILE INCLUDE
  local file=$1 include=$2 from=${1%%/*} to=${2%%/*}
  [[ $include == */* ]] || return 0  # beside the file, in its own folder
  [ "$from" = "$to" ] && return 0
  if [ -z "${may[$from]+set}" ]; then
    fail "$file: its folder $from has no row in the table"
  elif [[ " ${may[$from]} " != *" $to "* ]]; then
    fail "$file includes $include: $from may include ${may[$from]:-no other folder}${may[$from]:+ only}"
  fi
}

# The tree's C++ files: those git knows, or in a tree without git every
# one outside the build folders.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cc'
  else
    find . \( -path './build*' -o -path ./.git -o -name node_modules \) -prune -o \
      \( -name '*.h' -o -name '*.cc' \) -print0 | sed -z 's#^\./##'
  fi
}

cd "$source_dir" || exit 2
checked=0
while IFS= read -r -d '' file; do
  while IFS= read -r include; do
    check "$file" "$include"
    checked=$((checked + 1))
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  if [[ $file =~ $noAsio ]] && grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<asio' "$file"; then
    fail "$file includes Asio, which its layer builds without"
  fi
done < <(sources)
for plant in "${planted[@]}"; do
  check "${plant%%:*}" "${plant#*:}"
  checked=$((checked + 1))
done

if ((failures)); then
  echo "layering: $failures faults against the table"
  exit 1
fi
echo "layering: $checked includes follow the table"
