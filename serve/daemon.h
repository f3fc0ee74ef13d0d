// kov serve: the daemon that keeps one host kernel with the driver loaded,
// shows its disks and replicas to the machine's kernel through a frontend
// and answers clients on its control socket.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct host_disk;

struct serve_disk {
  std::string name;        // the user's name: "data"
  std::string source;      // image path or block device path
  bool block_device;
  host_disk *disk;
  std::string host_name;   // "sda"
  int major, first_minor;
  std::vector<int> partitions;  // partition numbers present (1, 2, 5, ...)
  bool read_only = false;
  uint64_t size_bytes = 0;
};

// The daemon's disks, fixed once it serves (read without a lock after start).
const std::vector<serve_disk> &serve_disks();
// Finds "data" or "data1" (user names); partno 0 = whole disk. False when unknown.
bool serve_find_device(const std::string &name, const serve_disk **disk, int *partno);
// The FUSE file that shows host device `dev` ("<dir>/dev/data1", a replica's
// "<dir>/dev/kov1" while it exists), or "" when none.
std::string serve_device_file(dev_t dev);
// The daemon's folder (--dir): "<dir>/control", "<dir>/dev/", "<dir>/backing".
const std::string &serve_dir();
// The folder for the daemon's backing files: --backing-dir, or "<dir>/backing".
const std::string &serve_backing_dir();
// Call before asking the driver to stop replica `id`: ends what the daemon
// itself holds open on the replica's file (its NBD export), which would
// otherwise keep the stop refused. Safe to call for any id, any number of times.
void serve_replica_release(int id);
// One line of the daemon's own log ("kov serve: " is prefixed), to stderr or
// the --log file, beside the kernel log's lines.
void serve_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs `kov serve` (argv[0] is the command's name): returns the exit status.
int serve_main(int argc, char **argv);
