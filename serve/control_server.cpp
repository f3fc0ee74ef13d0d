// The daemon's side of the control socket (see control_server.h).
//
// Mechanisms. A client's records and buffers stay in the client: the
// driver's copies of a task of a client's process reach the client's memory
// with process_vm_readv/process_vm_writev on the pid the socket reports
// (SO_PEERCRED), never one a message names, and only inside the ranges the
// client registered (u_alloc, u_map), so the rule "only mapped memory"
// holds as in one program. This moves each byte once, needs no shared
// mapping set up in advance, and fails cleanly (a fault) once the client has
// gone. A daemon running as root may do it; one running as the clients' own
// user needs ptrace permission over them (kernel.yama.ptrace_scope 0, or
// CAP_SYS_PTRACE). Regular files are opened by the client with its own
// permissions and passed open with SCM_RIGHTS, so the daemon never opens a
// path a client names (host devices under /dev/ aside), and a descriptor in
// a record names a file the client really had open.
//
// Threads. Every connection has a serving thread; a thread connection's
// serving thread is the client thread's host task, so a call that blocks
// (a lent thread's run command) blocks only it. An anchor connection's
// thread waits for the anchor to close and then ends the client.
#include "serve/control_server.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backupdriver/kovdriver.h"
#include "host/klog.h"
#include "host/printk.h"
#include "host/uaccess.h"
#include "host/user.h"
#include "host/user_remote.h"
#include "serve/wire.h"

namespace {

// Limits on what one client may hold.
constexpr size_t kMaxProcesses = 256;
constexpr int kMaxConnections = 1024;

struct peer_process {
  host_process *proc = nullptr;
  int tasks = 0;        // serving threads whose task is in this process
  bool doomed = false;  // destroyed by the client: freed when its last task leaves
};

struct client {
  control_peer cred;
  uint64_t token = 0;
  std::mutex lock;
  std::map<uint64_t, peer_process> procs;  // guarded by lock; handle 0 is the default process
  uint64_t next_handle = 1;                // guarded by lock
  std::set<int> conns;                     // guarded by lock: open connections (anchor included)
  int threads = 0;                         // guarded by the server's lock: serving threads using it
  bool gone = false;                       // guarded by lock
  std::set<int> sessions;                  // guarded by lock: sessions its calls started, not yet stopped
};

}  // namespace

struct control_server {
  std::string path;
  int listen_fd = -1;
  control_request_handler handler;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::shared_ptr<client>> clients;  // guarded by lock
  std::set<int> conns;                           // guarded by lock: every open connection
  int serving = 0;                               // guarded by lock: serving threads alive
  std::atomic<int> calls{0};
};

namespace {

wire_header reply_to(const wire_header &h, int64_t ret, int err) {
  wire_header r{};
  memset(&r, 0, sizeof(r));
  r.op = h.op;
  r.ret = ret;
  r.err = ret < 0 ? err : 0;
  return r;
}

// A system call's result as the user side returns it: the value, or -1 and
// the calling thread's error number.
wire_header result_of(const wire_header &h, int64_t ret) { return reply_to(h, ret, ret < 0 ? u_errno() : 0); }

wire_header failure(const wire_header &h, int err) { return reply_to(h, -1, err); }

std::string comm_of(const std::string &payload) {
  std::string c = payload.substr(0, 15);
  c.erase(std::find(c.begin(), c.end(), '\0'), c.end());
  return c;
}

std::string comm_of(const wire_hello &hello) {
  return comm_of(std::string(hello.comm, strnlen(hello.comm, 16)));
}

// Ends a client, as the machine's kernel ends a process: its memory becomes
// unreachable, its tasks get SIGKILL, its descriptors are closed, and every
// connection of it is shut down so that idle serving threads let go. Its
// host processes are destroyed by the last serving thread (release_client).
void end_client(const std::shared_ptr<client> &c) {
  std::vector<host_process *> procs;
  {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->gone) return;
    c->gone = true;
    for (auto &kv : c->procs) procs.push_back(kv.second.proc);
  }
  for (host_process *p : procs) host_peer_process_gone(p, SIGKILL);
  // Under the lock: a connection is closed only after it has left `conns`,
  // so no number here can belong to another connection by now.
  std::lock_guard<std::mutex> g(c->lock);
  for (int fd : c->conns) shutdown(fd, SHUT_RDWR);
}

