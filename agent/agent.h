// The backup agent library: full and incremental backups of a live block
// device through the snapshot driver's control device.
//
// The agent is a user-space program. It talks to the driver only through
// "/dev/kovdriver" (the records and command numbers of kovdriver.h) and reads
// the snapshot through the replica device "/dev/kov<id>". Everything it does
// runs in one host process of its own, "qel-agent": each public call runs on
// a task "qel-agent" of that process (a short-lived thread made for the call,
// so the caller's own thread and task are left alone), the lent I/O threads
// are tasks "qel_io_<i>" of the same process.
//
// Errors: every public function throws kov_agent_error when a command fails.
// By then the library has cleaned up what it started (replica closed,
// session stopped, lent threads joined, backing files removed); the error
// says which command failed, for which session, the driver's own text where
// it has one, and what was done about it.
//
// Concurrency: one kov_agent serves one backup at a time; its calls must not
// overlap. Progress callbacks run on the agent's task, not the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backupdriver/kovdriver.h"

struct host_process;

// A failed command, with the context needed to act on it.
class kov_agent_error : public std::runtime_error {
 public:
  kov_agent_error(std::string command, int session_id, std::string detail, std::string driver_text,
                  std::string action);

  const std::string &command() const { return command_; }  // "start (nr 38)"
  int session_id() const { return session_id_; }           // 0 when none was involved
  const std::string &detail() const { return detail_; }
  // The session's error text (nr 28) or the driver's log lines logged
  // during the command; empty when it said nothing.
  const std::string &driver_text() const { return driver_text_; }
  // What the library did about it ("session kov1 stopped, backing files
  // removed").
  const std::string &action() const { return action_; }

 private:
  std::string command_;
  int session_id_;
  std::string detail_;
  std::string driver_text_;
  std::string action_;
};

// A range of 512-byte sectors of the backed-up device.
struct kov_range {
  uint64_t start;
  uint64_t count;
  bool operator==(const kov_range &) const = default;
};

// Sorts the ranges and merges overlapping and adjacent ones.
std::vector<kov_range> kov_merge_ranges(std::vector<kov_range> ranges);

// The agent: its process and its open control device.
struct kov_agent {
  host_process *proc = nullptr;
  int ctl = -1;  // descriptor of "/dev/kovdriver" in proc
  // The change-record queue is one for the whole driver: records of devices
  // other than the one being backed up are kept here, by (major, minor),
  // until a backup of that device takes them.
  std::map<std::pair<int, int>, std::vector<kov_range>> pending;
  // Raised each time a fetch reports that change tracking is not intact.
  uint64_t tracking_losses = 0;
};

// Creates the process, opens the control device. Throws on failure.
kov_agent *kov_agent_open();
// Closes the control device and destroys the process. Tolerates none.
// When the agent still holds change records of devices other than those it
// backed up, it first marks change tracking as broken (nr 36), so that no
// later agent builds an incremental on a record stream with holes. Closing
// the control device for the last time also makes the driver drop its
// queued records and mark their devices: the next incremental backup of
// such a device then falls back to a full one.
void kov_agent_close(kov_agent *agent);

// Marks change tracking as broken for every tracked device (nr 36): for a
// program that learns that records were taken off the queue and lost (a
// process that fetched them died), so that no incremental backup is built
// on a record stream with holes.
void kov_agent_mark_tracking_lost(kov_agent *agent);

// Version query (nr 32).
version_info kov_agent_version(kov_agent *agent);
// Session count (nr 34) and summaries (nr 33), in start order.
int kov_agent_session_count(kov_agent *agent);
std::vector<session_list> kov_agent_sessions(kov_agent *agent);

// Per-session texts.
enum class kov_session_text {
  device_path,   // nr 26
  backing_file,  // nr 27
  error,         // nr 28: "NO ERROR" for an id without a session, empty while healthy
};
std::string kov_agent_session_string(kov_agent *agent, int session_id, kov_session_text which);

// The kernel log, for showing what the driver said.
size_t kov_agent_log_mark();
std::vector<std::string> kov_agent_log_since(size_t mark);

