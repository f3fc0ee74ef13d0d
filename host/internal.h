// Host-internal helpers shared by the host's own sources (not for drivers or
// user programs).
#pragma once

#include "host/fs.h"
#include "host/sched.h"

// Enters/leaves completion context on the calling task (the disk's
// completion workers use it around bi_end_io).
void host_enter_irq(void);
void host_exit_irq(void);

// Creates a task for a host-internal worker thread (completion workers):
// it belongs to the kernel process and is named `comm`. Call on the new
// thread before anything else; host_task_exit when the thread ends.
void host_task_init_kernel(const char *comm);
void host_task_exit(void);

// A new open file with one reference; the owner fills f_op and the rest.
struct file *host_file_alloc(void);
// Sets the path the file was opened by: f_path.dentry->d_name of a file from
// host_file_alloc (its default dentry) then reads `path` (copied).
void host_file_set_path(struct file *file, const char *path);
// Installs `file` in the calling process's descriptor table; returns the fd
// or -EMFILE.
int host_fd_install(struct file *file);
