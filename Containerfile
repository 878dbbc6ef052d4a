# wickerbell-http and wickerbell-admin on nothing else, built from this source tree with one line
# at its root:
#   podman build --format docker -t wickerbell .      (docker build -t wickerbell .)
# A build stage on Debian 12 makes the two statically linked programs; the image itself starts
# from scratch and holds them, the digit images, the settings and the time-zone data: no shell,
# no shared library, no package manager, no CA bundle. --build-arg BASE=IMAGE builds on another
# copy of Debian 12 (a mirror's, or one made with mmdebstrap and podman import).
ARG BASE=docker.io/library/debian:bookworm-slim

FROM ${BASE} AS build
# libmicrohttpd is not among them: its Debian source is built without HTTPS below. tzdata gives
# the image the zones TZ= names.
RUN apt-get update \
    && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
        cmake g++ make libgif-dev libhiredis-dev libsodium-dev curl xz-utils patch tzdata \
    && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# Before the sources, so that a change to them leaves this step's result in the build cache.
COPY packaging/container/microhttpd.sh packaging/container/
RUN packaging/container/microhttpd.sh /opt/microhttpd
COPY . .
# The programs only, as the release build compiles them (-O2) but without the debug information
# the image strips anyway; wickerbell-http takes the library built above, header and archive.
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DWICKERBELL_TESTS=OFF -DWICKERBELL_IMAGE_MICROHTTPD=/opt/microhttpd \
        -DMICROHTTPD_INCLUDE_DIR=/opt/microhttpd/include \
        -DMICROHTTPD_LIBRARY=/opt/microhttpd/lib/libmicrohttpd.a \
    && cmake --build /build -j"$(nproc)" --target image-programs \
    && packaging/container/image-root.sh /build /image

FROM scratch
LABEL org.opencontainers.image.title="wickerbell" \
      org.opencontainers.image.licenses="MIT"
COPY --from=build /image/root/ /
# The data folder belongs to the unprivileged user, also as the seed of a new volume.
COPY --from=build --chown=10001:10001 /image/data/ /var/lib/wickerbell/
ENV WICKERBELL_INI=/etc/wickerbell/Wickerbell.INI
USER 10001:10001
VOLUME /var/lib/wickerbell
EXPOSE 8080
# Podman keeps a health check only in the docker format (--format docker); Docker always does.
HEALTHCHECK --interval=30s --timeout=5s --start-period=2s \
    CMD ["/usr/bin/wickerbell-http", "--probe", "127.0.0.1:8080"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/wickerbell-http"]
CMD ["--listen", "0.0.0.0:8080"]
