#!/usr/bin/env bash
# ext4 on a loop device over a daemon disk, snapshotted with writers busy
# (see fs_snapshot.sh).
exec bash "$(dirname "$0")/fs_snapshot.sh" ext4
