// The file-system stand-in, and the super-block and freeze calls of the
// block layer (get_super, freeze_bdev, thaw_bdev, fsync_bdev, sync_blockdev).
//
// The stand-in keeps written data in a write-back cache of 512-byte sectors
// and moves it to the device in bios submitted with generic_make_request from
// the task that writes back (a writer passing the cache limit, fs_sync,
// fsync_bdev, the freeze or the unmount), one bio at a time in sector order,
// each waited for. Whatever request function the disk's queue has sees them.
//
// `lock` (a host mutex) covers one whole write: the sequence number, the
// cache update and any write-back it triggers. A freeze takes it too, so once
// the freeze holds it no write is half done; it then marks the file system
// frozen, which makes later writers sleep on `thaw_wq` before they take the
// lock, and writes the whole cache back.
#include "host/fs_standin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/debug.h"
#include "host/faults.h"
#include "host/fs_external.h"
#include "host/locks.h"
#include "host/printk.h"
#include "host/wait.h"

struct fs_standin {
  struct super_block sb;
  struct block_device *bdev = nullptr;
  dev_t dev = 0;
  fs_mount_options opts;
  sector_t nr_sects = 0;  // size of the device

  struct mutex lock;
  // Guarded by `lock`:
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> cache;  // sector -> 512 bytes
  uint64_t last_seq = 0;
  uint64_t freeze_seq = 0;
  uint64_t freeze_count = 0;
  int fail_next_freeze = 0;

  int frozen = 0;  // written under `lock`, read atomically by waiting writers
  wait_queue_head_t thaw_wq;

  int s_refs = 0;  // get_super references; atomic
  wait_queue_head_t umount_wq;
};

// Guards bd_super of every block device against get_super.
static std::mutex sb_lock;

namespace {

struct io_wait {
  struct completion done;
  int error;
};

void fs_bio_end(struct bio *bio, int error) {
  struct io_wait *w = (struct io_wait *)bio->bi_private;
  w->error = error;
  complete(&w->done);
}

// Moves `nr` sectors between the device and `buf`, in bios within the queue's
// limits, each submitted and waited for before the next.
int dev_io(fs_standin *fs, bool write, uint64_t sector, uint64_t nr, uint8_t *buf) {
  while (nr) {
    struct request_queue *q = bdev_get_queue(fs->bdev);
    if (!q) return -EIO;
    unsigned int max_vecs = q->limits.max_segments < BIO_MAX_PAGES ? q->limits.max_segments : BIO_MAX_PAGES;
    struct bio *bio = host_bio_alloc_nofault((int)max_vecs);
    if (!bio) return -ENOMEM;
    bio->bi_bdev = fs->bdev;
    bio->bi_sector = sector;
    bio->bi_rw = write ? WRITE : READ;
    // Staging pages for this bio; the device sees whole pages where it can.
    size_t want = (size_t)std::min<uint64_t>(nr << 9, (uint64_t)max_vecs * PAGE_SIZE);
    size_t npages = (want + PAGE_SIZE - 1) / PAGE_SIZE;
    uint8_t *stage = (uint8_t *)aligned_alloc(PAGE_SIZE, npages * PAGE_SIZE);
    std::vector<struct page> pages(npages);
    if (!stage) {
      bio_put(bio);
      return -ENOMEM;
    }
    for (size_t i = 0; i < npages; i++) pages[i] = {0, 0, stage + i * PAGE_SIZE};
    size_t added = 0;
    for (size_t i = 0; i < npages; i++) {
      unsigned int len = (unsigned int)std::min<size_t>(PAGE_SIZE, want - added);
      unsigned int seg = q->limits.max_segment_size;
      if (len > seg) len = seg & ~511u;
      if (!len || bio_add_page(bio, &pages[i], len, 0) != (int)len) break;
      added += len;
      if (len < PAGE_SIZE) break;
    }
    if (!added) {
      bio_put(bio);
      free(stage);
      return -EIO;
    }
    if (write) memcpy(stage, buf, added);
    struct io_wait w;
    init_completion(&w.done);
    w.error = 0;
    bio->bi_private = &w;
    bio->bi_end_io = fs_bio_end;
    generic_make_request(bio);
    wait_for_completion(&w.done);
    bio_put(bio);
    if (!w.error && !write) memcpy(buf, stage, added);
    free(stage);
    if (w.error) return w.error;
    sector += added >> 9;
    nr -= added >> 9;
    buf += added;
  }
  return 0;
}

// Writes the whole cache back, run by run of consecutive sectors. Sectors
// that could not be written stay cached. Called with fs->lock held.
int writeback_locked(fs_standin *fs) {
  int first_error = 0;
  auto it = fs->cache.begin();
  while (it != fs->cache.end()) {
    auto run_end = it;
    uint64_t start = it->first, nr = 0;
    while (run_end != fs->cache.end() && run_end->first == start + nr && nr < 2048) {
      ++run_end;
      ++nr;
    }
    std::vector<uint8_t> buf(nr << 9);
    uint64_t i = 0;
    for (auto s = it; s != run_end; ++s, ++i) memcpy(&buf[i << 9], s->second.get(), 512);
    int ret = dev_io(fs, true, start, nr, buf.data());
    if (ret) {
      if (!first_error) first_error = ret;
      it = run_end;
    } else {
      it = fs->cache.erase(it, run_end);
    }
  }
  return first_error;
}

bool range_ok(fs_standin *fs, uint64_t offset, size_t len) {
  uint64_t size = fs->nr_sects << 9;
  return offset <= size && len <= size - offset;
}

int fs_freeze_locked(fs_standin *fs) {
  if (fs->fail_next_freeze) {
    int error = fs->fail_next_freeze;
    fs->fail_next_freeze = 0;
    return error;
  }
  __atomic_store_n(&fs->frozen, 1, __ATOMIC_SEQ_CST);
  int ret = writeback_locked(fs);
  if (ret) {
    __atomic_store_n(&fs->frozen, 0, __ATOMIC_SEQ_CST);
    wake_up_all(&fs->thaw_wq);
    return ret;
  }
  fs->freeze_seq = fs->last_seq;
  fs->freeze_count++;
  fs->sb.s_frozen = SB_FREEZE_COMPLETE;
  return 0;
}

}  // namespace

