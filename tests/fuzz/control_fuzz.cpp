// Coverage-guided fuzzing of the control device.
//
// The driver is loaded once, on a 64 MiB memory disk "sda" (8,0) with two
// partitions, each carrying a mounted file-system stand-in. Every input is a
// short program of calls (see program.h for the byte encoding): control
// commands with records built from the input, replica opens and closes,
// replica and origin I/O, lent I/O threads. Calls that may block run on
// worker threads; the program's end stops whatever it started, and the reset
// checks that the host's memory counters, the driver's page count and the
// file systems are back where they were, so a crash or a leak replays from
// the input alone.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/kovdriver.h"
#include "host/blkdev_internal.h"
#include "host/debug.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/mem.h"
#include "host/timekeeping.h"
#include "host/user.h"
#include "tests/fuzz/program.h"

namespace {

constexpr dev_t kSda1 = MKDEV(8, 1);
constexpr dev_t kSda2 = MKDEV(8, 2);
constexpr uint64_t kSda1Bytes = 32768ull * 512;
constexpr uint64_t kSda2Bytes = 65536ull * 512;
// Every wait of the reset is bounded by this much real time; past it the
// input hangs the driver, which is a finding.
constexpr auto kResetBound = std::chrono::seconds(20);

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "control_fuzz: %s\n", what);
  for (const klog_line &l : klog_since(0))
    if (l.text.compare(0, 4, "BUG:") == 0) fprintf(stderr, "  %s\n", l.text.c_str());
  abort();
}

// A descriptor the program holds, in the process that opened it.
struct held_fd {
  int proc;  // index into procs
  int fd;
  int kind;  // fuzz_fd_kind
  bool open;
};

// A call running on a worker thread (a lent thread, replica or origin I/O).
struct worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

struct state {
  host_disk *disk = nullptr;
  fs_standin *fs[2] = {nullptr, nullptr};
  host_process *procs[kFuzzProcs] = {};
  std::string dir;
  // Memory counters after the first reset: every later reset must reach them.
  bool have_baseline = false;
  long base_kmalloc = 0, base_vmalloc = 0, base_pages = 0, base_bios = 0;
};
state st;

// KOV_FUZZ_TRACE=1: each command and its result on stderr (for replays).
bool trace = false;

// Per input.
std::vector<held_fd> fds;
std::vector<std::unique_ptr<worker>> workers;
std::vector<void *> user_blocks;  // u_alloc'd in procs[0..], freed at reset
std::vector<int> user_block_proc;

const char *const kTaskNames[] = {"qel_ctl", "qel_io", "qel-agent", "dd", "kov_io/1/0", "qe", "backup", "q"};
constexpr int kTaskNameCount = sizeof(kTaskNames) / sizeof(kTaskNames[0]);

// Runs fn as a task of procs[proc] named by the input, on the calling thread.
template <typename Fn>
auto in_task(int proc, int name, Fn fn) {
  u_task_enter(st.procs[proc], kTaskNames[name % kTaskNameCount]);
  auto r = fn();
  u_task_leave();
  return r;
}

// Runs fn on a worker thread as a task of procs[proc]; joined at reset.
template <typename Fn>
void on_worker(int proc, int name, Fn fn) {
  auto w = std::make_unique<worker>();
  worker *raw = w.get();
  host_process *p = st.procs[proc];
  const char *comm = kTaskNames[name % kTaskNameCount];
  raw->thread = std::thread([raw, p, comm, fn] {
    u_task_enter(p, comm);
    fn();
    u_task_leave();
    raw->done = true;
  });
  workers.push_back(std::move(w));
}

// User memory of procs[proc]: `len` mapped bytes, freed at reset.
void *ualloc(int proc, size_t len) {
  void *p = in_task(proc, 0, [len] { return u_alloc(len ? len : 1); });
  user_blocks.push_back(p);
  user_block_proc.push_back(proc);
  return p;
}

// Never mapped in any process: addresses inside it fault.
alignas(4096) unsigned char unmapped_area[1 << 16];

