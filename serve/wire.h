// The framing of the control socket "<dir>/control".
//
// Every message is one fixed header followed by `len` payload bytes; a
// message that passes an open file carries it as SCM_RIGHTS ancillary data
// of its first byte. A request and its reply share the header: the reply
// echoes `op`, sets `ret` (0 or more on success, -1 with `err` set on
// failure, as the user side returns them) and may carry a payload.
//
// Nothing of the driver's records is re-encoded: an ioctl travels as its
// descriptor, command and the caller's address of the record, and the
// daemon reads and writes the record (and the arrays and buffers it names)
// in the caller's memory. The same holds for read and write buffers.
//
// The first message of a connection says what it is:
//   WIRE_ATTACH  the anchor of a client process: kept open as long as the
//                process is attached; when it closes, the daemon ends the
//                process's calls and frees everything of it.
//   WIRE_THREAD  one thread of an attached client: every user-side call of
//                that thread travels on it, one at a time.
//   WIRE_REQUEST a daemon-level request (JSON text in, JSON text out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define WIRE_MAGIC 0x57564f4bu  // "KOVW"
#define WIRE_VERSION 1
// Largest payload either side accepts; a bigger one ends the connection.
#define WIRE_MAX_PAYLOAD (16u << 20)
// Longest path or task name carried in a payload.
#define WIRE_MAX_PATH 4096

enum wire_op : uint16_t {
  // Connection kinds (first message).
  WIRE_ATTACH = 1,   // payload: wire_hello. Reply arg[0]: pid of the default process.
  WIRE_THREAD = 2,   // payload: wire_hello + the thread's name. Reply ret: thread id.
  WIRE_REQUEST = 3,  // payload: JSON text. Reply payload: JSON text.

  // Processes and tasks.
  WIRE_PROCESS_CREATE = 10,   // payload: comm. Reply ret: process handle (> 0), arg[0]: pid.
  WIRE_PROCESS_DESTROY = 11,  // arg[0]: handle.
  WIRE_TASK_ENTER = 12,       // arg[0]: handle (0: the default process), payload: comm. Reply ret: tid.
  WIRE_TASK_LEAVE = 13,       // payload: the name the thread goes on with. Reply ret: tid.
  WIRE_GETTID = 14,
  WIRE_SET_COMM = 15,  // payload: comm
  WIRE_KILL = 16,      // arg[0]: tid, arg[1]: signal

  // Memory of the caller: ranges registered with its current process.
  WIRE_MAP = 20,    // arg[0]: address, arg[1]: length, arg[2]: 1 when allocated (u_alloc)
  WIRE_UNMAP = 21,  // arg[0]: address, arg[1]: 1 for an allocated range (u_free)

  // Files.
  WIRE_OPEN = 30,         // arg[0]: flags, arg[1]: mode, payload: host device path ("/dev/...")
  WIRE_OPEN_FILE = 31,    // arg[0]: flags, payload: absolute path; the open file by SCM_RIGHTS
  WIRE_OPEN_BLKDEV = 32,  // arg[0]: dev_t, arg[1]: flags
  WIRE_CLOSE = 33,        // arg[0]: fd
  WIRE_IOCTL = 34,        // arg[0]: fd, arg[1]: cmd, arg[2]: the caller's address of the record
  WIRE_PREAD = 35,        // arg[0]: fd, arg[1]: buffer address, arg[2]: length, arg[3]: offset
  WIRE_PWRITE = 36,       // as WIRE_PREAD
  WIRE_READ = 37,         // arg[0]: fd, arg[1]: buffer address, arg[2]: length
  WIRE_WRITE = 38,        // as WIRE_READ
  WIRE_FSYNC = 39,        // arg[0]: fd
  WIRE_SIZE = 40,         // arg[0]: fd

  // The kernel log.
  WIRE_KLOG_MARK = 50,   // Reply ret: the mark.
  WIRE_KLOG_SINCE = 51,  // arg[0]: mark. Reply payload: wire_klog_line records.
};

struct wire_header {
  uint32_t magic;    // WIRE_MAGIC
  uint16_t version;  // WIRE_VERSION
  uint16_t op;       // wire_op
  uint32_t len;      // payload bytes after the header
  int32_t err;       // reply: the error number when ret is -1
  int64_t ret;       // reply: the result
  uint64_t arg[4];
};
static_assert(sizeof(wire_header) == 56, "the header's layout is part of the protocol");

// The payload of WIRE_ATTACH and WIRE_THREAD: the token chosen by the
// client's attach ties its thread connections to its anchor (with the
// peer's pid, which the daemon takes from the socket, never from here).
struct wire_hello {
  uint64_t token;
  char comm[16];  // the calling thread's name
};

// One line of WIRE_KLOG_SINCE's reply: the header, then `len` bytes of text.
struct wire_klog_line {
  int32_t level;
  uint32_t len;
};

// Sends one message: the header (its magic, version and len are filled in
// here), the payload and, when fd >= 0, that open file. Never raises
// SIGPIPE. 0, or -errno (-EPIPE when the other side has gone).
int wire_send(int sock, wire_header h, const void *payload, size_t len, int fd = -1);
// Receives one message into *h and *payload. An open file that came with it
// is returned in *fd (-1 when none; with fd null any file is closed); extra
// files are closed. 0; -ECONNRESET when the other side closed the
// connection; -EPROTO for a bad magic, version or length; or -errno.
int wire_recv(int sock, wire_header *h, std::string *payload, int *fd);
