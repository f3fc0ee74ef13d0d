// Files, character devices, super blocks and the file-system freeze.
#pragma once

#include <sys/stat.h>  // the file-type bits of i_mode (S_IFBLK, S_ISBLK, ...), the kernel's values

#include <source_location>

#include "host/atomic.h"
#include "host/locks.h"
#include "host/types.h"

struct module;
struct inode;
struct block_device;
struct vm_area_struct;
struct poll_table_struct;
struct super_block;

struct dentry {
  const char *d_name;  // the path the file was opened by
};
struct vfsmount;
struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

struct file;
struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *, loff_t, int);
  ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
  unsigned int (*poll)(struct file *, struct poll_table_struct *);
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
  long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, struct vm_area_struct *);
  int (*open)(struct inode *, struct file *);
  int (*release)(struct inode *, struct file *);
  int (*fsync)(struct file *, loff_t, loff_t, int);
};

typedef unsigned short umode_t;

// What a file is open on: i_mode's type bits say a block device (i_rdev its
// number, i_bdev the device), a character device (i_rdev) or a regular file.
struct inode {
  dev_t i_rdev;
  struct block_device *i_bdev;
  loff_t i_size;
  umode_t i_mode;
};

static inline struct block_device *I_BDEV(struct inode *inode) { return inode->i_bdev; }

// An open file. The reference count is taken by fget() and dropped by fput();
// the last fput releases the file (its f_op->release runs, a module owner
// reference is dropped). Regular files are backed by files of the machine;
// their f_op->read and f_op->write move data between the file and the
// calling process's memory at the position given, never the file's own.
struct file {
  struct path f_path;
  struct inode *f_inode;
  const struct file_operations *f_op;
  atomic_long_t f_count;
  unsigned int f_flags;
  fmode_t f_mode;
  loff_t f_pos;
  void *private_data;
  void *host_private;
};

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// The open file behind descriptor `fd` of the calling process, with a
// reference taken, or none. Fault point "fget".
struct file *fget(unsigned int fd);
void fput(struct file *file);

struct kstatfs {
  long f_type;
  long f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;  // blocks available to unprivileged users
  u64 f_files;
  u64 f_ffree;
  long f_namelen;
  long f_frsize;
};

// Statistics of the file system that holds `path`: 0 or a negative error.
// Fault point "vfs_statfs". Tests may override f_bavail (host/user.h).
int vfs_statfs(struct path *path, struct kstatfs *buf, std::source_location loc = std::source_location::current());

// Character devices. __register_chrdev returns 0 (or the allocated major
// when `major` is 0) or a negative error: -EBUSY when the range is taken.
// Fault point "register_chrdev".
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name) {
  __unregister_chrdev(major, 0, 256, name);
}

struct fs_external_sb;

// The file system mounted on a block device: the host's file-system
// stand-in (host/fs_standin.h), or one of the machine's that the host does
// not run itself (s_external set, host/fs_external.h).
struct super_block {
  struct block_device *s_bdev;
  int s_frozen;  // SB_UNFROZEN or SB_FREEZE_COMPLETE
  void *s_fs_info;
  struct fs_external_sb *s_external;
};
#define SB_UNFROZEN 0
#define SB_FREEZE_COMPLETE 4

// The super block of the file system mounted on `bdev`, with a reference
// taken, or none: the stand-in's when it is mounted there, else the
// machine's file system on the device when a hook for those is installed
// (host/fs_external.h). May sleep.
struct super_block *get_super(struct block_device *bdev, std::source_location loc = std::source_location::current());
void drop_super(struct super_block *sb);
// Writes back the file system's dirty data and freezes it: every write it
// had accepted is on the device when this returns, and new writes wait until
// the thaw. Returns the super block, none when nothing is mounted, or an
// ERR_PTR. Nested freezes are counted; a freeze that finds nothing mounted
// or fails leaves the count as it was. Takes bd_fsfreeze_mutex. Fault point
// "freeze_bdev". May sleep.
struct super_block *freeze_bdev(struct block_device *bdev, std::source_location loc = std::source_location::current());
// Ends a freeze; held writes go on. Returns 0 or a negative error.
int thaw_bdev(struct block_device *bdev, struct super_block *sb, std::source_location loc = std::source_location::current());
// Writes back the dirty data of the file system on the device, then the
// device's own cache. Returns 0 or a negative error. May sleep.
int fsync_bdev(struct block_device *bdev, std::source_location loc = std::source_location::current());
int sync_blockdev(struct block_device *bdev, std::source_location loc = std::source_location::current());
