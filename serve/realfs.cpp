// The machine's file systems on the daemon's devices: from a host device to
// the loop devices over the file that shows it, to their mount points, then
// syncfs, FIFREEZE and FITHAW (serve/realfs.h).
//
// The host serialises freeze and thaw of one device (bd_fsfreeze_mutex), so
// a device has at most one freeze of ours at a time. state_lock guards the
// table of frozen file systems only; no system call runs under it except
// in realfs_remove, after the hook is gone.
#include "serve/realfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace {

struct frozen_fs {
  int fd;            // a directory of it, which keeps the same file system
  std::string path;  // where it was found, for messages
};

std::mutex state_lock;
// Guarded by state_lock:
realfs_config config;
std::map<dev_t, std::vector<frozen_fs>> frozen;  // by host device

// A sysfs or procfs file's contents without the trailing newline; false when
// it cannot be read.
bool read_text(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  int err = n < 0 ? errno : 0;
  close(fd);
  if (err) return false;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  *out = text;
  return true;
}

bool read_u64(const std::string &path, unsigned long long *v) {
  std::string t;
  if (!read_text(path, &t) || t.empty()) return false;
  char *end = nullptr;
  errno = 0;
  *v = strtoull(t.c_str(), &end, 10);
  return !errno && end && *end == '\0';
}

bool read_devnum(const std::string &path, unsigned int *maj, unsigned int *min) {
  std::string t;
  return read_text(path, &t) && sscanf(t.c_str(), "%u:%u", maj, min) == 2;
}

// The mount table escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The machine's block devices that show `dev`, mounted or not.
void find_devices(const realfs_config &cfg, const fs_external_dev &dev, std::vector<realfs_target> *out) {
  std::string own = cfg.device_file ? cfg.device_file(dev.dev) : "";
  std::string whole = dev.partno > 0 && cfg.device_file ? cfg.device_file(dev.disk) : "";
  if (own.empty() && whole.empty()) return;
  DIR *d = opendir(cfg.sys_block.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    std::string base = cfg.sys_block + "/" + name;
    std::string backing;
    // An unbound loop device has no backing file; a deleted one is shown
    // with " (deleted)" and is no longer the daemon's file.
    if (!read_text(base + "/loop/backing_file", &backing) || backing.empty()) continue;
    unsigned long long offset = 0, sizelimit = 0;
    read_u64(base + "/loop/offset", &offset);
    read_u64(base + "/loop/sizelimit", &sizelimit);
    realfs_target t;
    std::string devfile;
    if (!own.empty() && backing == own && offset == 0) {
      t.name = name;
      devfile = base + "/dev";
    } else if (!whole.empty() && backing == whole) {
      if (offset == 0) {
        // The loop's own partition K, present when it scans partitions.
        std::string part = name + "p" + std::to_string(dev.partno);
        t.name = part;
        devfile = base + "/" + part + "/dev";
      } else if (offset == (unsigned long long)dev.start_sect * 512 &&
                 (sizelimit == 0 || sizelimit == (unsigned long long)dev.nr_sects * 512)) {
        t.name = name;
        devfile = base + "/dev";
      }
    }
    if (devfile.empty() || !read_devnum(devfile, &t.major, &t.minor)) continue;
    out->push_back(t);
  }
  closedir(d);
}

// A directory of the mounted file system: the first of its mount points
// that still shows it (one may be covered by a later mount), or -errno.
int open_fs(const realfs_target &t, std::string *where) {
  int err = -ENOENT;
  for (const realfs_mount &m : t.mounts) {
    int fd = open(m.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err = -errno;
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && major(st.st_dev) == m.major && minor(st.st_dev) == m.minor) {
      *where = m.path;
      return fd;
    }
    close(fd);
  }
  return err;
}

realfs_config current_config() {
  std::lock_guard<std::mutex> g(state_lock);
  return config;
}

int op_mounted(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  if (ret) return ret;
  return targets.empty() ? 0 : 1;
}

