// The daemon-level requests of `kov snapshot` and `kov backup --from`: one
// JSON object in, one JSON object out, on a connection of their own.
//
// Requests ("op" and its fields):
//   {"op": "disk.info", "disk": "data1"}            the device behind a name
//   {"op": "disk.list"}                             every device the daemon serves
//   {"op": "snapshot.start", "disk": "data1", "threads": 4, "backing_dir": "/srv/b"}
//   {"op": "snapshot.stop", "id": 1}
//   {"op": "snapshot.list"}
//   {"op": "snapshot.status", "id": 1}
//   {"op": "tracking.lease"}, {"op": "tracking.release"}   the sending process's
//                                                   lease on change records (snapshots.h)
// Replies: {"ok": true, ...} with "disk", "disks", "snapshot" or
// "snapshots", and always "instance" (serve_instance()); or {"ok": false,
// "error": CODE, "message": TEXT}. Codes: "bad_request", "no_disk",
// "not_mounted", "no_session", "not_daemon", "bad_backing_dir", "closing",
// "no_lease", "driver", "internal".
//
// Every request is untrusted: a malformed one costs an error reply, never
// the daemon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "serve/snapshots.h"

#include "serve/control_server.h"

// Where the requests find the daemon's devices and folders. The daemon's own
// (from serve/daemon.h) is used unless serve_requests_setup gave another.
struct serve_catalog {
  // A user name ("data", "data1") to its device; false when unknown.
  std::function<bool(const std::string &name, serve_device *)> find;
  std::function<std::vector<serve_device>()> devices;
  std::string dir;          // "/run/kov"
  std::string backing_dir;  // default folder for backing files
  serve_snapshot_hooks hooks;
};
void serve_requests_setup(const serve_catalog &catalog);

std::string serve_handle_request(const std::string &request, const control_peer &peer);
void serve_snapshots_stop_all(void);  // the daemon calls it first at exit