// The last serving thread of a gone client frees it.
void release_client(control_server *s, const std::shared_ptr<client> &c) {
  bool last;
  {
    std::lock_guard<std::mutex> g(s->lock);
    last = --c->threads == 0;
    if (last) std::erase(s->clients, c);
  }
  if (!last) return;
  std::map<uint64_t, peer_process> procs;
  {
    std::lock_guard<std::mutex> g(c->lock);
    procs.swap(c->procs);
  }
  for (auto &kv : procs) u_process_destroy(kv.second.proc);
}

// One thread connection: the calls of one client thread, as a task of the
// client's processes.
class thread_server {
 public:
  thread_server(control_server *s, std::shared_ptr<client> c, int fd) : s_(s), c_(std::move(c)), fd_(fd) {}

  // Binds the serving thread to the default process, then serves calls
  // until the connection closes.
  void run(const std::string &comm) {
    host_process *def;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      peer_process &pp = c_->procs[0];
      pp.tasks++;
      def = pp.proc;
    }
    u_task_enter(def, comm.c_str());
    wire_header h = reply_to(wire_header{}, u_gettid(), 0);
    h.op = WIRE_THREAD;
    if (wire_send(fd_, h, nullptr, 0) == 0) {
      for (;;) {
        std::string payload;
        int file = -1;
        if (wire_recv(fd_, &h, &payload, &file) < 0) break;
        s_->calls.fetch_add(1);
        std::string out;
        wire_header r = dispatch(h, payload, file, &out);
        s_->calls.fetch_sub(1);
        if (file >= 0) close(file);
        if (wire_send(fd_, r, out.data(), out.size()) < 0) break;
      }
    }
    leave_process();
    u_task_leave();
  }

 private:
  // Moves the task's count from the current process to `handle`; the process
  // to enter, or none when the handle is unknown.
  host_process *move_to(uint64_t handle) {
    host_process *doomed = nullptr, *target = nullptr;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      auto to = c_->procs.find(handle);
      if (to == c_->procs.end() || to->second.doomed) return nullptr;
      to->second.tasks++;
      target = to->second.proc;
      doomed = drop_current_locked();
      current_ = handle;
    }
    u_task_enter(target, pending_comm_.c_str());
    if (doomed) u_process_destroy(doomed);
    return target;
  }

  // Called with the client's lock held: the task leaves the current
  // process; a doomed process whose last task this was is returned to free.
  // Once the client has gone its processes are left to release_client, as
  // end_client may be working on them.
  host_process *drop_current_locked() {
    auto it = c_->procs.find(current_);
    if (it == c_->procs.end()) return nullptr;
    if (--it->second.tasks > 0 || !it->second.doomed || c_->gone) return nullptr;
    host_process *p = it->second.proc;
    c_->procs.erase(it);
    return p;
  }

  void leave_process() {
    host_process *doomed;
    {
      std::lock_guard<std::mutex> g(c_->lock);
      doomed = drop_current_locked();
      current_ = UINT64_MAX;
    }
    // The task must be gone from the process before it is destroyed.
    if (doomed) {
      u_task_leave();
      u_process_destroy(doomed);
    }
  }

  bool owns(host_process *p) {
    std::lock_guard<std::mutex> g(c_->lock);
    for (auto &kv : c_->procs)
      if (kv.second.proc == p) return true;
    return false;
  }

  wire_header ioctl(const wire_header &h) {
    int fd = (int)h.arg[0];
    unsigned int cmd = (unsigned int)h.arg[1];
    unsigned long arg = (unsigned long)h.arg[2];
    // The sessions a client starts are noted, so that the daemon's stop can
    // end the lent threads of a client that went away.
    int stop_id = 0;
    if (cmd == KOV_IOC_STOP && arg) {
      snap_shot_request ssr;
      if (copy_from_user(&ssr, (const void __user *)arg, sizeof(ssr)) == 0) stop_id = ssr.id;
    }
    long ret = u_ioctl(fd, cmd, arg);
    int err = ret < 0 ? u_errno() : 0;
    if (cmd == KOV_IOC_START && ret == 0 && arg) {
      snap_shot_request ssr;
      if (copy_from_user(&ssr, (const void __user *)arg, sizeof(ssr)) == 0 && ssr.id > 0) {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->sessions.insert(ssr.id);
      }
    } else if (cmd == KOV_IOC_STOP && ret == 0 && stop_id > 0) {
      std::lock_guard<std::mutex> g(c_->lock);
      c_->sessions.erase(stop_id);
    }
    return reply_to(h, ret, err);
  }

  wire_header dispatch(const wire_header &h, const std::string &payload, int &file, std::string *out) {
    switch (h.op) {
      case WIRE_PROCESS_CREATE: {
        std::string comm = comm_of(payload);
        std::lock_guard<std::mutex> g(c_->lock);
        if (c_->gone) return failure(h, ESRCH);
        if (c_->procs.size() >= kMaxProcesses) return failure(h, EAGAIN);
        host_process *p = host_peer_process_create(comm.c_str(), c_->cred.pid);
        uint64_t handle = c_->next_handle++;
        c_->procs[handle].proc = p;
        wire_header r = reply_to(h, (int64_t)handle, 0);
        r.arg[0] = (uint64_t)u_process_pid(p);
        return r;
      }
      case WIRE_PROCESS_DESTROY: {
        host_process *now = nullptr;
        {
          std::lock_guard<std::mutex> g(c_->lock);
          if (c_->gone) return failure(h, ESRCH);
          auto it = c_->procs.find(h.arg[0]);
          if (h.arg[0] == 0 || it == c_->procs.end() || it->second.doomed) return failure(h, EINVAL);
          // Its tasks must have left; a client that breaks the rule gets the
          // process freed when they do, never under them.
          if (it->second.tasks > 0) {
            it->second.doomed = true;
          } else {
            now = it->second.proc;
            c_->procs.erase(it);
          }
        }
        if (now) u_process_destroy(now);
        return reply_to(h, 0, 0);
      }
      case WIRE_TASK_ENTER:
        pending_comm_ = comm_of(payload);
        if (!move_to(h.arg[0])) return failure(h, EINVAL);
        return reply_to(h, u_gettid(), 0);
      case WIRE_TASK_LEAVE:
        pending_comm_ = comm_of(payload);
        move_to(0);
        return reply_to(h, u_gettid(), 0);
      case WIRE_GETTID:
        return reply_to(h, u_gettid(), 0);
      case WIRE_SET_COMM:
        u_set_comm(comm_of(payload).c_str());
        return reply_to(h, 0, 0);
      case WIRE_KILL: {
        // Only the client's own tasks.
        host_process *p = host_task_process((pid_t)h.arg[0]);
        if (!p || !owns(p)) return failure(h, ESRCH);
        return result_of(h, u_kill((pid_t)h.arg[0], (int)h.arg[1]));
      }
      case WIRE_MAP: {
        int r = host_peer_map((uintptr_t)h.arg[0], (size_t)h.arg[1], h.arg[2] != 0);
        return r < 0 ? failure(h, -r) : reply_to(h, 0, 0);
      }
      case WIRE_UNMAP: {
        int r = host_peer_unmap((uintptr_t)h.arg[0], h.arg[1] != 0);
        return r < 0 ? failure(h, -r) : reply_to(h, 0, 0);
      }
      case WIRE_OPEN: {
        // Only host devices: any other file the client opens itself.
        if (payload.size() > WIRE_MAX_PATH || payload.compare(0, 5, "/dev/") != 0 ||
            payload.find('\0') != std::string::npos)
          return failure(h, EACCES);
        return result_of(h, u_open(payload.c_str(), (int)h.arg[0], (int)h.arg[1]));
      }
      case WIRE_OPEN_FILE: {
        if (file < 0) return failure(h, EBADF);
        if (payload.size() > WIRE_MAX_PATH || payload.find('\0') != std::string::npos)
          return failure(h, EINVAL);
        int fd = host_fd_install_machine_file(file, (int)h.arg[0], payload.c_str());
        file = -1;  // taken over
        return fd < 0 ? failure(h, -fd) : reply_to(h, fd, 0);
      }
      case WIRE_OPEN_BLKDEV:
        return result_of(h, u_open_blkdev((dev_t)h.arg[0], (int)h.arg[1]));
      case WIRE_CLOSE:
        return result_of(h, u_close((int)h.arg[0]));
      case WIRE_IOCTL:
        return ioctl(h);
      case WIRE_PREAD:
        return result_of(h, u_pread((int)h.arg[0], (void *)(uintptr_t)h.arg[1], (size_t)h.arg[2], h.arg[3]));
      case WIRE_PWRITE:
        return result_of(
            h, u_pwrite((int)h.arg[0], (const void *)(uintptr_t)h.arg[1], (size_t)h.arg[2], h.arg[3]));
      case WIRE_READ:
        return result_of(h, u_read((int)h.arg[0], (void *)(uintptr_t)h.arg[1], (size_t)h.arg[2]));
      case WIRE_WRITE:
        return result_of(h, u_write((int)h.arg[0], (const void *)(uintptr_t)h.arg[1], (size_t)h.arg[2]));
      case WIRE_FSYNC:
        return result_of(h, u_fsync((int)h.arg[0]));
      case WIRE_SIZE:
        return result_of(h, u_size((int)h.arg[0]));
      case WIRE_KLOG_MARK:
        return reply_to(h, (int64_t)klog_mark(), 0);
      case WIRE_KLOG_SINCE: {
        for (const klog_line &l : klog_since((size_t)h.arg[0])) {
          if (out->size() + sizeof(wire_klog_line) + l.text.size() > WIRE_MAX_PAYLOAD) break;
          wire_klog_line w{l.level, (uint32_t)l.text.size()};
          out->append((const char *)&w, sizeof(w));
          out->append(l.text);
        }
        return reply_to(h, 0, 0);
      }
      default:
        return failure(h, ENOSYS);
    }
  }

  control_server *s_;
  std::shared_ptr<client> c_;
  int fd_;
  uint64_t current_ = 0;      // handle of the process the task is in
  std::string pending_comm_;  // the name of the task being entered
};