int op_sync(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  for (const realfs_target &t : targets) {
    std::string where;
    int fd = open_fs(t, &where);
    if (fd < 0) {
      if (!ret) ret = fd;
      continue;
    }
    if (syncfs(fd) && !ret) ret = -errno;
    close(fd);
  }
  return ret;
}

void thaw_all(std::vector<frozen_fs> *fss, int *first_error) {
  std::vector<frozen_fs> left;
  for (auto it = fss->rbegin(); it != fss->rend(); ++it) {
    // EINVAL: not frozen any more, somebody thawed it; it is thawed all the
    // same.
    if (ioctl(it->fd, FITHAW, 0) && errno != EINVAL) {
      if (!*first_error) *first_error = -errno;
      left.insert(left.begin(), *it);
      continue;
    }
    close(it->fd);
  }
  fss->swap(left);
}

int op_freeze(const fs_external_dev *dev, void *) {
  std::vector<realfs_target> targets;
  int ret = realfs_find(current_config(), *dev, &targets);
  if (!ret && targets.empty()) ret = -ENODEV;  // unmounted since the host asked
  std::vector<frozen_fs> done;
  for (size_t i = 0; !ret && i < targets.size(); i++) {
    frozen_fs f;
    f.fd = open_fs(targets[i], &f.path);
    if (f.fd < 0) {
      ret = f.fd;
      break;
    }
    // The sync first keeps the frozen window short; FIFREEZE writes back
    // whatever came after it. EBUSY: frozen already, by somebody else.
    if (syncfs(f.fd) || ioctl(f.fd, FIFREEZE, 0)) {
      ret = -errno;
      close(f.fd);
      break;
    }
    done.push_back(f);
  }
  if (ret) {
    int ignored = 0;
    thaw_all(&done, &ignored);
    for (const frozen_fs &f : done) {
      fprintf(stderr, "kov serve: could not thaw the file system at %s: %s\n", f.path.c_str(),
              strerror(-ignored));
      close(f.fd);
    }
    return ret;
  }
  std::lock_guard<std::mutex> g(state_lock);
  std::vector<frozen_fs> &slot = frozen[dev->dev];
  slot.insert(slot.end(), done.begin(), done.end());
  return 0;
}

int op_thaw(const fs_external_dev *dev, void *) {
  std::vector<frozen_fs> fss;
  {
    std::lock_guard<std::mutex> g(state_lock);
    auto it = frozen.find(dev->dev);
    if (it == frozen.end()) return -EINVAL;
    fss.swap(it->second);
    frozen.erase(it);
  }
  int ret = 0;
  thaw_all(&fss, &ret);
  if (!fss.empty()) {
    // Kept for the next thaw: the host counts the device as still frozen.
    std::lock_guard<std::mutex> g(state_lock);
    std::vector<frozen_fs> &slot = frozen[dev->dev];
    slot.insert(slot.end(), fss.begin(), fss.end());
  }
  return ret;
}

const fs_external_ops realfs_ops = {op_mounted, op_sync, op_freeze, op_thaw, nullptr};

}  // namespace