fs_standin *fs_mount_dev(dev_t dev, const fs_mount_options &opts, int *err) {
  int dummy;
  if (!err) err = &dummy;
  struct block_device *bdev = bdget(dev);
  if (!bdev) {
    *err = -ENODEV;
    return nullptr;
  }
  fs_standin *fs = new fs_standin;
  int ret = blkdev_get(bdev, FMODE_READ | FMODE_WRITE, fs);
  if (ret) {
    delete fs;
    bdput(bdev);
    *err = ret;
    return nullptr;
  }
  fs->bdev = bdev;
  fs->dev = dev;
  fs->opts = opts;
  struct hd_struct *part = bdev_part(bdev);
  fs->nr_sects = part ? part->nr_sects : 0;
  fs->sb.s_bdev = bdev;
  fs->sb.s_frozen = SB_UNFROZEN;
  fs->sb.s_fs_info = fs;
  fs->sb.s_external = nullptr;
  mutex_init(&fs->lock);
  init_waitqueue_head(&fs->thaw_wq);
  init_waitqueue_head(&fs->umount_wq);
  {
    std::lock_guard<std::mutex> g(sb_lock);
    if (!bdev->bd_super) {
      bdev->bd_super = &fs->sb;
      *err = 0;
      return fs;
    }
  }
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  bdput(bdev);
  delete fs;
  *err = -EBUSY;
  return nullptr;
}

fs_standin *fs_mount(const char *dev_path, const fs_mount_options &opts, int *err) {
  dev_t dev;
  if (!host_blkdev_lookup(dev_path, &dev)) {
    if (err) *err = -ENODEV;
    return nullptr;
  }
  return fs_mount_dev(dev, opts, err);
}

int fs_umount(fs_standin *fs) {
  mutex_lock(&fs->lock);
  if (fs->frozen) {
    mutex_unlock(&fs->lock);
    return -EBUSY;
  }
  int ret = writeback_locked(fs);
  mutex_unlock(&fs->lock);
  {
    std::lock_guard<std::mutex> g(sb_lock);
    fs->bdev->bd_super = nullptr;
  }
  // get_super callers still hold the super block; let them finish.
  wait_event(fs->umount_wq, __atomic_load_n(&fs->s_refs, __ATOMIC_SEQ_CST) == 0);
  { std::lock_guard<std::mutex> g(sb_lock); }  // the last drop_super has left
  blkdev_put(fs->bdev, FMODE_READ | FMODE_WRITE);
  bdput(fs->bdev);
  delete fs;
  return ret;
}

