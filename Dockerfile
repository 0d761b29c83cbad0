# dhgreetd in a container: built on Debian 12 with the project's own deps
# script, shipped as the project's Debian package on bookworm-slim, which
# pulls in the runtime libraries (libgmp10, libssl3, ...) and nothing else.
#
#   podman build --format docker -t dhgreet .    (docker build -t dhgreet .)
#   podman run --rm -p 127.0.0.1:8081:8081 dhgreet
#
# The docker format keeps the HEALTHCHECK; OCI images have no such field.

FROM debian:bookworm AS build
COPY scripts/deps.sh /src/scripts/deps.sh
# Only the build tools; dpkg-dev and file: cpack works out the package's
# Depends with dpkg-shlibdeps, and reads the programs with file.
RUN bash /src/scripts/deps.sh --build dpkg-dev file
COPY . /src
# The context has no .git, so the package and dhgreet_build_info carry the
# project's version unless one is given, e.g.
#   --build-arg DHGREET_VERSION=$(cmake -DSOURCE_DIR=$PWD -DBASE_VERSION=1.0.0 -P cmake/version.cmake)
ARG DHGREET_VERSION=
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DDHGREET_TESTS=OFF -DDHGREET_BENCH=OFF -DDHGREET_VERSION="$DHGREET_VERSION" \
 && cmake --build /build --parallel 2 \
 && cd /build && cpack -G DEB && cp dhgreet_*.deb /dhgreet.deb

FROM debian:bookworm-slim
COPY --from=build /dhgreet.deb /tmp/dhgreet.deb
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/dhgreet.deb \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /tmp/dhgreet.deb \
 && useradd --system --user-group --uid 10001 --home-dir /nonexistent --no-create-home \
            --shell /usr/sbin/nologin dhgreet
# Numeric, so that a runtime can tell that the user is not root
# (Kubernetes' runAsNonRoot checks the number).
USER 10001:10001
EXPOSE 8081
STOPSIGNAL SIGTERM
# A real exchange: a bare TCP probe would log "Read(ya):  EOF" every time.
HEALTHCHECK --interval=10s --timeout=5s --start-period=5s --retries=3 \
  CMD ["dhgreet", "-addr=localhost:8081", "-timeout", "3s"]
# dhgreetd runs as PID 1 and drains its sessions on SIGTERM.
ENTRYPOINT ["/usr/bin/dhgreetd"]
CMD ["-addr=:8081"]