int realfs_find(const realfs_config &cfg, const fs_external_dev &dev, std::vector<realfs_target> *out) {
  out->clear();
  std::vector<realfs_target> devices;
  find_devices(cfg, dev, &devices);
  if (devices.empty()) return 0;
  std::string table;
  if (!read_text(cfg.mountinfo, &table)) return -EIO;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    unsigned int maj, min;
    if (f.size() < 5 || sscanf(f[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
    std::string source;
    for (size_t i = 5; i + 2 < f.size(); i++) {
      if (f[i] == "-") {
        source = unescape(f[i + 2]);
        break;
      }
    }
    for (realfs_target &t : devices) {
      if ((maj == t.major && min == t.minor) || source == "/dev/" + t.name) {
        t.mounts.push_back({unescape(f[4]), maj, min});
        break;
      }
    }
  }
  for (realfs_target &t : devices) {
    if (!t.mounts.empty()) out->push_back(t);
  }
  return 0;
}

int realfs_install_config(const realfs_config &cfg) {
  {
    std::lock_guard<std::mutex> g(state_lock);
    config = cfg;
  }
  int ret = fs_external_install(&realfs_ops);
  if (ret) {
    std::lock_guard<std::mutex> g(state_lock);
    config = realfs_config{};
  }
  return ret;
}

void realfs_remove(void) {
  fs_external_remove(&realfs_ops);
  std::lock_guard<std::mutex> g(state_lock);
  for (auto &entry : frozen) {
    for (frozen_fs &f : entry.second) {
      if (ioctl(f.fd, FITHAW, 0) == 0)
        fprintf(stderr, "kov serve: thawed the file system at %s, which was still frozen\n", f.path.c_str());
      close(f.fd);
    }
  }
  frozen.clear();
  config = realfs_config{};
}

bool realfs_dev_is_served(const realfs_config &cfg, unsigned int maj, unsigned int min,
                          const std::string &files_prefix) {
  // The mount's source names the device where the number is not its own.
  std::vector<std::string> sources;
  std::string table;
  if (read_text(cfg.mountinfo, &table)) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::vector<std::string> f;
      std::string w;
      while (in >> w) f.push_back(w);
      unsigned int a, b;
      if (f.size() < 5 || sscanf(f[2].c_str(), "%u:%u", &a, &b) != 2 || a != maj || b != min) continue;
      for (size_t i = 5; i + 2 < f.size(); i++)
        if (f[i] == "-") sources.push_back(unescape(f[i + 2]));
    }
  }
  DIR *d = opendir(cfg.sys_block.c_str());
  if (!d) return false;
  bool served = false;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, 4, "loop") != 0) continue;
    std::string base = cfg.sys_block + "/" + name, backing;
    if (!read_text(base + "/loop/backing_file", &backing) ||
        backing.compare(0, files_prefix.size(), files_prefix))
      continue;
    // The loop device itself, or one of its partitions.
    std::vector<std::string> devs = {name};
    if (DIR *pd = opendir(base.c_str())) {
      while (struct dirent *pe = readdir(pd)) {
        std::string pn = pe->d_name;
        if (pn.compare(0, name.size() + 1, name + "p") == 0) devs.push_back(pn);
      }
      closedir(pd);
    }
    for (const std::string &dn : devs) {
      unsigned int a, b;
      std::string devfile = dn == name ? base + "/dev" : base + "/" + dn + "/dev";
      bool same = read_devnum(devfile, &a, &b) && a == maj && b == min;
      for (const std::string &src : sources) same |= src == "/dev/" + dn;
      served |= same;
    }
  }
  closedir(d);
  return served;
}

bool realfs_path_is_served(const std::string &path, const std::string &files_prefix,
                           const realfs_config &cfg) {
  std::string p = path;
  struct stat st;
  while (stat(p.c_str(), &st) != 0) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return false;
    p = slash ? p.substr(0, slash) : "/";
  }
  return realfs_dev_is_served(cfg, major(st.st_dev), minor(st.st_dev), files_prefix);
}

std::vector<std::string> realfs_thaw_over(const std::string &files_prefix, const realfs_config &cfg) {
  std::vector<std::string> thawed;
  std::string table;
  if (!read_text(cfg.mountinfo, &table)) return thawed;
  std::istringstream lines(table);
  std::string line;
  std::vector<std::pair<std::string, dev_t>> seen;  // one thaw per file system
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    unsigned int maj, min;
    if (f.size() < 5 || sscanf(f[2].c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (!realfs_dev_is_served(cfg, maj, min, files_prefix)) continue;
    dev_t d = makedev(maj, min);
    bool again = false;
    for (auto &s : seen) again |= s.second == d;
    if (again) continue;
    std::string where = unescape(f[4]);
    int fd = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == d) {
      seen.push_back({where, d});
      if (ioctl(fd, FITHAW, 0) == 0) thawed.push_back(where);
    }
    close(fd);
  }
  return thawed;
}