void log_refusal(const control_peer &p) {
  printk(KERN_WARNING
         "kov: INFO: control socket: refused pid %d of uid %d: only root and uid %d may connect\n",
         (int)p.pid, (int)p.uid, (int)geteuid());
}

std::shared_ptr<client> find_client(control_server *s, pid_t pid, uint64_t token) {
  std::lock_guard<std::mutex> g(s->lock);
  for (auto &c : s->clients)
    if (c->cred.pid == pid && c->token == token) {
      c->threads++;
      return c;
    }
  return nullptr;
}

// Registers the connection with its client; false when the client is gone
// or holds too many.
bool add_conn(const std::shared_ptr<client> &c, int fd) {
  std::lock_guard<std::mutex> g(c->lock);
  if (c->gone || (int)c->conns.size() >= kMaxConnections) return false;
  c->conns.insert(fd);
  return true;
}

void drop_conn(const std::shared_ptr<client> &c, int fd) {
  std::lock_guard<std::mutex> g(c->lock);
  c->conns.erase(fd);
}

void serve_attach(control_server *s, int fd, const control_peer &cred, const wire_header &h,
                  const wire_hello &hello) {
  auto c = std::make_shared<client>();
  c->cred = cred;
  c->token = hello.token;
  c->procs[0].proc = host_peer_process_create(comm_of(hello).c_str(), cred.pid);
  c->conns.insert(fd);
  c->threads = 1;
  {
    std::lock_guard<std::mutex> g(s->lock);
    bool taken = s->stopping.load();
    for (auto &o : s->clients) taken |= o->cred.pid == cred.pid && o->token == hello.token;
    if (taken) {
      c->threads = 0;
      u_process_destroy(c->procs[0].proc);
      return;
    }
    s->clients.push_back(c);
  }
  wire_header r = reply_to(h, 0, 0);
  r.arg[0] = (uint64_t)u_process_pid(c->procs[0].proc);
  if (wire_send(fd, r, nullptr, 0) == 0) {
    // The anchor carries nothing more: anything but its close ends the client too.
    wire_header x{};
    std::string payload;
    (void)wire_recv(fd, &x, &payload, nullptr);
  }
  end_client(c);
  drop_conn(c, fd);
  release_client(s, c);
}