// An address for a record of `want` bytes, placed as the input asks; the
// record's bytes (when the place is mapped) are copied from `bytes`.
unsigned long place(int proc, fuzz_reader &in, size_t want, const void *bytes) {
  int how = in.u8() % 8;
  size_t n = want;
  switch (how) {
    case 0:  // whole and mapped (the common case, twice as likely)
    case 1:
      break;
    case 2:  // mapped but too small
      n = want ? in.u16() % want : 0;
      break;
    case 3: {  // the record runs over the end of its mapping
      size_t cut = 1 + in.u16() % (want ? want : 1);
      void *p = ualloc(proc, want);
      size_t keep = want > cut ? want - cut : 0;
      unsigned char *end = (unsigned char *)p + want;
      // Shift the record so that only `keep` bytes are mapped.
      memcpy(end - keep, bytes, keep);
      return (unsigned long)(end - keep);
    }
    case 4:  // unmapped memory of the program
      return (unsigned long)&unmapped_area[in.u16() % sizeof(unmapped_area)];
    case 5:  // null
      return 0;
    case 6:  // arbitrary
      return (unsigned long)in.u64();
    case 7:  // the top of the address space
      return ~0ul - in.u8();
  }
  // Whole, or (too small) only the record's first n bytes.
  void *p = ualloc(proc, n);
  memcpy(p, bytes, n);
  return (unsigned long)p;
}

// A descriptor for a call made in procs[proc].
int pick_fd(int proc, fuzz_reader &in, int prefer_kind) {
  uint8_t sel = in.u8();
  switch (sel % 6) {
    case 0:
    case 1:
    case 2: {
      // A held one of this process, preferring the kind asked for.
      int n = 0;
      for (const held_fd &h : fds)
        if (h.proc == proc && (prefer_kind < 0 || h.kind == prefer_kind)) n++;
      if (n) {
        int k = (sel / 6) % n;
        for (const held_fd &h : fds)
          if (h.proc == proc && (prefer_kind < 0 || h.kind == prefer_kind) && k-- == 0) return h.fd;
      }
      [[fallthrough]];
    }
    case 3: {
      // Any held one, of any process and any state (closed ones too).
      if (!fds.empty()) return fds[(sel / 6) % fds.size()].fd;
      return -1;
    }
    case 4:
      return (int)in.u32();
    default:
      return (int)(sel / 6) - 2;  // -2 .. 40
  }
}

// Sizes and counts as the input chooses: zero, small, negative, huge.
int pick_count(fuzz_reader &in) {
  uint8_t sel = in.u8();
  switch (sel % 6) {
    case 0:
      return 0;
    case 1:
      return sel / 6 % 20;
    case 2:
      return -(int)(sel / 6) - 1;
    case 3:
      return 0x7fffffff - sel / 6;
    case 4:
      return (int)0x80000000u + sel / 6;
    default:
      return (int)in.u32();
  }
}

int pick_buffer_size(fuzz_reader &in) {
  uint8_t sel = in.u8();
  switch (sel % 5) {
    case 0:
      return 65536;
    case 1:
      return 65536 * (1 + sel / 5 % 4);
    case 2:
      return sel / 5;  // tiny
    case 3:
      return 0x7fffffff - sel / 5;  // huge
    default:
      return pick_count(in);
  }
}

// A string field: a valid value, empty, unterminated or arbitrary bytes.
void fill_string(char *dst, size_t cap, fuzz_reader &in, const char *valid) {
  uint8_t sel = in.u8();
  switch (sel % 5) {
    case 0:
    case 1:
      snprintf(dst, cap, "%s", valid);
      break;
    case 2:
      dst[0] = 0;
      break;
    case 3:
      memset(dst, 'a' + sel / 5 % 26, cap);  // no terminator
      break;
    default: {
      size_t n = in.u16() % (cap + 1);
      in.bytes(dst, n);
      break;
    }
  }
}

const char *device_path(int which) {
  static const char *const paths[] = {"/dev/sda1", "/dev/sda2", "/dev/sda", "/dev/kov1", "/dev/nosuch"};
  return paths[which % 5];
}

