#!/usr/bin/env bash
# Builds the container image from the top-level Dockerfile with podman and
# checks it end to end: the health check passes, a client reaches the server
# through a port published on 127.0.0.1, the process runs as a non-root user,
# and `podman stop` (the image's STOPSIGNAL, SIGTERM) lets a session in
# flight finish and ends the container with status 0. Then runs the shipped
# Kubernetes Deployment with `podman kube play` (one replica, its security
# context, read-only root and probes as written): a client gets the greeting
# through a host port, the probes' command passes inside the pod, and
# stopping its server drains a session in flight and ends with status 0.
#
# No container registry is reachable, so scripts/container-base.sh
# bootstraps the base image from the Debian mirror with mmdebstrap and
# imports it under the names the Dockerfile asks for (debian:bookworm-slim,
# and debian:bookworm for the build stage). Its tarball is kept in
# $DHGREET_IMAGE_CACHE (/var/cache/dhgreet by default) where the machine is
# kept, and rebuilt where it is missing. podman's settings come from CONTAINERS_CONF; nothing
# under /etc changes. The container is removed on every exit path; the
# image and its build stage stay, as the next run's layer cache.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/ports.sh
# catatonit: podman builds the pause image of a pod (kube play) from it.
bash scripts/deps.sh podman buildah runc netavark iptables mmdebstrap uidmap catatonit
export CONTAINERS_CONF=$PWD/deploy/container/containers.conf
start=$SECONDS
image=localhost/dhgreet:ci
name=dhgreet-ci-$$
work=$(mktemp -d)
cleanup() {
  podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
  [ ! -f "$work/deployment.yaml" ] || podman kube down "$work/deployment.yaml" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "=== container: $*" >&2
  podman logs "$name" >&2 2>&1 || true
  exit 1
}

# The base, from the Debian mirror (cached), as an operator without a
# registry makes it.
bash scripts/container-base.sh
echo "=== container: base ready in $((SECONDS - start)) s"

# The build stage gets a tag of its own, so that it stays as the next run's
# cache while the images of earlier runs, untagged now, are pruned.
for target in build ""; do
  timeout 1800 podman build --pull=never --format docker ${target:+--target "$target"} \
    -t "$image${target:+-$target}" . >>"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; fail "podman build failed"; }
done
podman image prune -f >/dev/null 2>&1 || true
size=$(podman image inspect -f '{{.Size}}' "$image")
echo "=== container: image built in $((SECONDS - start)) s, $((size / 1000000)) MB"
[ "$(podman image inspect -f '{{.Config.User}}' "$image")" = 10001:10001 ] || fail "the image's user is not 10001:10001"
podman image inspect -f '{{.Config.Healthcheck.Test}}' "$image" | grep -q 'dhgreet -addr=localhost:8081 -timeout 3s' ||
  fail "the image has no HEALTHCHECK (built without --format docker?)"

# Published on a free loopback port, and on another one if that was taken
# before podman bound it (the container it made is removed first).
# Without systemd podman cannot arm the health check's timer and says so on
# every start and removal; the check runs the health check itself.
run_published() {
  podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
  podman run -d --name "$name" -p "127.0.0.1:$port:8081" "$image" >/dev/null 2>"$work/run.err" && return 0
  port_taken "$work/run.err" && return "$port_was_taken"
  return 1
}
with_free_port port run_published || { cat "$work/run.err" >&2; fail "podman run failed"; }
healthy=""
for _ in $(seq 60); do
  if podman healthcheck run "$name" >/dev/null 2>&1; then healthy=yes; break; fi
  sleep 0.5
done
[ -n "$healthy" ] || fail "the health check did not pass within 30 s"
[ "$(podman top "$name" user | tail -n 1)" = dhgreet ] || fail "dhgreetd does not run as the user dhgreet"
[ "$(podman top "$name" pid | tail -n 1 | tr -d ' ')" = 1 ] || fail "dhgreetd is not PID 1"
# The package brings dhgreetd's io_uring sibling; PID 1 is whichever of the
# two the container's seccomp profile lets dhgreetd become.
podman run --rm --entrypoint test "$image" -x /usr/lib/dhgreet/dhgreetd-io_uring ||
  fail "the image lacks /usr/lib/dhgreet/dhgreetd-io_uring"
serving=$(podman exec "$name" readlink /proc/1/exe) || fail "cannot read the program of PID 1"
case $serving in
  /usr/bin/dhgreetd | /usr/lib/dhgreet/dhgreetd-io_uring) ;;
  *) fail "PID 1 runs $serving" ;;
esac

# A client from outside, through the published port.
greeting=$(timeout 60 podman run --rm --network host --entrypoint dhgreet "$image" \
  -addr "127.0.0.1:$port" -timeout 10s 2>"$work/client.err") ||
  { cat "$work/client.err" >&2; fail "dhgreet through 127.0.0.1:$port failed"; }
[ "$greeting" = "Félicitations !" ] || fail "unexpected greeting: $greeting"

# The drain: a session sends half of A, the container is stopped, the
# session sends the rest and still gets its 144 bytes, then status 0.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '\002%.0s' $(seq 48) >&3
podman stop -t 60 "$name" >/dev/null 2>&1 &
stopper=$!
sleep 1
# podman reports "stopping" while it waits for the container to end.
case $(podman inspect -f '{{.State.Status}}' "$name") in
  running | stopping) ;;
  *) fail "the container ended with a session in flight" ;;
esac
printf '\002%.0s' $(seq 48) >&3
reply=$(timeout 20 head -c 144 <&3 | wc -c)
exec 3>&-
wait "$stopper" || true
status=$(podman inspect -f '{{.State.ExitCode}}' "$name")
[ "$reply" -eq 144 ] || fail "the session in flight got $reply bytes instead of 144"
[ "$status" -eq 0 ] || fail "the container exited with status $status after SIGTERM"

