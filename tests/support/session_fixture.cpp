// Hand-assembled live sessions for tests (see session_fixture.h).
#include "tests/support/session_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "host/klog.h"
#include "host/user.h"

namespace {

// Assembles cow_session objects by hand, hooks them into a disk's request path and dismantles
// them. A session goes from make to start to stop, and may be stopped without having been started.
// Finished sessions stay in a list shared under a mutex until they are stopped, which lets the
// fixture's TearDown clean up whatever a test leaves behind. Draining stands in for the I/O
// threads: it empties the queues and completes the work items, and stopping relies on it too.
// Small helpers read counters under the driver's locks, move data through the user side and count
// log lines.
std::mutex made_mu;
std::vector<struct cow_session *> made;  // made by the fixture, not yet stopped
int next_clone_id = 0;

// Erasing a session that is not in the list changes nothing.
void forget(struct cow_session *cs) {
  std::lock_guard<std::mutex> g(made_mu);
  made.erase(std::remove(made.begin(), made.end(), cs), made.end());
}

}  // namespace

struct cow_session *fixture_make_session(dev_t dev, int mode, int clone_id) {
  // The device reference belongs to this function until cs->bdev is set, so each early return
  // before that must drop it with bdput.
  struct block_device *bdev = bdget(dev);
  if (!bdev) return nullptr;
  if (!bdev->bd_disk) {
    bdput(bdev);
    return nullptr;
  }

  struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);
  if (!cs) {
    bdput(bdev);
    return nullptr;
  }
  // From here on put_cow_session releases whatever was set.
  cs->bdev = bdev;
  // A self-linked node reads as empty, which is how fixture_stop_session recognises a session that
  // was never listed.
  INIT_LIST_HEAD(&cs->list);
  cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
  cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
  cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
  cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
  cs->spc = (struct simple_page_cache *)kzalloc(sizeof(struct simple_page_cache), GFP_KERNEL);
  // The allocations are checked together further down, so spc may still be null here.
  if (cs->spc) {
    INIT_LIST_HEAD(&cs->spc->list);
    spin_lock_init(&cs->spc->lock);
  }
  if (!cs->errorMsg || !cs->thread_info || !cs->snap_info || !cs->other_info || !cs->spc) goto fail;

  // A partition's own record is copied if the device has one, otherwise the record of the whole
  // disk.
  cs->part = bdev->bd_part ? *bdev->bd_part : bdev->bd_disk->part0;
  cs->dev = dev;
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  cs->smrf = get_smrf(bdev);
  if (!cs->smrf) goto fail;
  cs->hw_sector_size = bdev_physical_block_size(bdev);
  snprintf(cs->other_info->device_name, sizeof(cs->other_info->device_name), "fixture");
  snprintf(cs->other_info->device_path, sizeof(cs->other_info->device_path), "/dev/fixture");

  cs->chunk_size = COW_CHUNK_SIZE;
  cs->chunk_mask = COW_CHUNK_MASK;
  cs->chunk_shift = COW_CHUNK_SHIFT;
  cs->sector_shift = COW_SECTOR_SHIFT;
  // A nonzero result means failure here, while new_io_threads below reports failure with zero.
  if (init_chunk_table(&cs->chunk_table, down_to_power_of_2(COW_CHUNK_TABLE_BUCKETS))) goto fail;
  if (init_chunk_table(&cs->if_table, down_to_power_of_2(COW_CHUNK_TABLE_BUCKETS))) goto fail;
  spin_lock_init(&cs->chunk_lock);
  spin_lock_init(&cs->if_lock);
  spin_lock_init(&cs->pos_lock);
  if (!new_io_threads(cs->thread_info->io_threads)) goto fail;
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->write_list_lock);
  cs->mode = mode;
  cs->block_tree = RB_ROOT;
  cs->page_tree = RB_ROOT;
  cs->write_locks = RB_ROOT;
  cs->write_locked = RB_ROOT;
  {
    // The session is recorded only once nothing can fail any more, so the fail path has no entry
    // to remove. The same lock covers the id counter.
    std::lock_guard<std::mutex> g(made_mu);
    // Generated ids run from 1 to 254 and then repeat: counter 0 gives 1, 253 gives 254, 254 gives
    // 1 again. An id passed by the caller leaves the counter alone.
    if (clone_id == 0) clone_id = next_clone_id % 254 + 1, next_clone_id++;
    made.push_back(cs);
  }
  cs->clone_id = clone_id;
  // Only the name is stored and no file is created here; clone_id 7 gives "/tmp/fixture.cow_kov7".
  snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "/tmp/fixture.cow_kov%d",
           clone_id);
  return cs;