void fill_ssr(struct snap_shot_request *r, fuzz_reader &in) {
  r->id = in.u8() % 8 == 0 ? (int)in.u32() : in.u8() % 5;
  int dev = in.u8();
  r->major = dev % 7 == 6 ? (int)in.u32() : (dev % 7 == 5 ? 121 : 8);
  r->minor = dev % 7 == 6 ? (int)in.u32() : (dev % 7 == 5 ? 1 : dev % 3);
  r->mode = in.u8() % 4 == 0 ? (int)in.u32() : (KOV_MODE_USER_SPACE_FILE | (in.u8() & KOV_MODE_TRACK_CHANGES));
  r->active_sessions = (int)in.u32();
  fill_string(r->device_name, sizeof(r->device_name), in, r->minor == 2 ? "sda2" : "sda1");
  fill_string(r->device_path, sizeof(r->device_path), in, device_path(r->minor == 2 ? 1 : 0));
  char bf[256];
  snprintf(bf, sizeof(bf), "%s/snap%d", st.dir.c_str(), in.u8() % 4);
  fill_string(r->backing_file, sizeof(r->backing_file), in, bf);
  fill_string(r->backing_dev, sizeof(r->backing_dev), in, device_path(in.u8()));
  r->bfree = in.u8() % 3 == 0 ? in.u64() : 0;
}

void fill_get_string(struct get_string *g, fuzz_reader &in) {
  g->id = in.u8() % 8 == 0 ? (int)in.u32() : in.u8() % 5;
  fill_string(g->string, sizeof(g->string), in, "");
}

unsigned int command(fuzz_reader &in) {
  static const unsigned int cmds[] = {
      KOV_IOC_START_OLD,         KOV_IOC_STOP,          KOV_IOC_GET_LIST,          KOV_IOC_GET_DEV,
      KOV_IOC_GET_DEV_PATH,      KOV_IOC_GET_BACKING_FILE, KOV_IOC_GET_SESSION_ERROR, KOV_IOC_GET_CHANGED,
      KOV_IOC_UNBLOCK_CHANGED,   KOV_IOC_LIST_LOCKS,    KOV_IOC_GET_VERSION,       KOV_IOC_GET_LIST2,
      KOV_IOC_GET_LIST_COUNT,    KOV_IOC_UNLOAD,        KOV_IOC_ERROR_CTS,         KOV_IOC_SET_COW_FILE,
      KOV_IOC_START,             KOV_IOC_RUN_IO_THREAD, KOV_IOC_THREAD_WAIT,       KOV_IOC_NO_THREAD_SHUTDOWN,
      KOV_IOC_GET_CHANGED_V2,
  };
  constexpr int n = sizeof(cmds) / sizeof(cmds[0]);
  uint8_t sel = in.u8();
  if (sel < 230) return cmds[sel % n];
  if (sel < 240) return cmds[sel % n] ^ (1u << (16 + sel % 14));  // right number, wrong size bits
  if (sel < 250) return 0x40002a00u | (sel % 64);                  // the driver's type, other numbers
  return in.u32();
}

