# wickerbell-http and wickerbell-admin on nothing else: no base image (none has to be pulled),
# only the two statically linked programs, the digit images and the settings.
# The context is the folder packaging/container/image-root.sh lays out:
#   packaging/container/image-root.sh build build/image
#   podman build -t wickerbell -f Containerfile build/image
FROM scratch
LABEL org.opencontainers.image.title="wickerbell" \
      org.opencontainers.image.licenses="MIT"
COPY root/ /
# The data folder belongs to the unprivileged user, also as the seed of a new volume.
COPY --chown=10001:10001 data/ /var/lib/wickerbell/
ENV WICKERBELL_INI=/etc/wickerbell/Wickerbell.INI
USER 10001:10001
VOLUME /var/lib/wickerbell
EXPOSE 8080
HEALTHCHECK --interval=30s --timeout=5s --start-period=2s \
    CMD ["/usr/bin/wickerbell-http", "--probe", "127.0.0.1:8080"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/wickerbell-http"]
CMD ["--listen", "0.0.0.0:8080"]