ssize_t fs_write(fs_standin *fs, uint64_t offset, const void *buf, size_t len, uint64_t *seq) {
  might_sleep();
  if (!range_ok(fs, offset, len)) return -EINVAL;
  for (;;) {
    mutex_lock(&fs->lock);
    if (!fs->frozen) break;
    mutex_unlock(&fs->lock);
    wait_event(fs->thaw_wq, !__atomic_load_n(&fs->frozen, __ATOMIC_SEQ_CST));
  }
  const uint8_t *src = (const uint8_t *)buf;
  uint64_t pos = offset, end = offset + len;
  int ret = 0;
  while (pos < end) {
    uint64_t sector = pos >> 9;
    size_t in = pos & 511, n = (size_t)std::min<uint64_t>(512 - in, end - pos);
    auto &slot = fs->cache[sector];
    if (!slot) {
      slot.reset(new uint8_t[512]);
      // A partly written sector starts from what the device holds.
      if (n < 512 && (ret = dev_io(fs, false, sector, 1, slot.get())) != 0) {
        fs->cache.erase(sector);
        break;
      }
    }
    memcpy(slot.get() + in, src, n);
    src += n;
    pos += n;
  }
  if (ret) {
    mutex_unlock(&fs->lock);
    return ret;
  }
  uint64_t my_seq = ++fs->last_seq;
  if (seq) *seq = my_seq;
  if (fs->opts.write_through || fs->cache.size() * 512 > fs->opts.cache_limit_bytes)
    ret = writeback_locked(fs);
  mutex_unlock(&fs->lock);
  return ret ? ret : (ssize_t)len;
}

ssize_t fs_read(fs_standin *fs, uint64_t offset, void *buf, size_t len) {
  might_sleep();
  if (!range_ok(fs, offset, len)) return -EINVAL;
  if (!len) return 0;
  uint64_t first = offset >> 9, last = (offset + len - 1) >> 9;
  std::vector<uint8_t> tmp((last - first + 1) << 9);
  int ret = 0;
  mutex_lock(&fs->lock);
  // Uncached runs come from the device, cached sectors from the cache.
  for (uint64_t s = first; s <= last && !ret;) {
    auto it = fs->cache.find(s);
    if (it != fs->cache.end()) {
      memcpy(&tmp[(s - first) << 9], it->second.get(), 512);
      s++;
      continue;
    }
    uint64_t run = s;
    while (run <= last && !fs->cache.count(run)) run++;
    ret = dev_io(fs, false, s, run - s, &tmp[(s - first) << 9]);
    s = run;
  }
  mutex_unlock(&fs->lock);
  if (ret) return ret;
  memcpy(buf, &tmp[offset & 511], len);
  return (ssize_t)len;
}

int fs_sync(fs_standin *fs) {
  mutex_lock(&fs->lock);
  int ret = writeback_locked(fs);
  mutex_unlock(&fs->lock);
  int ret2 = sync_blockdev(fs->bdev);
  return ret ? ret : ret2;
}

uint64_t fs_freeze_seq(fs_standin *fs) {
  mutex_lock(&fs->lock);
  uint64_t v = fs->freeze_seq;
  mutex_unlock(&fs->lock);
  return v;
}

uint64_t fs_freeze_count(fs_standin *fs) {
  mutex_lock(&fs->lock);
  uint64_t v = fs->freeze_count;
  mutex_unlock(&fs->lock);
  return v;
}

bool fs_is_frozen(fs_standin *fs) { return __atomic_load_n(&fs->frozen, __ATOMIC_SEQ_CST) != 0; }
dev_t fs_devt(fs_standin *fs) { return fs->dev; }

void fs_fail_next_freeze(fs_standin *fs, int error) {
  mutex_lock(&fs->lock);
  fs->fail_next_freeze = error;
  mutex_unlock(&fs->lock);
}

static struct super_block *standin_get_super(struct block_device *bdev) {
  std::lock_guard<std::mutex> g(sb_lock);
  struct super_block *sb = bdev->bd_super;
  if (sb) __atomic_add_fetch(&((fs_standin *)sb->s_fs_info)->s_refs, 1, __ATOMIC_SEQ_CST);
  return sb;
}

// The stand-in first: a device the host mounts itself is never asked about
// outside.
struct super_block *get_super(struct block_device *bdev, std::source_location loc) {
  might_sleep(loc);
  if (!bdev) return nullptr;
  struct super_block *sb = standin_get_super(bdev);
  return sb ? sb : fs_external_get_super(bdev);
}