// One control command, its record built from the input. The run-I/O-thread
// command goes to a worker: it returns only when its session ends.
void op_ioctl(fuzz_reader &in) {
  int proc = in.u8() % kFuzzProcs;
  int name = in.u8();
  unsigned int cmd = command(in);
  int fd = pick_fd(proc, in, FUZZ_FD_CTL);
  unsigned long arg = 0;

  switch (KOV_IOCTL_NR(cmd)) {
    case 21:
    case 22:
    case 25:
    case 38:
    case 40:
    case 41: {
      auto *r = (struct snap_shot_request *)calloc(1, sizeof(struct snap_shot_request));
      fill_ssr(r, in);
      arg = place(proc, in, sizeof(*r), r);
      free(r);
      break;
    }
    case 23: {
      std::vector<struct session_list> sl(KOV_FIXED_LIST_LEN);
      in.bytes(sl.data(), in.u16() % (sizeof(struct session_list) * KOV_FIXED_LIST_LEN + 1));
      arg = place(proc, in, sizeof(struct session_list) * sl.size(), sl.data());
      break;
    }
    case 26:
    case 27:
    case 28: {
      auto *g = (struct get_string *)calloc(1, sizeof(struct get_string));
      fill_get_string(g, in);
      arg = place(proc, in, sizeof(*g), g);
      free(g);
      break;
    }
    case 29:
    case 42: {
      struct change_recrod_request r = {};
      r.size = pick_count(in);
      r.tracking = in.u8() % 4 == 0 ? (int)in.u32() : in.u8() % 3;
      r.inqueue = (int)in.u32();
      size_t rec = KOV_IOCTL_NR(cmd) == 29 ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2);
      size_t cap = rec * (in.u8() % 64);
      std::vector<unsigned char> zero(cap ? cap : 1);
      r.cru = (struct change_record_usr *)place(proc, in, cap, zero.data());
      arg = place(proc, in, sizeof(r), &r);
      // A fetch waits for records until some come or the unblock command.
      on_worker(proc, name, [fd, cmd, arg] {
        long ret = u_ioctl(fd, cmd, arg);
        if (trace) fprintf(stderr, "ioctl nr %u (fetch) fd %d: %ld\n", KOV_IOCTL_NR(cmd), fd, ret);
      });
      return;
    }
    case 32: {
      struct version_info v = {};
      arg = place(proc, in, sizeof(v), &v);
      break;
    }
    case 33: {
      struct session_list_request r = {};
      r.size = pick_count(in);
      size_t cap = sizeof(struct session_list) * (in.u8() % 20);
      std::vector<unsigned char> zero(cap ? cap : 1);
      r.sl = (struct session_list *)place(proc, in, cap, zero.data());
      arg = place(proc, in, sizeof(r), &r);
      break;
    }
    case 34: {
      int v = (int)in.u32();
      arg = place(proc, in, sizeof(v), &v);
      break;
    }
    case 37: {
      auto *r = (struct set_cow_file *)calloc(1, sizeof(struct set_cow_file));
      r->id = in.u8() % 8 == 0 ? (int)in.u32() : in.u8() % 5;
      r->fd = pick_fd(proc, in, FUZZ_FD_FILE);
      char bf[256];
      snprintf(bf, sizeof(bf), "%s/cow%d", st.dir.c_str(), in.u8() % 4);
      fill_string(r->backing_file, sizeof(r->backing_file), in, bf);
      arg = place(proc, in, sizeof(*r), r);
      free(r);
      break;
    }
    case 39: {
      struct z9_thread_info ti = {};
      ti.id = in.u8() % 8 == 0 ? (int)in.u32() : in.u8() % 70;
      ti.session_id = in.u8() % 8 == 0 ? (int)in.u32() : in.u8() % 5;
      ti.file_fd = pick_fd(proc, in, FUZZ_FD_FILE);
      ti.buffer_size = pick_buffer_size(in);
      // The staging buffer: mapped at its size, or placed oddly.
      size_t cap = ti.buffer_size > 0 && ti.buffer_size <= (4 << 20) ? (size_t)ti.buffer_size : 65536;
      if (in.u8() % 4 == 0) {
        std::vector<unsigned char> zero(cap);
        ti.user_addr = place(proc, in, cap, zero.data());
      } else {
        ti.user_addr = (unsigned long)ualloc(proc, cap);
      }
      arg = place(proc, in, sizeof(ti), &ti);
      on_worker(proc, name, [fd, cmd, arg] {
        long ret = u_ioctl(fd, cmd, arg);
        if (trace) fprintf(stderr, "lent thread (fd %d) left the driver: %ld\n", fd, ret);
      });
      return;
    }
    default: {
      // Commands without a record, or arbitrary numbers: an int, or any
      // address.
      int v = (int)in.u32();
      arg = in.u8() % 2 ? place(proc, in, sizeof(v), &v) : in.u64();
      break;
    }
  }
  long ret = in_task(proc, name, [fd, cmd, arg] { return u_ioctl(fd, cmd, arg); });
  if (trace) fprintf(stderr, "ioctl nr %u (0x%08x) fd %d by %s: %ld\n", KOV_IOCTL_NR(cmd), cmd, fd,
                     kTaskNames[name % kTaskNameCount], ret);
}

void hold(int proc, int fd, int kind) {
  if (fd >= 0) fds.push_back({proc, fd, kind, true});
}

// Opens a replica, a disk, a backing file or another control descriptor.
void op_open(fuzz_reader &in) {
  int proc = in.u8() % kFuzzProcs;
  int name = in.u8();
  uint8_t what = in.u8();
  int flags = in.u8() % 2 ? O_RDWR : O_RDONLY;
  int fd = -1;
  switch (what % 4) {
    case 0: {
      char path[32];
      snprintf(path, sizeof(path), "/dev/kov%d", what / 4 % 5);
      fd = in_task(proc, name, [&] { return u_open(path, flags); });
      hold(proc, fd, FUZZ_FD_REPLICA);
      if (trace) fprintf(stderr, "open %s: %d\n", path, fd);
      break;
    }
    case 1:
      fd = in_task(proc, name, [&] { return u_open(device_path(what / 4), flags); });
      hold(proc, fd, FUZZ_FD_DISK);
      break;
    case 2: {
      std::string path = st.dir + "/io" + std::to_string(what / 4 % 8);
      fd = in_task(proc, name, [&] { return u_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); });
      hold(proc, fd, FUZZ_FD_FILE);
      break;
    }
    default:
      fd = in_task(proc, name, [&] { return u_open("/dev/kovdriver", O_RDWR); });
      hold(proc, fd, FUZZ_FD_CTL);
      break;
  }
}

