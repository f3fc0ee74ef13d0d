// Live sessions for tests, assembled by hand.
//
// SessionTest loads the driver and makes the memory disk "sda" (8,0) with two
// partitions. fixture_make_session fills a cow_session the way creation does
// (no mounted file system needed); fixture_start_session takes over the
// disk's request function with cow_request and lists the session;
// fixture_stop_session undoes both and tears the session down. A session the
// test leaves behind is stopped (or released) by TearDown.
//
// fixture_drain_copies plays the lent I/O thread: it takes every queued
// in-flight record off the session's queues and ends its work items, handing
// the test what each copy holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/kernel.h"

// The disk of every SessionTest: 64 MiB, sda1 and sda2 back to back.
inline constexpr dev_t kSda = MKDEV(8, 0);
inline constexpr dev_t kSda1 = MKDEV(8, 1);
inline constexpr dev_t kSda2 = MKDEV(8, 2);
inline constexpr sector_t kSda1Start = 2048;
inline constexpr sector_t kSda1Sects = 32768;  // 16 MiB
inline constexpr sector_t kSda2Start = kSda1Start + kSda1Sects;
inline constexpr sector_t kSda2Sects = 65536;  // 32 MiB
inline constexpr uint64_t kSdaBytes = 64ull << 20;

// A session filled as creation fills it: device reference, buffers, geometry,
// both tables (131072 buckets), the disk's saved record (get_smrf), the 64
// queues, every lock initialised, clone_id = `clone_id` (0: the next of a
// running counter). Not listed, no take-over. None when `dev` does not exist
// or memory ran out (whatever was set is released again).
struct cow_session *fixture_make_session(dev_t dev, int mode = 0, int clone_id = 0);

// set_mrf(cs->smrf, cs->bdev, cow_request) under workLock, records
// holds_mapping, links the session at the tail of session_list_head under
// session_list_lock. Returns set_mrf's result (0 on success); on failure the
// session is not listed.
int fixture_start_session(struct cow_session *cs);

// Raises sd, releases the take-over hold, waits until cs_users is 0, drains
// what is still queued (as fixture_drain_copies without a callback), unlinks
// under workLock and session_list_lock and tears the session down with
// put_cow_session. Also right for a session that was never started.
void fixture_stop_session(struct cow_session *cs);

// Stops every session made by the fixture and not yet stopped.
void fixture_stop_all(void);

// One work item of a drained record.
struct fixture_copy {
  sector_t old_chunk;         // chunk number on the device
  int anon;                   // the record's anon
  u64 rw;                     // 1: pages to file (a chunk copy), 0: file to pages
  std::vector<uint8_t> data;  // the item's pages, slot after slot
};

// Called for each work item before its data is collected; may fill the pages
// of a snapshot-device read. Its result is the error the item is ended with.
using fixture_fc_fn = std::function<int(struct cow_session *cs, struct if_chunk *ic, struct file_copy *fc)>;

// Takes every queued record off cs's queues (under io_threads_lock) and, per
// record, as a lent thread would: acquires virt_lock (waiting for the copy's
// maker to open it), for each work item collects its pages, ends it with
// fc_endio(fc, fn result or 0) and frees it (put_file_copy); raises processed,
// releases virt_lock, lowers the queue's pending_io or pending_anon_io and
// drops the thread's reference (put_and_dec_if). Returns the items in queue
// order.
std::vector<fixture_copy> fixture_drain_copies(struct cow_session *cs, const fixture_fc_fn &fn = {});

// Records queued on cs's queues right now.
size_t fixture_queued(struct cow_session *cs);

// Writes waiting at a read gate of cs right now.
u64 fixture_gate_writes(struct cow_session *cs, struct rb_wl *gate);

// Block-layer access through the user side (the request goes through the
// disk queue, so through a take-over): bytes moved or -1.
ssize_t fixture_pwrite(dev_t dev, const void *buf, size_t len, uint64_t offset);
ssize_t fixture_pread(dev_t dev, void *buf, size_t len, uint64_t offset);

// Kernel log lines since `mark` equal to `text` (without the newline) and, when
// level >= 0, logged at that level.
size_t fixture_log_count(size_t mark, const std::string &text, int level = -1);

// The driver loaded and the disk made; TearDown stops the fixture's sessions,
// unmounts, removes the disk and unloads the driver.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Mounts the file-system stand-in on `dev` (one per test).
  fs_standin *mount_fs(dev_t dev, const fs_mount_options &opts = {});

  host_disk *disk_ = nullptr;
  fs_standin *fs_ = nullptr;
  size_t mark_ = 0;  // kernel log mark taken at the end of SetUp
};
