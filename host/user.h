// The user side of the host: what a user-space program (the agent, the
// command line, the tests) may call. None of it is for driver code.
//
// Processes and tasks: each host process has its own descriptor table, user
// memory map and signal-handler table. A thread that calls the user side
// without entering a process belongs to the default process.
//
// System calls follow the C library's convention: a result below 0 from the
// kernel side becomes -1 with the error number in u_errno(); results of 0 and
// above are returned as they are. On return to user space a pending host
// signal is considered delivered and cleared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

struct host_process;
struct task_struct;

host_process *u_process_create(const char *comm);
// Destroys a process: closes its descriptors and forgets its memory map. Its
// tasks must have left.
void u_process_destroy(host_process *proc);
host_process *u_process_default(void);
pid_t u_process_pid(host_process *proc);

// Binds the calling thread to `proc` as a new task named `comm` (cut to 15
// characters). Leave with u_task_leave before the thread ends.
void u_task_enter(host_process *proc, const char *comm);
void u_task_leave(void);
pid_t u_gettid(void);
void u_set_comm(const char *comm);
struct task_struct *u_current_task(void);
// Sends a signal to the task with that thread id: 0 or -1 (u_errno ESRCH).
int u_kill(pid_t tid, int sig);
int u_errno(void);

// User memory of the calling process. u_alloc returns zeroed, mapped memory.
void *u_alloc(size_t len);
void u_free(void *p);
// Maps existing memory of the program into the calling process / unmaps it.
int u_map(const void *p, size_t len);
void u_unmap(const void *p);

// Files. Paths under /dev/ name host devices: the control device
// "/dev/kovdriver" (a registered character device by its name), disks and
// partitions ("/dev/sda", "/dev/sda1") and the driver's disks ("/dev/kov1").
// Any other path is a file of the machine. Flags are the C library's
// (O_RDONLY, O_RDWR, O_CREAT, ...).
int u_open(const char *path, int flags, int mode = 0644);
int u_open_blkdev(dev_t dev, int flags);
int u_close(int fd);
long u_ioctl(int fd, unsigned int cmd, unsigned long arg);
// Positional I/O. On block devices it is split into bios within the queue's
// limits and completes before returning (small sequential reads may be served
// from pages read ahead, host/blkdev_file.h); on files it goes to the file.
ssize_t u_pread(int fd, void *buf, size_t len, uint64_t offset);
ssize_t u_pwrite(int fd, const void *buf, size_t len, uint64_t offset);
int u_fsync(int fd);
// Size in bytes of a block device or file; -1 on error.
int64_t u_size(int fd);
ssize_t u_read(int fd, void *buf, size_t len);
ssize_t u_write(int fd, const void *buf, size_t len);
// Regular files only (-1 with EINVAL for anything else). u_punch_hole gives
// back the blocks of a range, which then reads as zeros (EOPNOTSUPP where
// the file system cannot); u_copy_file makes the first `len` bytes of `dst`
// those of `src`, sharing the blocks (a reflink; *shared true) where the
// file system can, else copied inside the machine's kernel, holes kept as
// holes. 0, or -1 with u_errno (EOPNOTSUPP for a program whose user side is
// carried to a daemon). May sleep.
int u_punch_hole(int fd, uint64_t offset, uint64_t len);
int u_copy_file(int dst, int src, uint64_t len, bool *shared);

// Modules registered in the program (module_init) are loaded and removed by
// name: the result of the module's init (0, or its negative result), or
// -ENOENT / -EBUSY (references held) / -EEXIST.
int u_insmod(const char *name);
int u_rmmod(const char *name);
bool u_module_loaded(const char *name);

// vfs_statfs override for a path prefix: f_bavail reports `bavail` blocks
// for files under `path_prefix` (for quota tests). Pass -1 to remove.
void u_statfs_override(const char *path_prefix, int64_t bavail);
