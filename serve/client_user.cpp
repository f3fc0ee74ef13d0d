// The user side of a client process, carried to the daemon (see client.h).
//
// Each thread has a connection of its own, made on its first call and
// closed when the thread ends. A call is one request and one reply on it;
// records and buffers are not sent: the daemon reads and writes them in this
// process's memory. Memory that the daemon may reach is registered with it
// (u_alloc, u_map), as the host's own user side keeps its map.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/klog.h"
#include "host/user.h"
#include "host/user_remote.h"
#include "serve/client.h"
#include "serve/wire.h"

namespace {

// A host process of the daemon, as this process knows it. Handed out as
// host_process *, which the user side's callers only pass back.
struct remote_process {
  uint64_t handle;  // 0: the default process
  pid_t pid;
};

std::mutex attach_lock;       // serialises attach and detach
std::string socket_path;      // guarded by attach_lock; read by calls while attached
uint64_t token = 0;           // as socket_path
int anchor = -1;              // guarded by attach_lock
remote_process default_proc;  // as socket_path
// Raised by every attach and detach: a thread's connection of an earlier
// attach is dropped before its next call.
std::atomic<uint64_t> generation{0};

struct thread_conn {
  int fd = -1;
  uint64_t gen = 0;
  char saved_name[16] = {0};  // the thread's name before u_task_enter
  bool entered = false;
  ~thread_conn() {
    if (fd >= 0) close(fd);
  }
};
thread_local thread_conn tconn;

int connect_socket(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

wire_header header(uint16_t op, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
  wire_header h{};
  memset(&h, 0, sizeof(h));
  h.op = op;
  h.arg[0] = a0;
  h.arg[1] = a1;
  h.arg[2] = a2;
  h.arg[3] = a3;
  return h;
}

void thread_name(char out[16]) {
  memset(out, 0, 16);
  prctl(PR_GET_NAME, out, 0, 0, 0);
}

// One request and its reply on `fd`: 0, or -errno of the connection.
int exchange(int fd, const wire_header &h, const void *payload, size_t len, int pass_fd, wire_header *reply,
             std::string *reply_payload) {
  int r = wire_send(fd, h, payload, len, pass_fd);
  if (r < 0) return r;
  std::string scratch;
  r = wire_recv(fd, reply, reply_payload ? reply_payload : &scratch, nullptr);
  if (r < 0) return r;
  if (reply->op != h.op) return -EPROTO;
  return 0;
}

// The calling thread's connection, made (with its hello) when it has none
// of the current attach. -errno when the daemon cannot be reached.
int thread_fd() {
  uint64_t gen = generation.load(std::memory_order_acquire);
  if (tconn.fd >= 0 && tconn.gen == gen) return tconn.fd;
  if (tconn.fd >= 0) close(tconn.fd);
  tconn.fd = -1;
  std::string path;
  wire_hello hello;
  memset(&hello, 0, sizeof(hello));
  {
    std::lock_guard<std::mutex> g(attach_lock);
    if (anchor < 0) return -ENOTCONN;
    path = socket_path;
    hello.token = token;
  }
  thread_name(hello.comm);
  int fd = connect_socket(path);
  if (fd < 0) return fd;
  wire_header reply{};
  int r = exchange(fd, header(WIRE_THREAD), &hello, sizeof(hello), -1, &reply, nullptr);
  if (r == 0 && reply.ret < 0) r = -(reply.err ? reply.err : EPERM);
  if (r < 0) {
    close(fd);
    return r;
  }
  tconn.fd = fd;
  tconn.gen = gen;
  return fd;
}

// One call of the user side: the daemon's result, or -1 with u_errno() set.
int64_t call(const wire_header &h, const void *payload = nullptr, size_t len = 0, int pass_fd = -1,
             wire_header *reply_out = nullptr, std::string *reply_payload = nullptr) {
  int fd = thread_fd();
  if (fd < 0) return host_set_errno(-fd);
  wire_header reply{};
  int r = exchange(fd, h, payload, len, pass_fd, &reply, reply_payload);
  if (r < 0) {
    // A broken connection is not reused; the daemon has dropped what it
    // served on it.
    close(tconn.fd);
    tconn.fd = -1;
    return host_set_errno(-r);
  }
  if (reply_out) *reply_out = reply;
  if (reply.ret < 0) return host_set_errno(reply.err ? reply.err : EIO);
  return reply.ret;
}

std::string cut_comm(const char *comm) { return std::string(comm ? comm : "").substr(0, 15); }

// ---------------------------------------------------------------------------
// The table

host_process *r_process_create(const char *comm) {
  std::string c = cut_comm(comm);
  wire_header reply{};
  int64_t handle = call(header(WIRE_PROCESS_CREATE), c.data(), c.size(), -1, &reply);
  if (handle <= 0) return nullptr;
  auto *p = new remote_process{(uint64_t)handle, (pid_t)reply.arg[0]};
  return reinterpret_cast<host_process *>(p);
}

void r_process_destroy(host_process *proc) {
  auto *p = reinterpret_cast<remote_process *>(proc);
  if (!p || p == &default_proc) return;
  call(header(WIRE_PROCESS_DESTROY, p->handle));
  delete p;
}

host_process *r_process_default(void) { return reinterpret_cast<host_process *>(&default_proc); }

pid_t r_process_pid(host_process *proc) { return reinterpret_cast<remote_process *>(proc)->pid; }

// The thread takes the task's name, so that what the daemon's driver sees
// of the task is also what this machine shows of the thread.
void r_task_enter(host_process *proc, const char *comm) {
  auto *p = reinterpret_cast<remote_process *>(proc);
  std::string c = cut_comm(comm);
  if (!tconn.entered) thread_name(tconn.saved_name);
  tconn.entered = true;
  prctl(PR_SET_NAME, c.c_str(), 0, 0, 0);
  call(header(WIRE_TASK_ENTER, p ? p->handle : 0), c.data(), c.size());
}

void r_task_leave(void) {
  if (tconn.entered) prctl(PR_SET_NAME, tconn.saved_name, 0, 0, 0);
  tconn.entered = false;
  // A thread that never called leaves nothing behind in the daemon.
  if (tconn.fd < 0 || tconn.gen != generation.load(std::memory_order_acquire)) return;
  char name[16];
  thread_name(name);
  call(header(WIRE_TASK_LEAVE), name, strnlen(name, 15));
}

pid_t r_gettid(void) { return (pid_t)call(header(WIRE_GETTID)); }

void r_set_comm(const char *comm) {
  std::string c = cut_comm(comm);
  prctl(PR_SET_NAME, c.c_str(), 0, 0, 0);
  call(header(WIRE_SET_COMM), c.data(), c.size());
}

// The task lives in the daemon; nothing of it is here.
struct task_struct *r_current_task(void) {
  return nullptr;
}

int r_kill(pid_t tid, int sig) { return (int)call(header(WIRE_KILL, (uint64_t)tid, (uint64_t)sig)); }

void *r_alloc(size_t len) {
  size_t n = len ? len : 1;
  void *mem = calloc(1, n);
  if (!mem) {
    host_set_errno(ENOMEM);
    return nullptr;
  }
  if (call(header(WIRE_MAP, (uint64_t)(uintptr_t)mem, n, 1)) < 0) {
    free(mem);
    return nullptr;
  }
  return mem;
}

void r_free(void *mem) {
  if (!mem) return;
  // Forgotten by the daemon first: a copy into it may be running.
  if (call(header(WIRE_UNMAP, (uint64_t)(uintptr_t)mem, 1)) == 0) free(mem);
}

int r_map(const void *mem, size_t len) {
  if (!mem || len == 0) return host_set_errno(EINVAL);
  return (int)call(header(WIRE_MAP, (uint64_t)(uintptr_t)mem, len, 0));
}

void r_unmap(const void *mem) { call(header(WIRE_UNMAP, (uint64_t)(uintptr_t)mem, 0)); }

// Host devices are opened by the daemon; every other file by this process,
// with its own permissions, and handed over open.
int r_open(const char *path, int flags, int mode) {
  if (!path) return host_set_errno(EFAULT);
  size_t plen = strnlen(path, WIRE_MAX_PATH + 1);
  if (plen > WIRE_MAX_PATH) return host_set_errno(ENAMETOOLONG);
  if (strncmp(path, "/dev/", 5) == 0)
    return (int)call(header(WIRE_OPEN, (uint64_t)(unsigned)flags, (uint64_t)(unsigned)mode), path, plen);
  int fd = open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) return host_set_errno(errno);
  // The daemon records the path (space queries use it): make it absolute.
  std::string full = path;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) full = std::string(cwd) + "/" + path;
  }
  int64_t r = call(header(WIRE_OPEN_FILE, (uint64_t)(unsigned)flags), full.data(), full.size(), fd);
  close(fd);
  return (int)r;
}