void serve_thread(control_server *s, int fd, const control_peer &cred, const wire_hello &hello) {
  std::shared_ptr<client> c = find_client(s, cred.pid, hello.token);
  if (!c) return;
  if (add_conn(c, fd)) {
    thread_server(s, c, fd).run(comm_of(hello));
    drop_conn(c, fd);
  }
  release_client(s, c);
}

void serve_requests(control_server *s, int fd, const control_peer &cred, wire_header h, std::string payload) {
  for (;;) {
    std::string out;
    wire_header r = reply_to(h, 0, 0);
    if (h.op != WIRE_REQUEST) {
      r = failure(h, EPROTO);
    } else if (!s->handler) {
      r = failure(h, ENOSYS);
    } else {
      try {
        out = s->handler(payload, cred);
      } catch (const std::exception &e) {
        r = failure(h, EIO);
        out = std::string("{\"error\":\"internal error\"}");
      }
    }
    if (wire_send(fd, r, out.data(), out.size()) < 0) break;
    if (wire_recv(fd, &h, &payload, nullptr) < 0) break;
  }
}

void serve_connection(control_server *s, int fd, control_peer cred) {
  wire_header h{};
  std::string payload;
  if (wire_recv(fd, &h, &payload, nullptr) == 0) {
    wire_hello hello;
    memset(&hello, 0, sizeof(hello));
    if ((h.op == WIRE_ATTACH || h.op == WIRE_THREAD) && payload.size() >= sizeof(hello))
      memcpy(&hello, payload.data(), sizeof(hello));
    if (h.op == WIRE_ATTACH && payload.size() >= sizeof(hello))
      serve_attach(s, fd, cred, h, hello);
    else if (h.op == WIRE_THREAD && payload.size() >= sizeof(hello))
      serve_thread(s, fd, cred, hello);
    else if (h.op == WIRE_REQUEST)
      serve_requests(s, fd, cred, h, std::move(payload));
  }
  std::lock_guard<std::mutex> g(s->lock);
  s->conns.erase(fd);
  close(fd);
  s->serving--;
  s->cv.notify_all();
}

