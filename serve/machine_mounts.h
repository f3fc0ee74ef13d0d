// What the machine's kernel has mounted and which loop devices it has set up
// over files: read from /proc/self/mountinfo and /sys/block/loop*.
#pragma once

#include <string>
#include <vector>

struct mount_entry {
  std::string mount_point;
  std::string fstype;  // "ext4", "fuse.kov"
  std::string source;  // "/dev/loop3"
  unsigned int dev_major = 0, dev_minor = 0;
};

// The mounts of this process's namespace, in the order of the table.
std::vector<mount_entry> machine_mounts();
// The last mount at exactly `path` (the one on top). False when none.
bool find_mount(const std::string &path, mount_entry *out);

struct stale_loop {
  std::string device;        // "/dev/loop3"
  std::string backing_file;  // as the kernel shows it
  std::string mount_points;  // where it is mounted, space-separated; "" when not
};
// Loop devices whose backing file's path begins with `prefix`.
std::vector<stale_loop> loops_over(const std::string &prefix);