fail:
  put_cow_session(cs);
  return nullptr;
}

int fixture_start_session(struct cow_session *cs) {
  // workLock is the outer lock and session_list_lock the inner one; fixture_stop_session takes
  // them in the same order.
  down_instrumented(&workLock);
  int ret = set_mrf(cs->smrf, cs->bdev, cow_request);
  if (ret == 0) {
    // Set only after a successful take-over, so that stopping calls unset_mrf exactly when there
    // is something to undo.
    cs->holds_mapping = 1;
    down_instrumented(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
  }
  up(&workLock);
  return ret;
}

void fixture_stop_session(struct cow_session *cs) {
  if (!cs) return;
  // Forgotten first, so that the loop in fixture_stop_all moves on to another session.
  forget(cs);
  down_instrumented(&workLock);
  // The order matters: sd is raised and the hold released before waiting for the users to leave,
  // and the queues are drained after that, while the session's memory still exists. workLock stays
  // held until the session is unlinked.
  atomic_set(&cs->sd, 1);
  if (cs->holds_mapping) {
    cs->holds_mapping = 0;
    unset_mrf(cs->smrf);
  }
  while (get_users(cs) != 0) msleep(1);
  fixture_drain_copies(cs);
  if (!list_empty(&cs->list)) {
    down_instrumented(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
  }
  up(&workLock);
  put_cow_session(cs);
}

void fixture_stop_all(void) {
  for (;;) {
    struct cow_session *cs;
    {
      // The lock covers only the look at the list. fixture_stop_session locks made_mu again
      // through forget, and a std::mutex must not be locked twice by one thread. Sessions are
      // stopped newest first.
      std::lock_guard<std::mutex> g(made_mu);
      if (made.empty()) break;
      cs = made.back();
    }
    fixture_stop_session(cs);
  }
}

std::vector<fixture_copy> fixture_drain_copies(struct cow_session *cs, const fixture_fc_fn &fn) {
  struct io_thread_info *ti = cs->thread_info;
  std::vector<std::pair<struct if_chunk *, struct io_thread *>> items;
  std::vector<fixture_copy> out;
  unsigned long flags;

  if (!ti) return out;
  // Records are only unlinked under the spinlock and handled after it is released, because
  // acquiring virt_lock can sleep. Each is kept with its queue, whose pending counter has to be
  // lowered later.
  spin_lock_irqsave(&ti->io_threads_lock, flags);
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct io_thread *t = ti->io_threads[i];
    if (!t) continue;
    while (!list_empty(&t->io_list)) {
      struct if_chunk *ic = list_first_entry(&t->io_list, struct if_chunk, submit_list);
      list_del_init(&ic->submit_list);
      items.emplace_back(ic, t);
    }
  }
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);

  for (auto &[ic, t] : items) {
    down_instrumented(&ic->virt_lock);
    struct file_copy *fc, *tmp;
    list_for_each_entry_safe(fc, tmp, &ic->fc_list_head, fc_list) {
      list_del_init(&fc->fc_list);
      // The callback runs before the pages are copied, so data it fills in shows up in the result.
      int err = fn ? fn(cs, ic, fc) : 0;
      fixture_copy c;
      // Without a cc the item carries no chunk number of its own, so the record's chunk is used.
      c.old_chunk = fc->cc ? fc->cc->old_chunk : ic->chunk;
      c.anon = ic->anon;
      c.rw = fc->rw;
      if (fc->bio) {
        for (unsigned v = 0; v < fc->bio->bi_vcnt; v++) {
          struct bio_vec *bv = &fc->bio->bi_io_vec[v];
          const uint8_t *p = (const uint8_t *)page_address(bv->bv_page) + bv->bv_offset;
          // The bytes are copied out because the item is ended and released just below.
          c.data.insert(c.data.end(), p, p + bv->bv_len);
        }
      }
      out.push_back(std::move(c));
      fc_endio(fc, err);
      put_file_copy(fc, cs);
    }
    atomic_inc(&ic->processed);
    up(&ic->virt_lock);
    // This reads ic->anon, so it must come before the thread's reference to the record is dropped.
    atomic_dec(ic->anon ? &t->pending_anon_io : &t->pending_io);
    put_and_dec_if(cs, ic);
  }
  return out;
}