void accept_loop(control_server *s) {
  for (;;) {
    int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (s->stopping) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    struct ucred uc;
    socklen_t len = sizeof(uc);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) < 0 || len != sizeof(uc)) {
      close(fd);
      continue;
    }
    control_peer peer{uc.pid, uc.uid, uc.gid};
    if (peer.uid != 0 && peer.uid != geteuid()) {
      log_refusal(peer);
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(s->lock);
      if (s->stopping) {
        close(fd);
        return;
      }
      s->serving++;
      s->conns.insert(fd);
    }
    std::thread(serve_connection, s, fd, peer).detach();
  }
}

// Sessions whose lent threads a gone client left in the driver: stopped, so
// that their run commands return (the daemon is going away).
void stop_left_sessions(const std::set<int> &ids) {
  std::thread([&] {
    host_process *p = u_process_create("qel-serve");
    u_task_enter(p, "qel-serve");
    int ctl = u_open("/dev/kovdriver", 2 /* O_RDWR */);
    auto *ssr = static_cast<snap_shot_request *>(u_alloc(sizeof(snap_shot_request)));
    if (ctl >= 0 && ssr) {
      for (int id : ids) {
        memset(ssr, 0, sizeof(*ssr));
        ssr->id = id;
        if (u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)ssr) == 0) continue;
        memset(ssr, 0, sizeof(*ssr));
        ssr->id = id;
        u_ioctl(ctl, KOV_IOC_NO_THREAD_SHUTDOWN, (unsigned long)ssr);
        memset(ssr, 0, sizeof(*ssr));
        ssr->id = id;
        u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)ssr);
      }
    }
    u_free(ssr);
    if (ctl >= 0) u_close(ctl);
    u_task_leave();
    u_process_destroy(p);
  }).join();
}

}  // namespace

