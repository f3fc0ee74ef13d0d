// The files a run of kov leaves behind, and the ones it must not touch.
//
// An output FILE is written as FILE.partial. The partial file is created
// already locked (a locked file under another name, linked into place), so
// two runs writing the same output cannot both get it: the second fails at
// once and changes nothing. A partial file whose lock is free belongs to a run
// that is gone (killed before it could clean up); the next run writing that
// output removes it and says so.
//
// Scratch folders ("$TMPDIR/kov.XXXXXX") carry a locked "owner" file with the
// pid of their run; folders whose owner lock is free are leftovers of runs
// that are gone, and each new run removes them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

class output_lock {
 public:
  // Creates `partial` exclusively and locked. Throws failure naming `out`
  // when another run holds it. A leftover of a run that is gone is removed
  // first, and its path appended to `removed`.
  output_lock(const std::string &out, const std::string &partial, std::vector<std::string> *removed);
  // Unlocks; a partial file still in place (the run did not finish) is
  // removed.
  ~output_lock();
  output_lock(const output_lock &) = delete;
  output_lock &operator=(const output_lock &) = delete;

 private:
  std::string partial_;
  int fd_ = -1;
};

// The ownership of a scratch folder: writes "<dir>/owner" with this
// process's pid and holds its lock until destroyed. Throws failure.
class scratch_owner {
 public:
  explicit scratch_owner(const std::string &dir);
  ~scratch_owner();
  scratch_owner(const scratch_owner &) = delete;
  scratch_owner &operator=(const scratch_owner &) = delete;

 private:
  int fd_ = -1;
};

// Removes the scratch folders under `tmpdir` whose run is gone; returns a
// line for each ("/tmp/kov.ab12cd (pid 4711)").
std::vector<std::string> remove_stale_scratch(const std::string &tmpdir);

// Makes a finished output durable: fsyncs `path` and then its folder.
// Throws failure.
void sync_file_and_folder(const std::string &path);

// Size, times and identity of a file, to see whether another program changed
// it while kov was reading it.
struct file_state {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {
  }, ctime{};
};
// Throws failure when `path` cannot be examined.
file_state file_state_of(const std::string &path);
// Empty when equal, else what changed ("its size went from 10 to 12 bytes").
std::string file_state_change(const file_state &before, const file_state &now);

// Bytes the file system holds for a file (its allocated blocks); 0 when it
// cannot be examined.
uint64_t allocated_bytes(const std::string &path);