// Closes a held descriptor: in its own process, from this thread or from
// another thread and task name.
void op_close(fuzz_reader &in) {
  if (fds.empty()) return;
  held_fd &h = fds[in.u8() % fds.size()];
  int name = in.u8();
  if (!h.open) return;
  h.open = false;
  int proc = h.proc, fd = h.fd;
  if (in.u8() % 2) {
    on_worker(proc, name, [fd] { u_close(fd); });
  } else {
    in_task(proc, name, [fd] { return u_close(fd); });
  }
}

// Reads or writes a held descriptor (replica or disk) on a worker.
void op_io(fuzz_reader &in) {
  if (fds.empty()) return;
  const held_fd &h = fds[in.u8() % fds.size()];
  int name = in.u8();
  bool write = in.u8() % 3 == 0;
  uint64_t off = in.u8() % 2 ? (uint64_t)(in.u16() % 512) * 65536 : in.u32();
  size_t len = in.u8() % 2 ? 4096 : (size_t)(in.u16() % 200000);
  int proc = h.proc, fd = h.fd;
  void *buf = ualloc(proc, len);
  on_worker(proc, name, [fd, buf, len, off, write] {
    if (write)
      u_pwrite(fd, buf, len, off);
    else
      u_pread(fd, buf, len, off);
  });
}

// Writes through a mounted file system and writes back, on a worker: the
// origin writes that make chunk copies.
void op_fs_write(fuzz_reader &in) {
  int which = in.u8() % 2;
  uint64_t size = which ? kSda2Bytes : kSda1Bytes;
  uint64_t off = (uint64_t)in.u16() * 4096 % size;
  size_t len = 512 * (1 + in.u8() % 256);
  if (off + len > size) len = size - off;
  bool sync = in.u8() % 2;
  uint8_t fill = in.u8();
  fs_standin *fs = st.fs[which];
  on_worker(0, 3, [fs, off, len, sync, fill] {
    std::vector<uint8_t> data(len, fill);
    fs_write(fs, off, data.data(), len);
    if (sync) fs_sync(fs);
  });
}