size_t fixture_queued(struct cow_session *cs) {
  struct io_thread_info *ti = cs->thread_info;
  unsigned long flags;
  size_t n = 0;
  if (!ti) return 0;
  // The lock keeps the lists still during the count; the result may be out of date once it is
  // released.
  spin_lock_irqsave(&ti->io_threads_lock, flags);
  for (int i = 0; i < COW_IO_THREADS; i++) {
    struct list_head *pos;
    if (!ti->io_threads[i]) continue;
    list_for_each(pos, &ti->io_threads[i]->io_list) n++;
  }
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  return n;
}

u64 fixture_gate_writes(struct cow_session *cs, struct rb_wl *gate) {
  unsigned long flags;
  spin_lock_irqsave(&cs->write_list_lock, flags);
  u64 n = gate->writes;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  return n;
}

// Through a bounce buffer in the calling process's user memory, where the
// block device file moves its data.
static ssize_t blk_io(dev_t dev, void *buf, size_t len, uint64_t offset, bool write) {
  int fd = u_open_blkdev(dev, O_RDWR);
  if (fd < 0) return -1;
  void *ubuf = u_alloc(len);
  if (!ubuf) {
    u_close(fd);
    return -1;
  }
  if (write) memcpy(ubuf, buf, len);
  ssize_t n = write ? u_pwrite(fd, ubuf, len, offset) : u_pread(fd, ubuf, len, offset);
  // Only the bytes actually read are copied, so after a short or failed read the rest of buf keeps
  // its old content.
  if (!write && n > 0) memcpy(buf, ubuf, (size_t)n);
  u_free(ubuf);
  u_close(fd);
  return n;
}

ssize_t fixture_pwrite(dev_t dev, const void *buf, size_t len, uint64_t offset) {
  // The cast is harmless because the write direction only reads from buf.
  return blk_io(dev, const_cast<void *>(buf), len, offset, true);
}

ssize_t fixture_pread(dev_t dev, void *buf, size_t len, uint64_t offset) {
  return blk_io(dev, buf, len, offset, false);
}

size_t fixture_log_count(size_t mark, const std::string &text, int level) {
  size_t n = 0;
  for (const klog_line &l : klog_since(mark))
    if (l.text == text && (level < 0 || l.level == level)) n++;
  return n;
}

void SessionTest::SetUp() {
  ASSERT_EQ(u_insmod("kov"), 0);
  host_disk_params p;
  p.name = "sda";
  p.major = 8;
  p.first_minor = 0;
  p.size_bytes = kSdaBytes;
  // Start and length are in sectors: sda1 covers 2048 to 34815 and sda2 covers 34816 to 100351,
  // within the disk's 131072.
  p.partitions = {{kSda1Start, kSda1Sects}, {kSda2Start, kSda2Sects}};
  disk_ = host_disk_create(p);
  ASSERT_NE(disk_, nullptr);
  mark_ = klog_mark();
}

void SessionTest::TearDown() {
  // Sessions go first, while the disk they hold still exists, then the mount, the disk and the
  // driver. The checks matter because TearDown also runs when an assertion ended SetUp early.
  fixture_stop_all();
  if (fs_) fs_umount(fs_);
  fs_ = nullptr;
  if (disk_) host_disk_destroy(disk_);
  disk_ = nullptr;
  if (u_module_loaded("kov")) u_rmmod("kov");
}

fs_standin *SessionTest::mount_fs(dev_t dev, const fs_mount_options &opts) {
  fs_ = fs_mount_dev(dev, opts);
  return fs_;
}
