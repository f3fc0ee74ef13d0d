// The client side of the control socket: in a process other than the
// daemon, the user side of the host (host/user.h) carried to the daemon.
//
// After kovd_attach every call of host/user.h that a user program makes
// (processes, tasks, memory, files, ioctl, I/O) and the kernel-log reads
// (klog_mark, klog_since) run in the daemon, as tasks of host processes
// that stand for this process. Each thread of this process gets its own
// connection (made on its first call), so a call that blocks (a lent
// thread's run command) blocks only that thread. Addresses in records and
// buffers stay this process's own: the daemon reads and writes them here.
// Regular files are opened by this process with its own permissions and
// handed to the daemon open; paths under /dev/ name the daemon's host
// devices.
#pragma once

#include <string>

// Connects to "<dir>/control" and switches this process's user side to the
// daemon. 0, or -errno with *error naming the cause ("no kov daemon at
// /run/kov/control"). Call it once, before any other call of the user side.
int kovd_attach(const std::string &dir, std::string *error);
// Switches back to this process's own host and closes the connection; the
// daemon then frees every process, task and descriptor made through it.
void kovd_detach(void);
// One daemon-level request on its own connection: 0 and the reply, or
// -errno and *error. Needs no attach.
int kovd_request(const std::string &dir, const std::string &request, std::string *reply, std::string *error);
