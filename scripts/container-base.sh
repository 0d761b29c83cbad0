#!/usr/bin/env bash
# Makes the Dockerfile's base images where no container registry is
# reachable: bootstraps Debian 12 from the Debian mirror with mmdebstrap and
# imports it into podman as debian:bookworm-slim and debian:bookworm (the
# build stage), so that `podman build --pull=never` finds them:
#   bash scripts/container-base.sh
# The tarball is kept in $DHGREET_IMAGE_CACHE (/var/cache/dhgreet by
# default) and made again after 30 days, so that the base keeps up with
# Debian's point releases. Installs podman and mmdebstrap when missing. CI's
# container check (.ci/checks/30-container.sh) makes its base this way.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --build podman buildah runc netavark iptables mmdebstrap uidmap
export CONTAINERS_CONF=${CONTAINERS_CONF:-$PWD/deploy/container/containers.conf}
cache=${DHGREET_IMAGE_CACHE:-/var/cache/dhgreet}
base=docker.io/library/debian:bookworm-slim
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Minbase, without manuals, documentation (but the copyrights) and
# translations, as Debian's slim images are made.
tarball=$cache/bookworm-slim.tar
stale=""
[ -s "$tarball" ] && [ -n "$(find "$tarball" -mtime +30)" ] && stale=yes
if [ -n "$stale" ] || ! podman image exists "$base"; then
  if [ -n "$stale" ] || [ ! -s "$tarball" ]; then
    mkdir -p "$cache"
    echo "container-base: bootstrapping $base into $cache" >&2
    timeout 900 mmdebstrap --variant=minbase --format=tar \
      --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
      --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
      --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/lintian/*' \
      --aptopt='APT::Install-Recommends "false"' \
      bookworm "$cache/bookworm-slim.new.tar" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; rm -f "$cache/bookworm-slim.new.tar"; echo "container-base: mmdebstrap failed" >&2; exit 1; }
    mv "$cache/bookworm-slim.new.tar" "$tarball"
  fi
  podman import --change 'CMD ["/bin/bash"]' "$tarball" "$base" >/dev/null
  podman tag "$base" docker.io/library/debian:bookworm
fi
podman image exists docker.io/library/debian:bookworm || podman tag "$base" docker.io/library/debian:bookworm
echo "container-base: $base and debian:bookworm ready" >&2
