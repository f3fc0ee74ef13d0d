#!/usr/bin/env bash
# Makes sure the build tools and libraries are present. As root on Debian or
# Ubuntu it installs what is missing; otherwise it names what to install.
# apt's output goes to a log file (SETUP_LOG, default /tmp/kov-setup.log),
# shown in full only when the install fails.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev e2fsprogs clang-16 libclang-rt-16-dev)
# `kov serve`: FUSE, JSON and the command line's parser for the daemon; the
# tools its system tests and benchmark run against it (file systems, writers,
# NBD clients and server, image tools, partitioning, plots).
packages+=(pkg-config libfuse3-dev fuse3 nlohmann-json3-dev libcli11-dev fio xfsprogs sqlite3 nbdkit libnbd-bin
  qemu-utils fdisk gnuplot-nox util-linux procps)
# The output test of `kov backup` checks the order of its fsyncs and rename.
packages+=(strace)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  log=${SETUP_LOG:-/tmp/kov-setup.log}
  echo "setup: installing ${missing[*]} (apt's output: $log)"
  if ! { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing failed; apt's output is above and in $log" >&2
    exit 1
  fi
else
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: install them with: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
