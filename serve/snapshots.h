// The daemon's own snapshots: `kov snapshot start` leaves a snapshot in the
// daemon, which plays the agent's part for it (backing files, lent threads,
// the open replica) until `kov snapshot stop` or the daemon's exit.
//
// The daemon keeps one control-device descriptor open for as long as it
// serves (opened by serve_snapshots_open, closed by serve_snapshots_stop_all):
// the driver drops its queued change records and marks tracked devices at
// the last close of the control device, so without it every client that
// exits would end change tracking for the next one.
//
// The daemon's snapshots do not ask for change tracking and never fetch
// change records. The record queue is one for the whole driver: a fetch here
// would take records that the incremental backups of clients need. And a
// start that asks for tracking re-enables a device whose tracking was lost,
// which would hide that loss from the next incremental backup of a client.
// Tracking of devices that clients back up goes on during these snapshots
// all the same (it belongs to the device, not to a session).
//
// Thread safety: every function may be called from any thread, at the same
// time as the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A device the daemon serves, as requests and snapshots name it.
struct serve_device {
  std::string name;       // the user's name: "data1"
  std::string host_name;  // the host's: "sda1"
  int major = 0;
  int minor = 0;
  std::string file;  // the file that shows it ("<dir>/dev/data1"), "" when none
  std::string host_path() const { return "/dev/" + host_name; }
};

// Why a request failed: a short code for programs and a sentence for people.
struct serve_error {
  std::string code;  // "no_disk", "not_mounted", "no_session", "not_daemon", "bad_request", "driver", ...
  std::string message;
};

// One snapshot session, the daemon's or another agent's.
struct serve_snapshot {
  int id = 0;
  bool daemon = false;       // taken by `kov snapshot start` (the daemon keeps it)
  std::string disk;          // user name, "" when the device is not one of the daemon's
  std::string host_device;   // "/dev/sda1"
  std::string replica_file;  // "<dir>/dev/kov<id>"
  std::string backing_dir;   // daemon snapshots only
  int threads = 0;           // lent threads, daemon snapshots only
  uint64_t device_bytes = 0;
  unsigned long freeze_time = 0;  // wall-clock seconds of the freeze
  double seconds_to_freeze = 0;
  double seconds_frozen = 0;
  uint64_t chunks_preserved = 0;
  uint64_t backing_bytes = 0;  // after a stop
  std::string error;           // the session's error text; "" while healthy
  pid_t requested_by = 0;      // the client process that asked for it
};

// What the daemon does around its snapshots; either may be empty.
struct serve_snapshot_hooks {
  // Before a stop: the daemon lets go of what it holds open on the
  // replica's file (an export), which would keep the stop refused.
  std::function<void(int id)> release_replica;
  // One line of the daemon's log; stderr when empty.
  std::function<void(const std::string &)> log;
};

// Opens the daemon's control device (a host process of its own). `dir` is
// where the replicas are shown ("<dir>/dev/kov<N>"), `backing_dir` the
// default folder for backing files. Calling it again is harmless. 0, or -1
// with the reason in *error.
int serve_snapshots_open(const std::string &dir, const std::string &backing_dir,
                         const serve_snapshot_hooks &hooks, std::string *error);
// The same for opening on first use: refused (-1) once
// serve_snapshots_stop_all has run, so that no request that comes in while
// the daemon goes down opens the control device again.
int serve_snapshots_open_first(const std::string &dir, const std::string &backing_dir,
                               const serve_snapshot_hooks &hooks, std::string *error);
bool serve_snapshots_is_open(void);
const std::string &serve_snapshots_backing_dir(void);

// Starts a snapshot of `dev` and keeps it. `backing_dir` "" means the
// default. Returns once the replica exists. 0 and *out, or -1 and *error.
int serve_snapshot_start(const serve_device &dev, int threads, const std::string &backing_dir, pid_t by,
                         serve_snapshot *out, serve_error *error);
// Stops a daemon snapshot and removes its backing files. Sessions of other
// agents are theirs to stop ("not_daemon").
int serve_snapshot_stop(int id, serve_snapshot *out, serve_error *error);
// Every session the driver has, in start order; daemon ones with their
// details. `devices` maps host device paths back to user names.
int serve_snapshot_list(const std::vector<serve_device> &devices, std::vector<serve_snapshot> *out,
                        serve_error *error);

// Whether a file system is mounted on the host device, and its size in
// bytes (-1 when it cannot be opened).
bool serve_device_mounted(int major, int minor);
int64_t serve_device_bytes(const serve_device &dev);

// Leases on change records. A backup client (`kov backup --from`) takes
// change records off the driver's one queue, those of other devices too; an
// agent that closes cleanly marks tracking as lost when it held any, but a
// client that is killed cannot, and the daemon's own descriptor keeps its
// close from being the last one, which would have marked it. So a client
// holds a lease while its agent is open; a lease whose process has gone
// without releasing it marks change tracking as lost for every device (the
// next incremental backups are full), before the next request is answered.
int serve_tracking_lease(pid_t pid, serve_error *error);
// False when `pid` held no lease.
bool serve_tracking_release(pid_t pid);
// Ends the leases of processes that are gone; returns how many.
int serve_tracking_sweep(void);

// Stops every daemon snapshot (backing files removed), waits for starts in
// progress, and closes the control device. The daemon calls it first at
// exit; later starts are refused.
void serve_snapshots_stop_all(void);

// A name for the life of the daemon's control-device descriptor, different
// for every daemon run (and for every reopening after a stop_all): the
// driver keeps change records only while some descriptor stays open, so a
// client keeps this name with a backup to know whether the records behind
// that backup still exist.
std::string serve_instance(void);
