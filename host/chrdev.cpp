// Character devices: the registry of major/minor ranges and the opening of
// a registered device by its name.
#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "host/core_private.h"
#include "host/faults.h"
#include "host/internal.h"
#include "host/module.h"

namespace {

// Keeps one list of claimed minor ranges, each tied to a name and an operations table, and opens a
// device by searching that list. Registration and removal edit the list and opening reads it, all
// under chrdev_lock. An open takes its module reference before it lets go of the lock, then builds
// the file and calls the driver's open without it.
struct chrdev_region {
  unsigned int major, baseminor, count;
  std::string name;
  const struct file_operations *fops;
};

std::mutex chrdev_lock;
// Allocated on first use and never destroyed, so it works during static construction and
// destruction too.
std::vector<chrdev_region> &regions() {  // guarded by chrdev_lock
  static auto *v = new std::vector<chrdev_region>;
  return *v;
}

// Treats ranges as half-open: with minors 0 to 3 taken, base 3 count 2 collides (3 < 4 and 0 < 5),
// while base 4 does not.
bool range_taken(unsigned int major, unsigned int baseminor, unsigned int count) {
  for (const chrdev_region &r : regions())
    if (r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count) return true;
  return false;
}

bool major_unused(unsigned int major) {
  for (const chrdev_region &r : regions())
    if (r.major == major) return false;
  return true;
}

}  // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops) {
  long value;
  if (fault_should_fail(FAULT_POINT("register_chrdev"), &value)) return value < 0 ? (int)value : -ENOMEM;
  if (major >= (1u << (32 - MINORBITS)) || count == 0 || baseminor + count > (1u << MINORBITS) || !name)
    return -EINVAL;
  std::lock_guard<std::mutex> g(chrdev_lock);
  int result = 0;
  if (major == 0) {
    // Dynamic majors are handed out from the top of the classic range down.
    for (unsigned int m = 254; m > 0; m--) {
      // The major chosen has no region at all, so the range_taken check below cannot reject it.
      if (major_unused(m)) {
        major = m;
        break;
      }
    }
    if (major == 0) return -EBUSY;
    // A dynamic caller learns its major from the return value; a fixed major returns 0.
    result = (int)major;
  }
  if (range_taken(major, baseminor, count)) return -EBUSY;
  regions().push_back(chrdev_region{major, baseminor, count, name, fops});
  return result;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name) {
  (void)name;
  std::lock_guard<std::mutex> g(chrdev_lock);
  auto &v = regions();
  for (size_t i = 0; i < v.size(); i++) {
    // Only the exact triple given at registration matches; part of a range removes nothing.
    if (v[i].major == major && v[i].baseminor == baseminor && v[i].count == count) {
      v.erase(v.begin() + (long)i);
      return;
    }
  }
}

struct file *host_chrdev_open(const char *name, int flags, int *err, bool *found) {
  const struct file_operations *fops = nullptr;
  dev_t dev = 0;
  {
    std::lock_guard<std::mutex> g(chrdev_lock);
    for (const chrdev_region &r : regions()) {
      // The first region registered under the name wins, and the file gets that range's first
      // minor.
      if (r.name == name) {
        fops = r.fops;
        dev = MKDEV(r.major, r.baseminor);
        break;
      }
    }
    *found = fops != nullptr;
    if (!fops) {
      *err = -ENOENT;
      return nullptr;
    }
    // Taken under the registry's lock, so the module cannot go between the
    // lookup and the reference.
    if (!try_module_get(fops->owner)) {
      *err = -ENODEV;
      return nullptr;
    }
  }
  struct file *f = host_file_alloc();
  f->f_inode->i_rdev = dev;
  f->f_inode->i_mode = S_IFCHR;
  f->f_op = fops;
  f->f_flags = (unsigned int)flags;
  // O_RDONLY is 0, so the modes are compared as values, not tested as bits.
  int acc = flags & O_ACCMODE;
  f->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) |
              (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
  std::string path = std::string("/dev/") + name;
  host_file_set_path(f, path.c_str());
  if (fops->open) {
    int ret = fops->open(f->f_inode, f);
    if (ret) {
      // host_file_free_unopened drops no module reference, so it is returned here; after a
      // successful open the file keeps it.
      module_put(fops->owner);
      host_file_free_unopened(f);
      *err = ret;
      return nullptr;
    }
  }
  return f;
}