// What a backup needs to know.
struct kov_backup_options {
  // The device to back up: its numbers and its path (recorded with the
  // session and reported back by the device-path query).
  int major = 0;
  int minor = 0;
  std::string device_path;
  std::string device_name;  // default: the last part of device_path
  // Folder for the backing files and their base name: the session's file is
  // "<folder>/<base>.<id>", lent thread i writes "<folder>/<base>.<id>.t<i>".
  std::string backing_folder;
  std::string backing_base = "kov_backing";
  std::string backing_dev;  // name of the device holding the folder (recorded only)
  // Quota in blocks: when the backing file system has fewer blocks
  // available, the driver ends the session ("USER QUOTA REACHED").
  unsigned long long bfree = 0;
  // Where the image goes.
  std::string image_path;
  // Runs of 4 KiB blocks of zeros become holes of the image file instead of
  // data (the file reads the same). An incremental starts from a copy of
  // the previous image that shares its blocks where the file system can.
  bool sparse = false;
  // When set, a full backup hands the image to this function in order,
  // piece by piece, instead of writing a file (image_path then only names
  // it in messages); false from it fails the backup with `errno`'s text.
  // Incremental backups need a file and become full ones.
  std::function<bool(const void *buf, size_t len)> image_stream;
  int threads = 4;                                              // lent I/O threads, 1 to 64
  size_t staging_bytes = 1u << 20;                              // each lent thread's staging buffer
  size_t read_bytes = 1u << 20;                                 // size of each replica read
  bool track_changes = true;                                    // keep change tracking for incrementals
  std::function<void(uint64_t done, uint64_t total)> progress;  // bytes of the image written
  // Notes for the operator (an incremental that becomes a full backup, a
  // lent thread that returned 1, ...).
  std::function<void(const std::string &)> message;
  // Called on the agent's task as soon as the snapshot is taken (the start
  // command has returned), before anything else: an application paused for
  // the backup may go on.
  std::function<void(int session_id)> snapshot_taken;
  // Called on the agent's task once the image is complete and synced,
  // before the snapshot is stopped: its replica still shows what the image
  // was read from. A callback that throws ends the backup as failed.
  std::function<void(int session_id)> image_written;
};

// The state an incremental backup builds on.
struct kov_chain {
  int major = 0;
  int minor = 0;
  std::string image_path;  // the latest image
  uint64_t device_bytes = 0;
  // Ranges fetched after the latest snapshot had started: some of them may
  // have been written after its freeze, so the next backup copies them too.
  std::vector<kov_range> carry;
  bool valid = false;  // false: the next backup must be full
};

struct kov_backup_result {
  int session_id = 0;
  bool incremental = false;
  std::string fallback_reason;                          // why an incremental became a full backup
  unsigned long freeze_time = 0;                        // wall-clock seconds of the freeze
  unsigned long sec_get_freez = 0, nsec_get_freez = 0;  // until the file system was frozen
  unsigned long sec_froze = 0, nsec_froze = 0;          // until it was thawed again
  int threads_started = 0;
  uint64_t chunks_preserved = 0;  // changed_blocks just before the stop
  uint64_t backing_bytes = 0;     // size of all backing files at the end
  uint64_t records_fetched = 0;   // change records taken off the driver's queue
  uint64_t ranges_copied = 0;     // merged ranges of an incremental
  uint64_t device_bytes = 0;
  uint64_t bytes_copied = 0;  // bytes read from the replica
  double seconds = 0;
  double mib_per_second = 0;
};

// A full backup: the whole snapshot into options.image_path. With
// track_changes, `chain` (when given) is set up for a later incremental.
kov_backup_result kov_full_backup(kov_agent *agent, const kov_backup_options &options,
                                  kov_chain *chain = nullptr);

// An incremental backup: options.image_path receives a copy of
// chain.image_path with every range changed since the chain's last snapshot
// copied from the new snapshot (options.image_path may equal the chain's
// image to update it in place; should that backup fail half-way, the chain
// is marked not valid, so the next backup is full). When the change records
// cannot be trusted
// (tracking lost, chain not valid, another device or size) the backup is
// made in full instead and result.fallback_reason says why. `chain` is
// updated to the new image either way.
kov_backup_result kov_incremental_backup(kov_agent *agent, const kov_backup_options &options,
                                         kov_chain &chain);

// A snapshot kept past the call that took it: its session, backing files,
// lent threads and open replica stay until kov_snapshot_release. For a
// program that holds snapshots for others to read (a daemon showing the
// replica as a file) rather than reading them itself.
struct kov_snapshot;

// Takes a snapshot of options' device: start, backing file, lent threads,
// replica opened. Reads the device, backing and thread fields of `options`
// (image_path, read_bytes and progress are not used); with
// options.track_changes the start asks for change tracking, which re-enables
// a device whose tracking was lost: a program that does not fetch the
// records itself should leave it off. `result` receives the session id, the
// freeze timings, threads_started and device_bytes. Throws
// kov_agent_error, with everything it started taken down.
kov_snapshot *kov_snapshot_take(kov_agent *agent, const kov_backup_options &options,
                                kov_backup_result *result = nullptr);
int kov_snapshot_id(const kov_snapshot *snapshot);
// Closes the replica, stops the session, joins the lent threads and removes
// the backing files, then frees `snapshot` (also when it throws). `result`
// receives chunks_preserved (just before the stop), threads_started and
// backing_bytes. Throws kov_agent_error when the stop fails; the library has
// then done what it could (as for a failed backup). Tolerates none.
void kov_snapshot_release(kov_snapshot *snapshot, kov_backup_result *result = nullptr);
// The same, except when the driver refuses the stop because the replica is
// in use (mounted, or open by another program): the snapshot is then left
// as it was, still valid, and false is returned with the reason in *why.
bool kov_snapshot_try_release(kov_snapshot *snapshot, kov_backup_result *result, std::string *why);
