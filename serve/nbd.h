// NBD exports of replicas: one nbdkit child per replica, its file plugin on
// the replica's file, read-only, on a Unix socket. The daemon starts an export
// when a replica appears (with --nbd) and stops it before the replica goes.
#pragma once

#include <sys/types.h>

#include <string>

// Starts `nbdkit --readonly --unix SOCKET file FILE` as a child of this
// process and waits (bounded) until it accepts connections. The socket's
// folder is created (mode 0700) when missing; a socket file left by a dead
// server is replaced, one that still answers is not. Returns 0, or -errno
// with *error naming the cause: -EEXIST when the file is already exported,
// -ENOENT when nbdkit is not installed, -EADDRINUSE when a live server holds
// the socket, -EIO when nbdkit exited before it served, -ETIMEDOUT when it
// did not become ready in time (it is killed then). May sleep.
//
// The child is spawned by one long-lived thread of this module, so it stays
// bound to the process (it exits when the process dies, however it dies) and
// not to the thread that asked for it. It runs in its own process group with
// default signal dispositions and an empty signal mask, whatever the caller
// blocks, and inherits no descriptor but stdin (/dev/null), stdout, stderr.
int nbd_export_start(const std::string &replica_file, const std::string &socket_path, std::string *error);

// Stops the export of `replica_file`: SIGTERM, a bounded wait for the child to
// exit, then SIGKILL; the child is reaped and its socket and pid file removed.
// A start of the same file in progress on another thread is waited for
// first, so no server of the file runs once this returns. Does nothing when
// the file is not exported. May sleep (the start's and the stop's bounded
// waits at most).
void nbd_export_stop(const std::string &replica_file);

// Stops every export (all children signalled first, then reaped), and ends
// the spawning thread. The daemon calls it at exit before FUSE goes.
void nbd_export_stop_all(void);

// The pid of the nbdkit child exporting `replica_file`, or 0 when none.
pid_t nbd_export_pid(const std::string &replica_file);
