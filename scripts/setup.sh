#!/usr/bin/env bash
# Makes sure the build tools and libraries are present. As root on Debian or
# Ubuntu it installs what is missing; otherwise it names what to install.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev e2fsprogs clang-16 libclang-rt-16-dev)
# `kov serve`: FUSE, JSON and the command line's parser for the daemon; the
# tools its system tests and benchmark run against it (file systems, writers,
# NBD clients and server, image tools, partitioning, plots).
packages+=(pkg-config libfuse3-dev fuse3 nlohmann-json3-dev libcli11-dev fio xfsprogs sqlite3 nbdkit libnbd-bin
  qemu-utils fdisk gnuplot-nox util-linux procps)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: install them with: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
