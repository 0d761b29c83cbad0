#!/usr/bin/env bash
# Renders deploy/kubernetes with `kubectl kustomize` (offline) and checks the
# result with validate.mjs: every object against the schema kubernetes-models
# ships, then what a dhgreetd deployment must have. The npm packages, pinned
# in validate/package-lock.json, go to the work directory (not the source
# tree). Where kubectl, node or npm is missing it tries Debian's packages
# (kubernetes-client, nodejs, npm); exit status 77 (skipped) with the reason
# if they still cannot be had, or if the npm registry is out of reach.
#
#   kubernetes_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
skip() { echo "SKIP: $*"; exit 77; }
missing=()
command -v kubectl >/dev/null || missing+=(kubernetes-client)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  bash "$source_dir/scripts/deps.sh" "${missing[@]}" >&2 || true
  for tool in kubectl node npm; do
    command -v $tool >/dev/null || skip "$tool is not installed and could not be (apt-get install ${missing[*]})"
  done
fi
mkdir -p "$work"
kubectl kustomize "$source_dir/deploy/kubernetes" >"$work/rendered.yaml"

validate=$source_dir/tests/deploy/validate
cp "$validate/validate.mjs" "$work/"
if ! cmp -s "$validate/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  cp "$validate/package.json" "$validate/package-lock.json" "$work/"
  (cd "$work" && timeout 300 npm ci --no-audit --no-fund --ignore-scripts >npm.log 2>&1) ||
    { tail -n 5 "$work/npm.log"; rm -f "$work/package-lock.json"; skip "npm ci failed (is the npm registry reachable?)"; }
fi
node "$work/validate.mjs" "$work/rendered.yaml"
