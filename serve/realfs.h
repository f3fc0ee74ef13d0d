// The machine's own file systems on the daemon's devices.
//
// The machine sees a host device as a file (the FUSE file that shows it) and
// mounts it through a loop device over that file: a loop over the device's
// own file, or a loop set up with partitions over the whole disk's file,
// whose partition K is the host's partition K, or a loop over the whole
// disk's file at the partition's offset. While realfs is installed, the
// host's get_super, freeze_bdev, thaw_bdev and fsync_bdev of a host device
// reach the file systems the machine has mounted on such loop devices
// (found through /sys/block/loop*/loop/backing_file and the mount table):
// syncfs, FIFREEZE and FITHAW on a directory of each.
//
// A device shown by several mounted loop devices (the same file set up twice,
// or both as a partition of the whole disk and on its own) has several file
// systems over the same blocks: each is synced and frozen, in turn, and a
// freeze that fails thaws those already frozen. A file system mounted at
// several places is one file system and is frozen once. A freeze that finds
// a file system frozen already fails with -EBUSY (a freeze by somebody else
// would be ended by our thaw); one that cannot freeze fails with its error
// (-EOPNOTSUPP), never a sync alone reported as a freeze.
//
// None of this touches the FUSE files themselves: the look-ups read sysfs
// and the mount table only, so they never wait for the daemon's own serving
// threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "host/fs_external.h"
#include "serve/machine_mounts.h"

// Installed by the daemon after the FUSE mount, removed before the unmount.
// 0, or -EBUSY when another hook is installed.
int realfs_install(void);
// Removes the hook, then thaws whatever it still has frozen (and says so on
// stderr): the machine's file systems are never left frozen by the daemon.
void realfs_remove(void);

// The same with every outside input named, for tests and other callers.
struct realfs_config {
  // The file that shows host device `dev` to the machine, or "" when none.
  // It is compared with the loop devices' backing files as text, so it must
  // be absolute and free of symbolic links.
  std::function<std::string(dev_t dev)> device_file;
  std::string sys_block = kSysBlock;
  std::string mountinfo = kMountTable;
};
int realfs_install_config(const realfs_config &config);

// One line of the mount table: where, and the device number that files
// there report (the block device's own, or for some file systems such as
// btrfs an anonymous one).
struct realfs_mount {
  std::string path;
  unsigned int major, minor;
};
// A block device of the machine that shows a host device, and where it is
// mounted (by its number, or by its /dev name as the mount's source).
struct realfs_target {
  std::string name;           // "loop3", "loop3p1"
  unsigned int major, minor;  // the machine's numbering
  std::vector<realfs_mount> mounts;
};
// The machine's block devices over the host device `dev` that are mounted,
// each once with all its mount points. 0 or a negative error (the mount
// table cannot be read).
int realfs_find(const realfs_config &config, const fs_external_dev &dev, std::vector<realfs_target> *out);

// Whether the file system that holds `path` (or its nearest existing parent)
// sits on a loop device over one of the daemon's files, those whose path
// begins with `files_prefix` ("/run/kov/dev/"). A backing folder there would
// have the lent threads write back into the disks they preserve, behind the
// driver's back (it sees only a file of the machine). False when it cannot
// tell.
bool realfs_path_is_served(const std::string &path, const std::string &files_prefix,
                           const realfs_config &config = realfs_config{});
// The same for the file system whose files report device number major:minor
// (the machine's numbering).
bool realfs_dev_is_served(const realfs_config &config, unsigned int major, unsigned int minor,
                          const std::string &files_prefix);

// Thaws every file system mounted on a loop device over a file whose path
// begins with `files_prefix`, whoever froze it, and returns where it was
// mounted, for each one that was frozen. For the start of a daemon after
// one that was killed while a file system was frozen: the machine keeps
// that freeze for ever.
std::vector<std::string> realfs_thaw_over(const std::string &files_prefix,
                                          const realfs_config &config = realfs_config{});