void drop_super(struct super_block *sb) {
  if (!sb) return;
  if (sb->s_external) {
    fs_external_drop_super(sb);
    return;
  }
  fs_standin *fs = (fs_standin *)sb->s_fs_info;
  // Wake under sb_lock: the unmount may free the file system once it sees 0.
  std::lock_guard<std::mutex> g(sb_lock);
  if (__atomic_sub_fetch(&fs->s_refs, 1, __ATOMIC_SEQ_CST) == 0) wake_up_all(&fs->umount_wq);
}

// Nested freezes only count. A freeze that finds nothing mounted, or fails,
// leaves the count as it was, so a later thaw does not pair with it. A
// machine's file system keeps the super-block reference of its first freeze
// until the thaw: nothing else keeps that super block in being.
struct super_block *freeze_bdev(struct block_device *bdev, std::source_location loc) {
  might_sleep(loc);
  long value = 0;
  if (fault_should_fail(FAULT_POINT("freeze_bdev"), &value))
    return (struct super_block *)ERR_PTR(value < 0 ? value : -EIO);
  mutex_lock(&bdev->bd_fsfreeze_mutex, loc);
  struct super_block *sb = get_super(bdev, loc);
  if (!sb) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return nullptr;
  }
  if (++bdev->bd_fsfreeze_count > 1) {
    drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  if (sb->s_external) {
    int error = fs_external_freeze(sb);
    if (error) {
      drop_super(sb);
      bdev->bd_fsfreeze_count--;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return (struct super_block *)ERR_PTR(error);
    }
    sync_blockdev(bdev, loc);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
  }
  fs_standin *fs = (fs_standin *)sb->s_fs_info;
  mutex_lock(&fs->lock, loc);
  int error = fs_freeze_locked(fs);
  mutex_unlock(&fs->lock);
  drop_super(sb);
  if (error) {
    bdev->bd_fsfreeze_count--;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return (struct super_block *)ERR_PTR(error);
  }
  sync_blockdev(bdev, loc);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb, std::source_location loc) {
  mutex_lock(&bdev->bd_fsfreeze_mutex, loc);
  if (!bdev->bd_fsfreeze_count) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return -EINVAL;
  }
  if (--bdev->bd_fsfreeze_count > 0 || !sb) {
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return 0;
  }
  if (sb->s_external) {
    // A thaw that fails leaves the file system frozen: the count says so,
    // so that the next freeze does not take it for thawed.
    int error = fs_external_thaw(sb);
    if (error) {
      bdev->bd_fsfreeze_count++;
      mutex_unlock(&bdev->bd_fsfreeze_mutex);
      return error;
    }
    drop_super(sb);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return 0;
  }
  fs_standin *fs = (fs_standin *)sb->s_fs_info;
  mutex_lock(&fs->lock, loc);
  __atomic_store_n(&fs->frozen, 0, __ATOMIC_SEQ_CST);
  fs->sb.s_frozen = SB_UNFROZEN;
  mutex_unlock(&fs->lock);
  wake_up_all(&fs->thaw_wq);
  mutex_unlock(&bdev->bd_fsfreeze_mutex);
  return 0;
}

static int standin_writeback(struct super_block *sb, std::source_location loc) {
  fs_standin *fs = (fs_standin *)sb->s_fs_info;
  mutex_lock(&fs->lock, loc);
  int ret = writeback_locked(fs);
  mutex_unlock(&fs->lock);
  return ret;
}

int fsync_bdev(struct block_device *bdev, std::source_location loc) {
  might_sleep(loc);
  struct super_block *sb = get_super(bdev, loc);
  int ret = 0;
  if (sb) {
    ret = sb->s_external ? fs_external_sync(sb) : standin_writeback(sb, loc);
    drop_super(sb);
  }
  int ret2 = sync_blockdev(bdev, loc);
  return ret ? ret : ret2;
}

int fsync_bdev_local(struct block_device *bdev) {
  might_sleep();
  struct super_block *sb = bdev ? standin_get_super(bdev) : nullptr;
  int ret = 0;
  if (sb) {
    ret = standin_writeback(sb, std::source_location::current());
    drop_super(sb);
  }
  int ret2 = sync_blockdev(bdev);
  return ret ? ret : ret2;
}

// The host keeps no page cache of block devices, so there is nothing of the
// device itself to write back; what is left is the back end's own cache.
int sync_blockdev(struct block_device *bdev, std::source_location loc) {
  might_sleep(loc);
  if (!bdev) return 0;
  struct gendisk *disk = bdev->bd_disk;
  if (!disk) return 0;
  int ret = host_disk_flush_gendisk(disk);
  return ret == -ENODEV ? 0 : ret;
}