// Lets finished workers go and waits, bounded, for the unfinished ones that
// are not lent threads to get somewhere: a settling point inside a program.
void op_settle(fuzz_reader &in) {
  int ms = in.u8() % 20;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool all_done(void) {
  for (auto &w : workers)
    if (!w->done) return false;
  return true;
}

// Undoes everything the program did; aborts on a hang or a leak.
void reset(void) {
  // Every descriptor first: a stop is refused while another process holds a
  // replica open (also one opened by its path as a disk), and a lent thread
  // or a fetch keeps what it uses.
  for (held_fd &h : fds) {
    if (h.open) {
      h.open = false;
      in_task(h.proc, 0, [&] { return u_close(h.fd); });
    }
  }
  auto deadline = std::chrono::steady_clock::now() + kResetBound;
  int ctl = in_task(0, 0, [] { return u_open("/dev/kovdriver", O_RDWR); });
  if (ctl < 0) finding("the control device does not open");
  auto *r = (struct snap_shot_request *)in_task(0, 0, [] { return u_alloc(sizeof(struct snap_shot_request)); });
  for (;;) {
    // Stop every session, then unload (which also ends change tracking).
    u_task_enter(st.procs[0], "qel_ctl");
    for (int id = 1; id <= 254; id++) {
      down(&workLock);
      bool exists = get_cow_session_by_id(id) != nullptr;
      up(&workLock);
      if (!exists) continue;
      memset(r, 0, sizeof(*r));
      r->id = id;
      u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)r);
    }
    u_ioctl(ctl, KOV_IOC_UNLOAD, 0);
    u_ioctl(ctl, KOV_IOC_UNBLOCK_CHANGED, 0);
    u_task_leave();
    down(&workLock);
    bool empty = list_empty(&session_list_head);
    up(&workLock);
    if (empty && all_done()) break;
    if (std::chrono::steady_clock::now() > deadline) {
      if (!empty) finding("sessions remain after stop and unload");
      finding("a call of the program does not return after stop and unload");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto &w : workers) w->thread.join();
  workers.clear();
  in_task(0, 0, [&] {
    u_free(r);
    return u_close(ctl);
  });

  fds.clear();
  for (size_t i = 0; i < user_blocks.size(); i++) {
    void *p = user_blocks[i];
    in_task(user_block_proc[i], 0, [p] {
      u_free(p);
      return 0;
    });
  }
  user_blocks.clear();
  user_block_proc.clear();

  // The unload command leaves the driver refusing new sessions: every input
  // starts from a fresh load.
  int rm = u_rmmod("kov");
  if (rm != 0) {
    fprintf(stderr, "control_fuzz: rmmod: %d\n", rm);
    finding("the driver does not unload");
  }

  for (int i = 0; i < 2; i++)
    if (fs_is_frozen(st.fs[i])) finding("a file system stays frozen");
  if (host_bug_count()) finding("the host reported a BUG");
  if (atomic_read(&total_cow_pages) != 0) finding("copy pages remain allocated (total_cow_pages)");

  // The next input's log starts empty (and the log does not grow without end).
  klog_clear();

  long km = host_kmalloc_live(), vm = host_vmalloc_live(), pg = host_pages_live(), bi = host_bios_live();
  if (!st.have_baseline) {
    st.have_baseline = true;
    st.base_kmalloc = km, st.base_vmalloc = vm, st.base_pages = pg, st.base_bios = bi;
    return;
  }
  if (km != st.base_kmalloc || vm != st.base_vmalloc || pg != st.base_pages || bi != st.base_bios) {
    fprintf(stderr, "control_fuzz: kmalloc %ld (was %ld), vmalloc %ld (was %ld), pages %ld (was %ld), bios %ld (was %ld)\n",
            km, st.base_kmalloc, vm, st.base_vmalloc, pg, st.base_pages, bi, st.base_bios);
    finding("host objects leaked by the program");
  }
}

void setup(void) {
  // The driver's sleeps and waits (the stop's retries, the thread-wait's
  // limit, the watchdog) run a thousand times faster.
  host_set_time_scale(0.001);
  const char *tr = getenv("KOV_FUZZ_TRACE");
  trace = tr && strcmp(tr, "1") == 0;
  const char *echo = getenv("KOV_KLOG_ECHO");
  klog_echo(echo && strcmp(echo, "1") == 0);
  host_disk_params p;
  p.name = "sda";
  p.major = 8;
  p.first_minor = 0;
  p.size_bytes = 64ull << 20;
  p.partitions = {{2048, 32768}, {2048 + 32768, 65536}};
  st.disk = host_disk_create(p);
  if (!st.disk) finding("the disk cannot be made");
  st.fs[0] = fs_mount_dev(kSda1);
  st.fs[1] = fs_mount_dev(kSda2);
  if (!st.fs[0] || !st.fs[1]) finding("the file systems do not mount");
  char tmpl[] = "/tmp/kov_fuzz_XXXXXX";
  if (!mkdtemp(tmpl)) finding("no scratch directory");
  st.dir = tmpl;
  st.procs[0] = u_process_create("qel-agent");
  st.procs[1] = u_process_create("dd");
  st.procs[2] = u_process_create("qel-agent2");
  // The first reset sets the baseline of the memory counters.
  if (u_insmod("kov") != 0) finding("the driver does not load");
  reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (u_insmod("kov") != 0) finding("the driver does not load");
  fuzz_reader in(data, size);
  for (int n = 0; n < kFuzzMaxOps && !in.empty(); n++) {
    switch (in.u8() % FUZZ_OP_COUNT) {
      case FUZZ_OP_IOCTL:
        op_ioctl(in);
        break;
      case FUZZ_OP_OPEN:
        op_open(in);
        break;
      case FUZZ_OP_CLOSE:
        op_close(in);
        break;
      case FUZZ_OP_IO:
        op_io(in);
        break;
      case FUZZ_OP_FS_WRITE:
        op_fs_write(in);
        break;
      case FUZZ_OP_SETTLE:
        op_settle(in);
        break;
    }
  }
  reset();
  return 0;
}
