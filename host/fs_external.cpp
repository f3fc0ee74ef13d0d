// The hook for file systems of the machine, and the super blocks that stand
// for them (host/fs_external.h).
//
// ext_lock (a plain mutex: nothing waits for a device or a task under it)
// guards the installed hook, the count of its calls still running and the
// table of external super blocks. A hook call itself runs with no lock of
// this file held: it may take as long as the machine's file system needs.
#include "host/fs_external.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "host/blkdev.h"
#include "host/debug.h"
#include "host/fs.h"

struct fs_external_sb {
  struct super_block sb;
  struct block_device *bdev;
  // Guarded by ext_lock:
  int refs;     // get_super references, and one held by a freeze until its thaw
  bool frozen;  // frozen through `frozen_by`
  const struct fs_external_ops *frozen_by;
};

namespace {

std::mutex ext_lock;
std::condition_variable ext_idle;  // signalled when ext_calls drops to 0
// Guarded by ext_lock:
const struct fs_external_ops *ext_ops;
int ext_calls;
std::map<struct block_device *, fs_external_sb *> ext_sbs;

// The installed hook with a call counted, or none.
const struct fs_external_ops *hook_get(void) {
  std::lock_guard<std::mutex> g(ext_lock);
  if (ext_ops) ext_calls++;
  return ext_ops;
}

void hook_put(void) {
  std::lock_guard<std::mutex> g(ext_lock);
  if (--ext_calls == 0) ext_idle.notify_all();
}

struct fs_external_dev describe(struct block_device *bdev) {
  struct fs_external_dev d = {};
  d.dev = bdev->bd_dev;
  d.disk = bdev->bd_contains ? bdev->bd_contains->bd_dev : bdev->bd_dev;
  struct hd_struct *part = bdev_part(bdev);
  if (part) {
    d.partno = part->partno;
    d.start_sect = part->start_sect;
    d.nr_sects = part->nr_sects;
  }
  return d;
}

fs_external_sb *ext_of(struct super_block *sb) { return sb->s_external; }

}  // namespace

int fs_external_install(const struct fs_external_ops *ops) {
  if (!ops || !ops->mounted || !ops->sync || !ops->freeze || !ops->thaw) return -EINVAL;
  std::lock_guard<std::mutex> g(ext_lock);
  if (ext_ops) return -EBUSY;
  ext_ops = ops;
  return 0;
}

void fs_external_remove(const struct fs_external_ops *ops) {
  might_sleep();
  std::unique_lock<std::mutex> g(ext_lock);
  if (ext_ops != ops) return;
  ext_ops = nullptr;
  ext_idle.wait(g, [] { return ext_calls == 0; });
}

// A frozen file system is still there for the host while its freeze lasts,
// whatever the hook says meanwhile: the thaw must find the same super block.
struct super_block *fs_external_get_super(struct block_device *bdev) {
  {
    std::lock_guard<std::mutex> g(ext_lock);
    auto it = ext_sbs.find(bdev);
    if (it != ext_sbs.end() && it->second->frozen) {
      it->second->refs++;
      return &it->second->sb;
    }
  }
  const struct fs_external_ops *ops = hook_get();
  if (!ops) return nullptr;
  struct fs_external_dev d = describe(bdev);
  int mounted = ops->mounted(&d, ops->priv);
  struct super_block *sb = nullptr;
  {
    std::lock_guard<std::mutex> g(ext_lock);
    if (mounted > 0) {
      fs_external_sb *&e = ext_sbs[bdev];
      if (!e) {
        e = new fs_external_sb{};
        e->bdev = bdev;
        e->sb.s_bdev = bdev;
        e->sb.s_frozen = SB_UNFROZEN;
        e->sb.s_external = e;
      }
      e->refs++;
      sb = &e->sb;
    }
    if (--ext_calls == 0) ext_idle.notify_all();
  }
  return sb;
}

void fs_external_drop_super(struct super_block *sb) {
  fs_external_sb *e = ext_of(sb);
  std::lock_guard<std::mutex> g(ext_lock);
  if (--e->refs > 0) return;
  ext_sbs.erase(e->bdev);
  delete e;
}

// Called under bd_fsfreeze_mutex with a get_super reference, which becomes
// the freeze's own reference when the freeze succeeds.
int fs_external_freeze(struct super_block *sb) {
  fs_external_sb *e = ext_of(sb);
  const struct fs_external_ops *ops = hook_get();
  if (!ops) return -ENODEV;
  struct fs_external_dev d = describe(e->bdev);
  int ret = ops->sync(&d, ops->priv);
  if (!ret) ret = ops->freeze(&d, ops->priv);
  {
    std::lock_guard<std::mutex> g(ext_lock);
    if (!ret) {
      e->frozen = true;
      e->frozen_by = ops;
      e->sb.s_frozen = SB_FREEZE_COMPLETE;
    }
    if (--ext_calls == 0) ext_idle.notify_all();
  }
  return ret;
}

// Called under bd_fsfreeze_mutex when the count reaches 0. On success the
// freeze's reference is the caller's to drop. A hook removed since the
// freeze has thawed its file systems itself.
int fs_external_thaw(struct super_block *sb) {
  fs_external_sb *e = ext_of(sb);
  const struct fs_external_ops *ops = hook_get();
  int ret = 0;
  bool ours;
  {
    std::lock_guard<std::mutex> g(ext_lock);
    ours = e->frozen;
  }
  if (!ours) {
    if (ops) hook_put();
    return -EINVAL;
  }
  if (ops && ops == e->frozen_by) {
    struct fs_external_dev d = describe(e->bdev);
    ret = ops->thaw(&d, ops->priv);
  }
  {
    std::lock_guard<std::mutex> g(ext_lock);
    if (!ret) {
      e->frozen = false;
      e->frozen_by = nullptr;
      e->sb.s_frozen = SB_UNFROZEN;
    }
    if (ops && --ext_calls == 0) ext_idle.notify_all();
  }
  return ret;
}

int fs_external_sync(struct super_block *sb) {
  fs_external_sb *e = ext_of(sb);
  const struct fs_external_ops *ops = hook_get();
  if (!ops) return 0;
  struct fs_external_dev d = describe(e->bdev);
  int ret = ops->sync(&d, ops->priv);
  hook_put();
  return ret;
}