int r_open_blkdev(dev_t dev, int flags) {
  return (int)call(header(WIRE_OPEN_BLKDEV, (uint64_t)dev, (uint64_t)(unsigned)flags));
}

int r_close(int fd) { return (int)call(header(WIRE_CLOSE, (uint64_t)(unsigned)fd)); }

long r_ioctl(int fd, unsigned int cmd, unsigned long arg) {
  return (long)call(header(WIRE_IOCTL, (uint64_t)(unsigned)fd, cmd, arg));
}

ssize_t r_pread(int fd, void *buf, size_t len, uint64_t offset) {
  return (ssize_t)call(header(WIRE_PREAD, (uint64_t)(unsigned)fd, (uint64_t)(uintptr_t)buf, len, offset));
}

ssize_t r_pwrite(int fd, const void *buf, size_t len, uint64_t offset) {
  return (ssize_t)call(header(WIRE_PWRITE, (uint64_t)(unsigned)fd, (uint64_t)(uintptr_t)buf, len, offset));
}

int r_fsync(int fd) { return (int)call(header(WIRE_FSYNC, (uint64_t)(unsigned)fd)); }

int64_t r_size(int fd) { return call(header(WIRE_SIZE, (uint64_t)(unsigned)fd)); }

ssize_t r_read(int fd, void *buf, size_t len) {
  return (ssize_t)call(header(WIRE_READ, (uint64_t)(unsigned)fd, (uint64_t)(uintptr_t)buf, len));
}

