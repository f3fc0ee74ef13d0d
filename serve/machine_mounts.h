// What the machine's kernel has mounted and which loop devices it has set up
// over files: read from the mount table (/proc/self/mountinfo) and from
// /sys/block/loop*. The one reader of both for the daemon; each takes the
// path it reads, so that tests can point it at a made-up table or tree.
#pragma once

#include <string>
#include <vector>

inline constexpr const char *kMountTable = "/proc/self/mountinfo";
inline constexpr const char *kSysBlock = "/sys/block";

struct mount_entry {
  std::string mount_point;
  std::string fstype;  // "ext4", "fuse.kov"
  std::string source;  // "/dev/loop3"
  // The device number that files there report: the block device's own, or
  // for some file systems (btrfs) an anonymous one.
  unsigned int dev_major = 0, dev_minor = 0;
};

// The mounts of the table at `table`, in its order, with the table's
// escapes undone. False when the table cannot be read.
bool machine_mounts(const std::string &table, std::vector<mount_entry> *out);
// The mounts of this process's namespace.
std::vector<mount_entry> machine_mounts();
// The last mount at exactly `path` (the one on top). False when none.
bool find_mount(const std::string &path, mount_entry *out);

// A loop device that has a backing file, with its partitions (losetup -P).
struct loop_partition {
  int partno;
  std::string name;  // "loop3p1"
  unsigned int major, minor;
};
struct loop_device {
  std::string name;          // "loop3"
  std::string backing_file;  // as the kernel shows it: resolved, " (deleted)" appended when gone
  unsigned long long offset = 0, sizelimit = 0;
  unsigned int major = 0, minor = 0;
  std::vector<loop_partition> partitions;
};
// The bound loop devices of the sysfs block folder `sys_block`, in the
// folder's order. None when it cannot be read.
std::vector<loop_device> machine_loops(const std::string &sys_block = kSysBlock);

struct stale_loop {
  std::string device;        // "/dev/loop3"
  std::string backing_file;  // as the kernel shows it
  std::string mount_points;  // where it is mounted, space-separated; "" when not
};
// Loop devices whose backing file's path begins with `prefix`.
std::vector<stale_loop> loops_over(const std::string &prefix);