# The log: one "B:" line per exchange (health checks included), nothing else.
podman logs "$name" >"$work/log" 2>&1
lines=$(wc -l <"$work/log")
b_lines=$(grep -cE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} B: [0-9]+$' "$work/log" || true)
[ "$lines" -eq "$b_lines" ] && [ "$b_lines" -ge 3 ] || { cat "$work/log" >&2; fail "unexpected log lines"; }
echo "=== container: served by $serving, healthy, drained on SIGTERM with status 0; $b_lines exchanges logged;" \
  "image $((size / 1000000)) MB; $((SECONDS - start)) s"

# Drains a session in flight on 127.0.0.1:$1 while `$2...` stops its
# server: half of A, the stop, the rest of A, then the whole reply.
drain_in_flight() {
  local port=$1
  shift
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf '\002%.0s' $(seq 48) >&3
  "$@" >/dev/null 2>&1 &
  local stopper=$!
  sleep 1
  printf '\002%.0s' $(seq 48) >&3
  reply=$(timeout 20 head -c 144 <&3 | wc -c)
  exec 3>&-
  wait "$stopper" || true
}

# The shipped Deployment, run by podman: one replica of the image just
# built, everything else as written (the preStop hook and the Service, HPA
# and PDB need a cluster).
kube_start=$SECONDS
# podman 4.3's kube play has no --publish: a hostPort on loopback instead,
# a free one, and another one if that was taken before podman bound it.
play_published() {
  [ ! -f "$work/deployment.yaml" ] || podman kube down "$work/deployment.yaml" >/dev/null 2>&1 || true
  sed -e 's|^  replicas: 3$|  replicas: 1|' -e "s|^\( *image:\) dhgreet$|\1 $image|" \
    -e "s|^\( *\)containerPort: 8081$|&\n\1hostPort: $kube_port\n\1hostIP: 127.0.0.1|" \
    deploy/kubernetes/deployment.yaml >"$work/deployment.yaml"
  grep -q "replicas: 1" "$work/deployment.yaml" && grep -q "image: $image" "$work/deployment.yaml" &&
    grep -q "hostPort: $kube_port" "$work/deployment.yaml" ||
    fail "deployment.yaml no longer has the replicas, image and port lines this check rewrites"
  podman kube play "$work/deployment.yaml" >"$work/kube.log" 2>&1 && return 0
  port_taken "$work/kube.log" && return "$port_was_taken"
  return 1
}
with_free_port kube_port play_published || { cat "$work/kube.log" >&2; fail "podman kube play failed"; }
pod=$(podman pod ps --filter label=app.kubernetes.io/name=dhgreet --format '{{.Name}}' | head -n 1)
[ -n "$pod" ] || pod=$(podman pod ps --format '{{.Name}}' | grep '^dhgreetd' | head -n 1)
kube_container=$(podman ps -a --filter "pod=$pod" --format '{{.Names}}' | grep -- '-dhgreetd$' | head -n 1)
[ -n "$kube_container" ] || { podman ps -a --pod >&2; fail "no dhgreetd container in the pod $pod"; }
[ "$(podman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$kube_container")" = true ] ||
  fail "the pod's root file system is not read-only"
[ "$(podman inspect -f '{{.Config.User}}' "$kube_container")" = 10001:10001 ] ||
  fail "the pod does not run as 10001:10001: $(podman inspect -f '{{.Config.User}}' "$kube_container")"
probe=$(sed -n '/readinessProbe:/,/command:/s/^ *command: \[\(.*\)\]$/\1/p' "$work/deployment.yaml" | tr -d '",')
[ -n "$probe" ] || fail "no readinessProbe command in deployment.yaml"
probed=""
for _ in $(seq 60); do
  if podman exec "$kube_container" $probe >/dev/null 2>&1; then probed=yes; break; fi
  sleep 0.5
done
[ -n "$probed" ] || fail "the probe command ($probe) did not pass in the pod within 30 s"
greeting=$(timeout 60 podman run --rm --network host --entrypoint dhgreet "$image" \
  -addr "127.0.0.1:$kube_port" -timeout 10s 2>"$work/client.err") ||
  { cat "$work/client.err" >&2; podman logs "$kube_container" >&2 || true; fail "dhgreet through the pod's port failed"; }
[ "$greeting" = "Félicitations !" ] || fail "unexpected greeting from the pod: $greeting"
# As the kubelet does: SIGTERM to the container, the pod's sandbox last.
# (podman 4.3's "pod stop" stops the pod's infra container at once, which
# takes the network away from a session in flight.)
drain_in_flight "$kube_port" podman stop -t 60 "$kube_container"
status=$(podman inspect -f '{{.State.ExitCode}}' "$kube_container")
[ "$reply" -eq 144 ] || fail "the pod's session in flight got $reply bytes instead of 144"
[ "$status" -eq 0 ] || fail "the pod's server exited with status $status after SIGTERM"
podman logs "$kube_container" >"$work/kube-server.log" 2>&1
kube_b=$(grep -cE '^[0-9/]{10} [0-9:]{8} B: [0-9]+$' "$work/kube-server.log" || true)
[ "$(wc -l <"$work/kube-server.log")" -eq "$kube_b" ] || { cat "$work/kube-server.log" >&2; fail "unexpected log lines in the pod"; }
podman kube down "$work/deployment.yaml" >/dev/null 2>&1 || fail "podman kube down failed"
rm -f "$work/deployment.yaml"
echo "=== container: the Deployment under podman kube play served, passed its probe command and drained with" \
  "status 0 ($kube_b exchanges logged) in $((SECONDS - kube_start)) s; $((SECONDS - start)) s in all"