ssize_t r_write(int fd, const void *buf, size_t len) {
  return (ssize_t)call(header(WIRE_WRITE, (uint64_t)(unsigned)fd, (uint64_t)(uintptr_t)buf, len));
}

size_t r_klog_mark(void) {
  int64_t m = call(header(WIRE_KLOG_MARK));
  return m < 0 ? 0 : (size_t)m;
}

std::vector<klog_line> r_klog_since(size_t mark) {
  std::vector<klog_line> out;
  std::string payload;
  if (call(header(WIRE_KLOG_SINCE, mark), nullptr, 0, -1, nullptr, &payload) < 0) return out;
  size_t at = 0;
  while (at + sizeof(wire_klog_line) <= payload.size()) {
    wire_klog_line l;
    memcpy(&l, payload.data() + at, sizeof(l));
    at += sizeof(l);
    if (l.len > payload.size() - at) break;
    out.push_back(klog_line{l.level, payload.substr(at, l.len)});
    at += l.len;
  }
  return out;
}

const host_user_ops remote_ops = {
    r_process_create,
    r_process_destroy,
    r_process_default,
    r_process_pid,
    r_task_enter,
    r_task_leave,
    r_gettid,
    r_set_comm,
    r_current_task,
    r_kill,
    r_alloc,
    r_free,
    r_map,
    r_unmap,
    r_open,
    r_open_blkdev,
    r_close,
    r_ioctl,
    r_pread,
    r_pwrite,
    r_fsync,
    r_size,
    r_read,
    r_write,
    r_klog_mark,
    r_klog_since,
};

std::string no_daemon(const std::string &path, int err) {
  if (err == ENOENT || err == ECONNREFUSED) return "no kov daemon at " + path;
  return "cannot reach the kov daemon at " + path + ": " + strerror(err);
}

}  // namespace

int kovd_attach(const std::string &dir, std::string *error) {
  std::lock_guard<std::mutex> g(attach_lock);
  std::string path = dir + "/control";
  if (anchor >= 0) {
    if (error) *error = "already attached to the kov daemon at " + socket_path;
    return -EBUSY;
  }
  int fd = connect_socket(path);
  if (fd < 0) {
    if (error) *error = no_daemon(path, -fd);
    return fd;
  }
  wire_hello hello;
  memset(&hello, 0, sizeof(hello));
  if (getrandom(&hello.token, sizeof(hello.token), 0) != (ssize_t)sizeof(hello.token))
    hello.token = ((uint64_t)getpid() << 32) ^ (uint64_t)(uintptr_t)&hello;
  thread_name(hello.comm);
  wire_header reply{};
  int r = exchange(fd, header(WIRE_ATTACH), &hello, sizeof(hello), -1, &reply, nullptr);
  if (r == 0 && reply.ret < 0) r = -(reply.err ? reply.err : EPERM);
  if (r < 0) {
    close(fd);
    if (error)
      *error =
          r == -ECONNRESET || r == -EPIPE
              ? "the kov daemon at " + path + " refused this process (uid " + std::to_string(getuid()) + ")"
              : "the kov daemon at " + path + " did not accept the attach: " + strerror(-r);
    return r == -ECONNRESET || r == -EPIPE ? -EACCES : r;
  }
  anchor = fd;
  socket_path = path;
  token = hello.token;
  default_proc = remote_process{0, (pid_t)reply.arg[0]};
  generation.fetch_add(1, std::memory_order_acq_rel);
  host_user_set_remote(&remote_ops);
  return 0;
}

void kovd_detach(void) {
  std::lock_guard<std::mutex> g(attach_lock);
  if (anchor < 0) return;
  host_user_set_remote(nullptr);
  generation.fetch_add(1, std::memory_order_acq_rel);
  if (tconn.fd >= 0) close(tconn.fd);
  tconn.fd = -1;
  close(anchor);
  anchor = -1;
}

int kovd_request(const std::string &dir, const std::string &request, std::string *reply, std::string *error) {
  std::string path = dir + "/control";
  int fd = connect_socket(path);
  if (fd < 0) {
    if (error) *error = no_daemon(path, -fd);
    return fd;
  }
  wire_header rh{};
  std::string payload;
  int r = exchange(fd, header(WIRE_REQUEST), request.data(), request.size(), -1, &rh, &payload);
  close(fd);
  if (r == 0 && rh.ret < 0) r = -(rh.err ? rh.err : EIO);
  if (r < 0) {
    if (error)
      *error = r == -ECONNRESET ? "the kov daemon at " + path + " refused the request (uid " +
                                      std::to_string(getuid()) + ")"
                                : "request to the kov daemon at " + path + " failed: " + strerror(-r);
    return r;
  }
  if (reply) *reply = std::move(payload);
  return 0;
}
