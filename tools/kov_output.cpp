#include "tools/kov_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/kov_options.h"

namespace {

bool same_inode(int fd, const std::string &path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new file at `path`, locked before any other process can open it: the
// lock is taken on a file of a private name, which is then linked into
// place. -1 with errno (EEXIST: `path` is there already).
int create_locked(const std::string &path) {
  const std::string tmp = path + "." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  int r = link(tmp.c_str(), path.c_str());
  int err = errno;
  unlink(tmp.c_str());
  if (r == 0) return fd;
  close(fd);
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
    errno = err;
    return -1;
  }
  // No hard links on this file system: create and lock; the moment between
  // the two is the only one another run could see the file unlocked.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

output_lock::output_lock(const std::string &out, const std::string &partial,
                         std::vector<std::string> *removed)
    : partial_(partial) {
  for (int attempt = 0; attempt < 4; attempt++) {
    fd_ = create_locked(partial);
    if (fd_ >= 0) return;
    if (errno != EEXIST) throw failure("--out: cannot create '" + partial + "': " + strerror(errno));
    int old = open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (old < 0) {
      if (errno == ENOENT) continue;  // its run just finished with it
      throw failure("--out: cannot open '" + partial + "': " + strerror(errno));
    }
    if (flock(old, LOCK_EX | LOCK_NB) != 0) {
      close(old);
      throw failure("--out: '" + out + "' is being written by another run of kov right now ('" + partial +
                    "' is in use); nothing was changed");
    }
    // Its lock is free: the run that wrote it is gone. Only the holder of
    // the lock removes it, so two new runs cannot both take its place.
    if (same_inode(old, partial)) {
      unlink(partial.c_str());
      if (removed) removed->push_back(partial);
    }
    close(old);
  }
  throw failure("--out: cannot create '" + partial + "': other runs keep taking it");
}

output_lock::~output_lock() {
  if (fd_ < 0) return;
  if (same_inode(fd_, partial_)) unlink(partial_.c_str());
  close(fd_);
}

scratch_owner::scratch_owner(const std::string &dir) {
  const std::string path = dir + "/owner";
  // Locked before it appears: a run looking for leftovers never sees it
  // unlocked.
  fd_ = create_locked(path);
  if (fd_ < 0) throw failure("cannot take the scratch folder " + dir + ": " + strerror(errno));
  std::string pid = std::to_string(getpid()) + "\n";
  if (write(fd_, pid.data(), pid.size()) != (ssize_t)pid.size())
    throw failure("cannot write " + path + ": " + strerror(errno));
}

scratch_owner::~scratch_owner() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> remove_stale_scratch(const std::string &tmpdir) {
  std::vector<std::string> gone;
  DIR *d = opendir(tmpdir.c_str());
  if (!d) return gone;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, "kov.", 4) != 0) continue;
    const std::string dir = tmpdir + "/" + e->d_name;
    // A folder without an owner file is either not ours or being set up.
    int fd = open((dir + "/owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      continue;
    }
    char buf[24] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    std::string pid = n > 0 ? std::string(buf, strcspn(buf, "\n")) : "unknown";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    close(fd);
    if (!ec) gone.push_back(dir + " (pid " + pid + ")");
  }
  closedir(d);
  return gone;
}

void sync_file_and_folder(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    throw failure("cannot make " + path + " durable (fsync): " + strerror(err));
  }
  close(fd);
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    throw failure("cannot make the folder " + dir + " of " + path + " durable (fsync): " + strerror(err));
  }
  close(fd);
}

file_state file_state_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw failure("cannot examine " + path + ": " + strerror(errno));
  file_state f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  f.ctime = st.st_ctim;
  return f;
}

std::string file_state_change(const file_state &a, const file_state &b) {
  if (a.dev != b.dev || a.ino != b.ino) return "it was replaced by another file";
  if (a.size != b.size)
    return "its size went from " + std::to_string((long long)a.size) + " to " +
           std::to_string((long long)b.size) + " bytes";
  if (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec) return "it was written to";
  if (a.ctime.tv_sec != b.ctime.tv_sec || a.ctime.tv_nsec != b.ctime.tv_nsec) return "it was modified";
  return "";
}

uint64_t allocated_bytes(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return (uint64_t)st.st_blocks * 512;
}