control_server *control_server_start(const std::string &socket_path, control_request_handler handler,
                                     std::string *error) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    if (error) *error = "socket path too long: " + socket_path;
    return nullptr;
  }
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("cannot create the control socket: ") + strerror(errno);
    return nullptr;
  }
  // Bound but not yet listening, nobody can connect: the mode is set first.
  if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || chmod(socket_path.c_str(), 0600) < 0 ||
      listen(fd, 64) < 0) {
    int e = errno;
    if (error) *error = "cannot serve the control socket " + socket_path + ": " + strerror(e);
    close(fd);
    if (e != EADDRINUSE) unlink(socket_path.c_str());
    return nullptr;
  }
  auto *s = new control_server;
  s->path = socket_path;
  s->listen_fd = fd;
  s->handler = std::move(handler);
  s->acceptor = std::thread(accept_loop, s);
  return s;
}

void control_server_stop(control_server *s) {
  if (!s) return;
  s->stopping = true;
  shutdown(s->listen_fd, SHUT_RDWR);
  s->acceptor.join();
  close(s->listen_fd);
  unlink(s->path.c_str());

  std::vector<std::shared_ptr<client>> clients;
  {
    std::lock_guard<std::mutex> g(s->lock);
    clients = s->clients;
    // Also those that have not said what they are yet.
    for (int fd : s->conns) shutdown(fd, SHUT_RDWR);
  }
  for (auto &c : clients) end_client(c);
  std::unique_lock<std::mutex> g(s->lock);
  if (!s->cv.wait_for(g, std::chrono::seconds(3), [&] { return s->serving == 0; })) {
    // Lent threads ignore signals: they leave when their session ends.
    std::set<int> ids;
    for (auto &c : s->clients) {
      std::lock_guard<std::mutex> cg(c->lock);
      ids.insert(c->sessions.begin(), c->sessions.end());
    }
    g.unlock();
    if (!ids.empty()) stop_left_sessions(ids);
    g.lock();
    if (!s->cv.wait_for(g, std::chrono::seconds(30), [&] { return s->serving == 0; })) {
      printk(KERN_ERR "kov: ERROR: control socket: %d calls of gone clients did not end\n", s->serving);
      // Their threads still use the server: it is left allocated.
      return;
    }
  }
  g.unlock();
  delete s;
}

int control_server_clients(control_server *s) {
  std::lock_guard<std::mutex> g(s->lock);
  return (int)s->clients.size();
}

int control_server_calls_in_progress(control_server *s) { return s->calls.load(); }

int control_server_clients_gone(control_server *s) {
  std::lock_guard<std::mutex> g(s->lock);
  int n = 0;
  for (auto &c : s->clients) {
    std::lock_guard<std::mutex> cg(c->lock);
    n += c->gone;
  }
  return n;
}

int control_server_connections(control_server *s) {
  std::lock_guard<std::mutex> g(s->lock);
  return s->serving;
}
