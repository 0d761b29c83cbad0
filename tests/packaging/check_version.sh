#!/usr/bin/env bash
# The build's version (cmake/version.cmake) along a history made here: a
# release tag gives its own version, the builds after it X.Y.Z+gitN.gHASH,
# and each build sorts above the one before it as dpkg (and so apt) orders
# versions, across the next release too; a clone without the tags gives the
# same versions, a shallow one says that its count is short, sources that
# only sit inside another clone (or outside any) get the project's version,
# and -DDHGREET_VERSION wins. Exits 77 (skipped) without git or dpkg.
#
# usage: check_version.sh VERSION_CMAKE WORKDIR
set -euo pipefail
script=$1 work=$2
for tool in git dpkg; do
  command -v "$tool" >/dev/null || { echo "$tool not found: versions not checked"; exit 77; }
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work/repo"
trap 'rm -rf "$work"' EXIT
repo=$work/repo
# The version of the sources at $1 with the project's version $2 (and more
# CMake definitions after them).
version_of() {
  local dir=$1 base=$2
  shift 2
  cmake -DSOURCE_DIR="$dir" -DBASE_VERSION="$base" "$@" -P "$script"
}
git_() { git -C "$repo" -c user.name=dhgreet -c user.email=dhgreet@example.invalid -c commit.gpgsign=false "$@"; }
commit() { git_ commit -q --allow-empty -m "$1"; }
short() { git -C "$repo" rev-parse --short=7 HEAD; }

# Inside the build tree, itself (usually) inside a clone: not these sources'
# own history.
[ "$(version_of "$repo" 1.0.0)" = 1.0.0 ] || fail "sources outside their own clone: $(version_of "$repo" 1.0.0)"

git -C "$repo" init -q
commit "first"
git_ tag v1.0.0
release=$(version_of "$repo" 1.0.0)
[ "$release" = 1.0.0 ] || fail "the commit tagged v1.0.0 is $release"

previous=$release
for n in 2 3; do
  commit "change $n"
  built=$(version_of "$repo" 1.0.0)
  [ "$built" = "1.0.0+git$n.g$(short)" ] || fail "commit $n after the tag is $built"
  dpkg --compare-versions "$built" gt "$previous" || fail "$built does not sort above $previous"
  previous=$built
done
git_ tag deployed   # not a release tag: no change
[ "$(version_of "$repo" 1.0.0)" = "$previous" ] || fail "a tag that is not a version changed $previous"

# The next release raises the project's version and is tagged.
commit "release 1.1.0"
git_ tag -a v1.1.0 -m "1.1.0"
built=$(version_of "$repo" 1.1.0)
[ "$built" = 1.1.0 ] || fail "the commit tagged v1.1.0 is $built"
dpkg --compare-versions "$built" gt "$previous" || fail "the release $built does not sort above $previous"
previous=$built
commit "change 5"
built=$(version_of "$repo" 1.1.0)
[ "$built" = "1.1.0+git5.g$(short)" ] || fail "commit 5 is $built"
dpkg --compare-versions "$built" gt "$previous" || fail "$built does not sort above $previous"

# A clone without the tags: the same version; a shallow one: a warning.
git clone -q --no-tags "$repo" "$work/untagged"
untagged=$(version_of "$work/untagged" 1.1.0)
[ "$untagged" = "$built" ] || fail "a clone without tags gives $untagged, not $built"
git clone -q --depth 1 "file://$repo" "$work/shallow"
version_of "$work/shallow" 1.1.0 >"$work/shallow.out" 2>"$work/shallow.err" || fail "shallow clone: status $?"
grep -q "shallow clone" "$work/shallow.err" || fail "a shallow clone gives no warning: $(cat "$work/shallow.err")"

# No git history at all: the project's version; a packager's wins over all.
mkdir "$work/archive"
bare=$(GIT_CEILING_DIRECTORIES=$work version_of "$work/archive" 1.1.0)
[ "$bare" = 1.1.0 ] || fail "sources without git: $bare"
[ "$(version_of "$repo" 1.1.0 -DDHGREET_VERSION=2.0.0~rc1)" = 2.0.0~rc1 ] || fail "-DDHGREET_VERSION is not taken"

[ "$failures" -eq 0 ] || exit 1
echo "versions OK: 1.0.0 < ... < $previous < $built"
