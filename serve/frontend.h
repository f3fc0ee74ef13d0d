// The seam between the daemon and the way it shows devices to the machine's
// kernel. The FUSE frontend shows each device as a file under a mount point;
// a ublk frontend could show the same devices as block devices of the
// machine behind this same interface.
//
// Every device is a host block device (a disk, a partition or a replica),
// named by its host device number; the frontend turns each request of the
// machine's kernel into the host user side's calls on it (open, pread,
// pwrite, fsync, close), made by tasks of the host process it was given, so
// the driver sees them as I/O of that process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct host_process;

struct frontend_device {
  std::string name;  // the file's name: "data", "data1", "kov1"
  dev_t dev;         // the host device it shows
  uint64_t size_bytes;
  bool read_only;    // writes and opens for writing fail with EROFS
};

class frontend {
 public:
  virtual ~frontend() = default;
  // Starts serving at `dir` (for FUSE: mounts there). 0, or -errno with
  // *error saying why. May sleep.
  virtual int start(const std::string &dir, std::string *error) = 0;
  // Stops serving: no request is answered any more, the mount (if any) is
  // gone and every host file the frontend opened is closed when it returns.
  // Requests the machine's kernel still sends fail. Does nothing when it
  // never started. May sleep.
  virtual void stop() = 0;
  // Adds or removes a device. They take only the frontend's own short lock
  // and never wait for requests or for the machine's kernel, so they may be
  // called from inside driver code (a disk event, host/disk.h). A removed
  // device keeps serving the files already open on it; new opens fail.
  // add_device returns -EEXIST when the name is taken.
  virtual int add_device(const frontend_device &device) = 0;
  virtual void remove_device(const std::string &name) = 0;
  // True when a device of that name is shown.
  virtual bool has_device(const std::string &name) const = 0;
  // The path under which the machine reaches the device ("<dir>/data1").
  virtual std::string device_path(const std::string &name) const = 0;
  // A descriptor that becomes readable once the frontend has ended on its
  // own (its mount was taken away from outside); -1 when it cannot end so.
  virtual int ended_fd() const = 0;
};

struct fuse_frontend_options {
  // Request threads at most. Each request the machine's kernel has
  // outstanding holds one thread while the host serves it; the pool is
  // bigger than the kernel's limit of background requests so that a
  // synchronous request (a file system's write-back during a freeze, a
  // getattr) always finds a free thread.
  unsigned int max_threads = 96;
  unsigned int max_background = 64;
  // Bytes per request at most (reads and writes).
  unsigned int max_io = 1u << 20;
};

// The FUSE frontend (libfuse3, low-level API). Its request threads join
// `proc` as tasks named "kov_fuse".
frontend *fuse_frontend_create(host_process *proc, const fuse_frontend_options &options = {});
