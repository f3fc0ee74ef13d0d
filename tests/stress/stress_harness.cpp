// The race harness (see stress_harness.h).
#include "stress/stress_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/kovdriver.h"
#include "host/blkdev_internal.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/fs_standin.h"
#include "host/mem.h"
#include "host/user.h"

namespace {

constexpr uint64_t kMagic = 0x31535254534f4b31ull;  // "1KOSTRS1"
constexpr uint64_t kRegionSects = 128;              // the range lock's grain: 64 KiB
constexpr uint64_t kChunkSects = 128;
constexpr uint64_t kReplicaGen = 1ull << 63;  // generations of replica writes
constexpr uint64_t kUnknown = ~0ull;          // a replica write whose outcome is not known
constexpr int kMaxBioSects = 2048;            // 1 MiB

using clock_type = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count();
}

uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------
// Blocks

void fill_block(uint8_t *b, uint64_t abs, uint64_t gen, uint32_t writer) {
  uint64_t w[64];
  w[0] = kMagic;
  w[1] = abs;
  w[2] = gen;
  w[3] = writer;
  uint64_t sum = 0;
  for (int i = 4; i < 63; i++) w[i] = mix64(abs * 0x100000001b3ull ^ gen * 31 ^ (uint64_t)i);
  for (int i = 0; i < 63; i++) sum = mix64(sum ^ w[i]);
  w[63] = sum;
  memcpy(b, w, 512);
}

struct block_hdr {
  bool valid = false;
  uint64_t abs = 0, gen = 0;
  uint32_t writer = 0;
  uint64_t w0 = 0, w1 = 0;
};

block_hdr decode_block(const uint8_t *b) {
  block_hdr h;
  memcpy(&h.w0, b, 8);
  memcpy(&h.w1, b + 8, 8);
  uint64_t w[4];
  memcpy(w, b, sizeof(w));
  h.abs = w[1];
  h.gen = w[2];
  h.writer = (uint32_t)w[3];
  if (w[0] != kMagic) return h;
  uint8_t want[512];
  fill_block(want, h.abs, h.gen, h.writer);
  h.valid = memcmp(want, b, 512) == 0;
  return h;
}

std::string describe(const block_hdr &h) {
  char t[160];
  if (h.valid)
    snprintf(t, sizeof(t), "sector %llu gen %s%llu writer %u", (unsigned long long)h.abs,
             (h.gen & kReplicaGen) ? "R" : "", (unsigned long long)(h.gen & ~kReplicaGen), h.writer);
  else
    snprintf(t, sizeof(t), "not a harness block (words %016llx %016llx)", (unsigned long long)h.w0,
             (unsigned long long)h.w1);
  return t;
}

// ---------------------------------------------------------------------------
// Per-thread operation rings, read by the watchdog and on failure.

struct op_ring {
  std::mutex mu;
  std::string name;
  std::string ops[16];  // guarded by mu
  unsigned n = 0;       // guarded by mu
  std::atomic<int64_t> busy_since{0};
  std::string busy_op;  // guarded by mu
};

std::mutex rings_mu;
std::vector<std::unique_ptr<op_ring>> rings;  // guarded by rings_mu
thread_local op_ring *my_ring = nullptr;

std::atomic<uint64_t> g_seed{0};
std::string g_scenario;  // set before any thread starts
std::string g_layout;

op_ring *ring_enter(const std::string &name) {
  auto r = std::make_unique<op_ring>();
  r->name = name;
  op_ring *p = r.get();
  std::lock_guard<std::mutex> g(rings_mu);
  rings.push_back(std::move(r));
  my_ring = p;
  return p;
}

void note(const char *fmt, ...) {
  if (!my_ring) return;
  char t[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t, sizeof(t), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(my_ring->mu);
  my_ring->ops[my_ring->n++ % 16] = t;
}

// Marks the calling thread as waiting in `what` until op_done; the watchdog
// aborts when a wait lasts past its limit.
void op_wait(const char *fmt, ...) {
  if (!my_ring) return;
  char t[200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t, sizeof(t), fmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> g(my_ring->mu);
    my_ring->busy_op = t;
    my_ring->ops[my_ring->n++ % 16] = t;
  }
  my_ring->busy_since = now_ms();
}
void op_done() {
  if (my_ring) my_ring->busy_since = 0;
}

void dump_rings(FILE *out) {
  std::lock_guard<std::mutex> g(rings_mu);
  for (auto &r : rings) {
    std::lock_guard<std::mutex> g2(r->mu);
    int64_t since = r->busy_since.load();
    fprintf(out, "  thread %s%s:\n", r->name.c_str(),
            since ? (" (waiting " + std::to_string(now_ms() - since) + " ms in: " + r->busy_op + ")").c_str()
                  : "");
    unsigned first = r->n > 16 ? r->n - 16 : 0;
    for (unsigned i = first; i < r->n; i++) fprintf(out, "    %s\n", r->ops[i % 16].c_str());
  }
}

void print_context(FILE *out) {
  fprintf(out, "stress: seed %llu scenario %s layout %s\n", (unsigned long long)g_seed.load(),
          g_scenario.c_str(), g_layout.c_str());
}

// ---------------------------------------------------------------------------
// Failures

std::mutex fail_mu;
stress_stats *g_stats = nullptr;

void fail(const char *fmt, ...) {
  char t[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t, sizeof(t), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(fail_mu);
  g_stats->failures++;
  if (g_stats->failures <= 5) {
    fprintf(stderr, "stress: FAILURE: %s\n", t);
    print_context(stderr);
    if (g_stats->failures == 1) {
      g_stats->first_failure = t;
      dump_rings(stderr);
    }
    fflush(stderr);
  }
}

// ---------------------------------------------------------------------------
// The watchdog: no wait of the harness lasts longer than `limit_ms`.

struct watchdog {
  std::atomic<bool> stop{false};
  int64_t limit_ms;
  std::thread th;
  explicit watchdog(int64_t limit) : limit_ms(limit) {
    th = std::thread([this] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> g(rings_mu);
        for (auto &r : rings) {
          int64_t since = r->busy_since.load();
          if (since && now_ms() - since > limit_ms) {
            fprintf(stderr, "stress: HANG: thread %s waited more than %lld ms\n", r->name.c_str(),
                    (long long)limit_ms);
            print_context(stderr);
            rings_mu.unlock();
            dump_rings(stderr);
            fprintf(stderr, "stress: replay with KOV_STRESS_SEED=%llu KOV_STRESS_SCENARIO=%s\n",
                    (unsigned long long)g_seed.load(), g_scenario.c_str());
            fflush(stderr);
            abort();
          }
        }
      }
    });
  }
  ~watchdog() {
    stop = true;
    th.join();
  }
};

// Waits until `pred` holds, at most `ms` (then the watchdog fires).
void bounded_wait(const std::function<bool()> &pred, const char *what) {
  op_wait("%s", what);
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  op_done();
}

// ---------------------------------------------------------------------------
// The model of the disk: the history of every sector.

struct hist_entry {
  uint64_t gen, begin, end;
};

struct disk_model {
  uint64_t sects = 0;
  std::vector<std::unique_ptr<std::mutex>> regions;
  std::vector<std::vector<hist_entry>> hist;  // per absolute sector; guarded by its region
  std::atomic<uint64_t> clock{1};
  std::atomic<uint64_t> next_gen{1};
  struct write_info {
    uint64_t abs, len, begin, end;
  };
  std::mutex log_mu;
  std::map<uint64_t, write_info> log;  // accepted writes by generation; guarded by log_mu
  std::mutex inflight_mu;
  std::multiset<uint64_t> inflight;  // begin tickets of writes under way; guarded by inflight_mu

  uint64_t begin_write() {
    std::lock_guard<std::mutex> g(inflight_mu);
    uint64_t t = clock++;
    inflight.insert(t);
    return t;
  }
  uint64_t end_write(uint64_t begin) {
    std::lock_guard<std::mutex> g(inflight_mu);
    inflight.erase(inflight.find(begin));
    return clock++;
  }
  // A ticket before every write that is under way now.
  uint64_t oldest_inflight() {
    std::lock_guard<std::mutex> g(inflight_mu);
    return inflight.empty() ? clock++ : *inflight.begin();
  }

  void init(uint64_t nsects) {
    sects = nsects;
    regions.clear();
    for (uint64_t i = 0; i < (nsects + kRegionSects - 1) / kRegionSects; i++)
      regions.push_back(std::make_unique<std::mutex>());
    hist.assign(nsects, {});
  }
  void lock(uint64_t abs, uint64_t n) {
    for (uint64_t r = abs / kRegionSects; r <= (abs + n - 1) / kRegionSects; r++) regions[r]->lock();
  }
  void unlock(uint64_t abs, uint64_t n) {
    for (uint64_t r = abs / kRegionSects; r <= (abs + n - 1) / kRegionSects; r++) regions[r]->unlock();
  }
  // The generations sector `abs` may hold in an image frozen by a start that
  // began at ticket t0 and returned at t1, oldest first.
  void candidates(uint64_t abs, uint64_t t0, uint64_t t1, std::vector<uint64_t> &out) {
    out.clear();
    std::lock_guard<std::mutex> g(*regions[abs / kRegionSects]);
    const auto &h = hist[abs];
    long k = -1;
    for (size_t j = 0; j < h.size(); j++)
      if (h[j].end < t0) k = (long)j;
    out.push_back(k < 0 ? 0 : h[k].gen);
    for (size_t j = (size_t)(k + 1); j < h.size() && h[j].begin < t1; j++) out.push_back(h[j].gen);
  }
  uint64_t latest(uint64_t abs) {
    std::lock_guard<std::mutex> g(*regions[abs / kRegionSects]);
    return hist[abs].empty() ? 0 : hist[abs].back().gen;
  }
  // Forgets all but the last write of every sector: only while no snapshot
  // is live, with every writer held out.
  std::shared_mutex prune_lock;  // writers hold it shared, prune alone
  void prune() {
    std::unique_lock<std::shared_mutex> g(prune_lock);
    uint64_t oldest = ~0ull;
    for (auto &h : hist) {
      if (h.size() > 1) h.erase(h.begin(), h.end() - 1);
      if (!h.empty()) oldest = std::min(oldest, h.back().gen);
    }
    std::lock_guard<std::mutex> g2(log_mu);
    log.erase(log.begin(), log.lower_bound(oldest));
  }
};

// ---------------------------------------------------------------------------
// Layout

struct device {
  int minor;       // 0: the whole disk
  uint64_t start;  // absolute first sector
  uint64_t sects;
  std::string path;
  fs_standin *fs = nullptr;
  // Change-record bookkeeping of this device (origin scenario).
  struct fetched {
    uint64_t ticket, start, nr;  // device-relative sectors
  };
  std::mutex rec_mu;
  std::vector<fetched> recs;  // guarded by rec_mu
  // The previous tracked snapshot, read whole.
  bool have_prev = false;
  uint64_t prev_t0 = 0, prev_w0 = 0;
  std::vector<uint64_t> prev_seen;
};

struct lent_thread {
  std::thread th;
  std::atomic<bool> done{false};
  std::atomic<long> result{-100};
  std::atomic<pid_t> tid{0};
  std::string path;
};

struct session {
  int id = 0;
  device *dev = nullptr;
  bool tracked = false;
  uint64_t t0 = 0, t1 = 0;
  uint64_t w0 = 0;                   // before every origin write under way when the start began
  std::atomic<bool> faulted{false};  // a fault was injected: reads may fail
  std::atomic<bool> stopping{false};
  std::string dir;
  std::vector<std::unique_ptr<std::shared_mutex>> rregions;  // replica range locks
  std::vector<uint64_t> overlay;                             // replica writes; guarded by rregions
  std::vector<uint64_t> seen;  // the generations the whole read saw (origin scenario)
  std::atomic<bool> whole_read_ok{false};
  std::mutex threads_mu;
  std::vector<std::shared_ptr<lent_thread>> threads;  // guarded by threads_mu
};

// ---------------------------------------------------------------------------
// The run

struct stress_run_ctx {
  stress_config cfg;
  stress_stats st;
  std::mutex st_mu;     // guards st counters updated by several threads
  std::mt19937_64 rng;  // controller only
  host_disk *disk = nullptr;
  uint64_t disk_sects = 0;
  std::vector<std::unique_ptr<device>> devs;  // devs[0] is the whole disk
  disk_model model;
  host_process *agent = nullptr, *other = nullptr;
  int ctl = -1;
  std::string dir;
  std::string tmpfs_dir;  // mounted tmpfs for the real ENOSPC, empty when not available
  std::atomic<bool> writers_stop{false};
  std::atomic<bool> fetch_stop{false};
  std::atomic<bool> unloaded{false};
  std::atomic<device *> burst_dev{nullptr};  // writers write this device in order while set
  std::atomic<uint64_t> burst_cursor{0};
  std::vector<std::thread> writers;
  std::thread fetcher;
  std::atomic<uint64_t> tracking_loss_ticket{0};  // last fetch that said tracking is not intact
  std::atomic<uint64_t> replica_gen{1};
  std::atomic<int> backing_serial{0};
  std::map<std::string, uint64_t> session_errors;  // guarded by st_mu
  std::vector<std::unique_ptr<session>> carried;   // origin sessions living on into the next cycle
  bool disk_writes = true;                         // writers and sessions on the whole disk too

  void count(uint64_t stress_stats::*field, uint64_t n = 1) {
    std::lock_guard<std::mutex> g(st_mu);
    st.*field += n;
  }
  void fault_count(int bit, bool injected) {
    std::lock_guard<std::mutex> g(st_mu);
    (injected ? st.faults_injected : st.faults_skipped)[bit]++;
  }
  device *dev_by_minor(int minor) {
    for (auto &d : devs)
      if (d->minor == minor) return d.get();
    return nullptr;
  }
};

// Builds the layout from the seed: 2 to 4 adjacent partitions, sizes whole
// chunks or not, the first one starting off the chunk grid or on it.
void make_layout(stress_run_ctx &c) {
  std::mt19937_64 &r = c.rng;
  const std::string &kind = c.cfg.layout;
  int nparts = kind == "single" ? 1 : 2 + (int)(r() % 3);
  uint64_t start = (kind != "random" || r() % 2) ? 2048 : 2048 + 1 + r() % 127;
  std::vector<disk_partition> parts;
  char buf[256];
  std::string layout;
  for (int i = 0; i < nparts; i++) {
    uint64_t chunks = 16 + r() % 112;  // 1 to 8 MiB
    uint64_t sects = chunks * kChunkSects;
    if (kind == "random" && r() % 2) sects += 1 + r() % (kChunkSects - 1);  // not whole chunks
    parts.push_back({start, sects});
    snprintf(buf, sizeof(buf), "%s%d:%llu+%llu", i ? " " : "", i + 1, (unsigned long long)start,
             (unsigned long long)sects);
    layout += buf;
    start += sects;
  }
  uint64_t tail = 256 + r() % 1024;
  c.disk_sects = (start + tail + 7) & ~7ull;
  snprintf(buf, sizeof(buf), " disk:%llu", (unsigned long long)c.disk_sects);
  layout += buf;
  g_layout = layout;

  host_disk_params p;
  p.name = "sda";
  p.major = 8;
  p.first_minor = 0;
  p.size_bytes = c.disk_sects * 512;
  p.partitions = parts;
  p.completion_workers = 4;
  c.disk = host_disk_create(p);
  if (!c.disk) return;
  c.model.init(c.disk_sects);
  // Every sector starts as generation 0.
  std::vector<uint8_t> blk(kChunkSects * 512);
  for (uint64_t s = 0; s < c.disk_sects; s += kChunkSects) {
    uint64_t n = std::min<uint64_t>(kChunkSects, c.disk_sects - s);
    for (uint64_t i = 0; i < n; i++) fill_block(&blk[i * 512], s + i, 0, 0);
    host_disk_write_raw(c.disk, s, blk.data(), n * 512);
  }
  auto whole = std::make_unique<device>();
  whole->minor = 0;
  whole->start = 0;
  whole->sects = c.disk_sects;
  whole->path = "/dev/sda";
  c.devs.push_back(std::move(whole));
  for (int i = 0; i < nparts; i++) {
    auto d = std::make_unique<device>();
    d->minor = i + 1;
    d->start = parts[i].start_sect;
    d->sects = parts[i].nr_sects;
    d->path = "/dev/sda" + std::to_string(i + 1);
    c.devs.push_back(std::move(d));
  }
  // A file system on every device, so that each can be snapshotted; write
  // through, so that no write-back reorders the harness's writes.
  fs_mount_options mo;
  mo.write_through = true;
  for (auto &d : c.devs) d->fs = fs_mount_dev(MKDEV(8, d->minor), mo);
  if (kind == "single") c.disk_writes = false;
}

// ---------------------------------------------------------------------------
// Origin writers: 512 B to 1 MiB through the disk and through each partition,
// many of the disk's crossing a partition boundary.

// One logged write of `len` sectors at device sector `off` of `d`, under the
// range lock; false when the origin refused it (reported).
bool origin_write(stress_run_ctx *c, int fd, device *d, uint64_t off, uint64_t len, uint8_t *buf, int id) {
  uint64_t abs = d->start + off;
  uint64_t gen = c->model.next_gen++;
  for (uint64_t i = 0; i < len; i++) fill_block(buf + i * 512, abs + i, gen, (uint32_t)id);
  std::shared_lock<std::shared_mutex> pg(c->model.prune_lock);
  c->model.lock(abs, len);
  uint64_t begin = c->model.begin_write();
  op_wait("write %s sector %llu +%llu gen %llu", d->path.c_str(), (unsigned long long)off,
          (unsigned long long)len, (unsigned long long)gen);
  ssize_t n = u_pwrite(fd, buf, len * 512, off * 512);
  int err = u_errno();
  op_done();
  uint64_t end = c->model.end_write(begin);
  if (n == (ssize_t)(len * 512)) {
    for (uint64_t i = 0; i < len; i++) c->model.hist[abs + i].push_back({gen, begin, end});
    std::lock_guard<std::mutex> g(c->model.log_mu);
    c->model.log[gen] = {abs, len, begin, end};
  }
  c->model.unlock(abs, len);
  if (n != (ssize_t)(len * 512)) {
    fail("origin write of %s sector %llu +%llu returned %zd (errno %d): writers of the origin must not fail",
         d->path.c_str(), (unsigned long long)off, (unsigned long long)len, n, err);
    return false;
  }
  c->count(&stress_stats::writes);
  c->count(&stress_stats::write_bytes, len * 512);
  return true;
}

void writer_main(stress_run_ctx *c, int id) {
  u_task_enter(c->other, "dd");
  ring_enter("writer" + std::to_string(id));
  std::mt19937_64 r(c->cfg.seed * 1000003 + (uint64_t)id);
  std::vector<int> fds;
  for (auto &d : c->devs) fds.push_back(u_open(d->path.c_str(), O_RDWR));
  auto *buf = (uint8_t *)u_alloc(kMaxBioSects * 512);
  for (;;) {
    if (c->writers_stop) break;
    if (device *b = c->burst_dev.load()) {
      // A burst: 1 MiB writes in order over the whole device, touching new
      // chunks as fast as the writers can.
      uint64_t off = c->burst_cursor.fetch_add(kMaxBioSects) % b->sects;
      uint64_t len = std::min<uint64_t>(kMaxBioSects, b->sects - off);
      size_t di = 0;
      while (c->devs[di].get() != b) di++;
      if (!origin_write(c, fds[di], b, off, len, buf, id)) break;
      continue;
    }
    size_t di = c->disk_writes ? r() % c->devs.size() : 1 + r() % (c->devs.size() - 1);
    device *d = c->devs[di].get();
    unsigned pick = (unsigned)(r() % 10);
    uint64_t len = pick < 5 ? 1 + r() % 16 : pick < 8 ? 1 + r() % 256 : 1 + r() % kMaxBioSects;
    len = std::min<uint64_t>(len, d->sects);
    uint64_t off = r() % (d->sects - len + 1);
    if (di == 0 && r() % 2 && len > 1) {
      // Across the start or end of a partition.
      device *p = c->devs[1 + r() % (c->devs.size() - 1)].get();
      uint64_t b = (r() % 2) ? p->start : p->start + p->sects;
      uint64_t back = 1 + r() % (len - 1);
      if (b >= back && b - back + len <= d->sects) off = b - back;
    }
    // The sectors' contents are unknown after a refused write; this writer
    // stops there.
    if (!origin_write(c, fds[di], d, off, len, buf, id)) break;
    if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 2000));
  }
  u_free(buf);
  for (int fd : fds)
    if (fd >= 0) u_close(fd);
  u_task_leave();
}

// ---------------------------------------------------------------------------
// Change-record fetches (nr 30 then nr 42), into the devices' lists.

// One fetch at a time: the unblock before each keeps it from waiting for a
// full batch, and a second fetch could take that unblock away.
std::mutex fetch_mu;

void fetch_once(stress_run_ctx *c, change_recrod_request_v2 *req, change_record_usr_v2 *arr, int size) {
  std::lock_guard<std::mutex> g(fetch_mu);
  for (int round = 0; round < 64; round++) {
    u_ioctl(c->ctl, KOV_IOC_UNBLOCK_CHANGED, 0);
    memset(arr, 0, sizeof(*arr) * (size_t)size);
    req->size = size;
    req->cru = arr;
    op_wait("fetch change records");
    long n = u_ioctl(c->ctl, KOV_IOC_GET_CHANGED_V2, (unsigned long)req);
    op_done();
    uint64_t ticket = c->model.clock++;
    if (n < 0) return;
    c->count(&stress_stats::fetches);
    c->count(&stress_stats::records, (uint64_t)n);
    if (!req->tracking) c->tracking_loss_ticket = ticket;
    for (long i = 0; i < n; i++) {
      // Writes to a replica are recorded under the replica's numbers.
      if (arr[i].major == 121) continue;
      device *d = arr[i].major == 8 ? c->dev_by_minor((int)arr[i].minor) : nullptr;
      if (!d) {
        fail("change record of an unknown device (%llu,%llu) %llu+%llu", (unsigned long long)arr[i].major,
             (unsigned long long)arr[i].minor, (unsigned long long)arr[i].start_sector,
             (unsigned long long)arr[i].num_sectors);
        continue;
      }
      std::lock_guard<std::mutex> g(d->rec_mu);
      d->recs.push_back({ticket, arr[i].start_sector, arr[i].num_sectors});
    }
    note("fetched %ld records, tracking %d, inqueue %d", n, req->tracking, req->inqueue);
    if (n < size) return;
  }
}

void fetcher_main(stress_run_ctx *c) {
  u_task_enter(c->agent, "qel_ct");
  ring_enter("fetcher");
  auto *req = (change_recrod_request_v2 *)u_alloc(sizeof(change_recrod_request_v2));
  const int size = 512;
  auto *arr = (change_record_usr_v2 *)u_alloc(sizeof(change_record_usr_v2) * size);
  while (!c->fetch_stop) {
    fetch_once(c, req, arr, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  u_free(arr);
  u_free(req);
  u_task_leave();
}

// ---------------------------------------------------------------------------
// Control commands, from the controller's task of the agent process.

struct ctl_ctx {
  stress_run_ctx *c;
  snap_shot_request *ssr;
};

long cmd_with_id(ctl_ctx &x, unsigned int cmd, int id, const char *what) {
  memset(x.ssr, 0, sizeof(*x.ssr));
  x.ssr->id = id;
  op_wait("%s kov%d", what, id);
  long ret = u_ioctl(x.c->ctl, cmd, (unsigned long)x.ssr);
  op_done();
  note("%s kov%d -> %ld", what, id, ret);
  return ret;
}

// Starts a session on `d`; none when the driver refused (reported).
std::unique_ptr<session> start_session(ctl_ctx &x, device *d, bool tracked, unsigned long long bfree,
                                       const std::string &folder) {
  stress_run_ctx *c = x.c;
  auto s = std::make_unique<session>();
  s->dev = d;
  s->tracked = tracked;
  s->dir = folder;
  memset(x.ssr, 0, sizeof(*x.ssr));
  x.ssr->major = 8;
  x.ssr->minor = d->minor;
  x.ssr->mode = KOV_MODE_USER_SPACE_FILE | (tracked ? KOV_MODE_TRACK_CHANGES : 0);
  x.ssr->bfree = bfree;
  snprintf(x.ssr->device_name, sizeof(x.ssr->device_name), "%s", d->path.c_str() + 5);
  snprintf(x.ssr->device_path, sizeof(x.ssr->device_path), "%s", d->path.c_str());
  snprintf(x.ssr->backing_file, sizeof(x.ssr->backing_file), "%s/snap.%d", folder.c_str(),
           c->backing_serial++);
  s->w0 = c->model.oldest_inflight();
  s->t0 = c->model.clock++;
  op_wait("start on %s tracked %d", d->path.c_str(), tracked);
  long ret = u_ioctl(c->ctl, KOV_IOC_START, (unsigned long)x.ssr);
  op_done();
  s->t1 = c->model.clock++;
  note("start %s -> %ld id %d", d->path.c_str(), ret, x.ssr->id);
  if (ret != 0) {
    fail("start on %s (tracked %d) returned %ld", d->path.c_str(), tracked, ret);
    return nullptr;
  }
  s->id = x.ssr->id;
  for (uint64_t i = 0; i < (d->sects + kRegionSects - 1) / kRegionSects; i++)
    s->rregions.push_back(std::make_unique<std::shared_mutex>());
  s->overlay.assign(d->sects, 0);
  c->count(&stress_stats::sessions);
  return s;
}

// Lends one thread to the session: the run command on a task of the agent
// process, with a backing file and staging buffer of its own.
std::shared_ptr<lent_thread> lend(stress_run_ctx *c, session *s, int index, size_t staging) {
  auto t = std::make_shared<lent_thread>();
  t->path = s->dir + "/io." + std::to_string(s->id) + "." + std::to_string(c->backing_serial++) + ".t" +
            std::to_string(index);
  host_process *proc = c->agent;
  int ctl = c->ctl;
  int sid = s->id;
  t->th = std::thread([t, proc, ctl, sid, index, staging] {
    u_task_enter(proc, "qel_io");
    ring_enter("lent kov" + std::to_string(sid) + "/" + std::to_string(index));
    t->tid = u_gettid();
    int fd = u_open(t->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void *buf = u_alloc(staging);
    auto *ti = (z9_thread_info *)u_alloc(sizeof(z9_thread_info));
    ti->id = index;
    ti->session_id = sid;
    ti->file_fd = fd;
    ti->buffer_size = (int)staging;
    ti->user_addr = (unsigned long)buf;
    note("run I/O thread kov%d fd %d staging %zu", sid, fd, staging);
    t->result = u_ioctl(ctl, KOV_IOC_RUN_IO_THREAD, (unsigned long)ti);
    note("run I/O thread returned %ld", t->result.load());
    if (fd >= 0) u_close(fd);
    u_free(ti);
    u_free(buf);
    t->done = true;
    u_task_leave();
  });
  std::lock_guard<std::mutex> g(s->threads_mu);
  s->threads.push_back(t);
  c->count(&stress_stats::threads_lent);
  return t;
}

size_t pick_staging(std::mt19937_64 &r) {
  static const size_t sizes[] = {64u << 10, 128u << 10, 256u << 10, 1u << 20};
  return sizes[r() % 4];
}

// Waits for every lent thread of `s` and checks what the run command returned.
void join_threads(stress_run_ctx *c, session *s) {
  std::vector<std::shared_ptr<lent_thread>> ts;
  {
    std::lock_guard<std::mutex> g(s->threads_mu);
    ts = s->threads;
  }
  for (auto &t : ts) {
    char what[64];
    snprintf(what, sizeof(what), "lent thread of kov%d to return", s->id);
    bounded_wait([&] { return t->done.load(); }, what);
    t->th.join();
    if (t->result != 0) fail("run I/O thread of kov%d returned %ld, not 0", s->id, t->result.load());
    std::error_code ec;
    std::filesystem::remove(t->path, ec);
  }
  (void)c;
}

// ---------------------------------------------------------------------------
// Replica checks

struct checker {
  stress_run_ctx *c;
  session *s;
  std::vector<uint64_t> cand;

  // Checks `n` sectors read at device sector `off`; `gens` (when given)
  // receives the generation of each block. Returns false on a mismatch.
  bool check(const uint8_t *buf, uint64_t off, uint64_t n, const char *op, uint64_t *gens) {
    device *d = s->dev;
    for (uint64_t i = 0; i < n; i++) {
      uint64_t ds = off + i, abs = d->start + ds;
      const uint8_t *b = buf + i * 512;
      block_hdr h = decode_block(b);
      uint64_t ov = s->overlay[ds];  // the caller holds the replica range lock
      c->model.candidates(abs, s->t0, s->t1, cand);
      bool ok = false;
      if (h.valid && h.abs == abs) {
        if (ov == kUnknown)
          ok = (h.gen & kReplicaGen) || std::find(cand.begin(), cand.end(), h.gen) != cand.end();
        else if (ov)
          ok = h.gen == ov;
        else
          ok = std::find(cand.begin(), cand.end(), h.gen) != cand.end();
      }
      if (!ok) {
        std::string exp;
        if (ov && ov != kUnknown) {
          exp = "replica write R" + std::to_string(ov & ~kReplicaGen);
        } else {
          for (size_t k = 0; k < cand.size() && k < 8; k++) exp += (k ? "," : "") + std::to_string(cand[k]);
          if (cand.size() > 8) exp += ",...";
          exp = "gen one of {" + exp + "}" + (ov == kUnknown ? " or a replica write" : "");
        }
        uint64_t latest = c->model.latest(abs);
        fail(
            "%s: kov%d (%s%s) device sector %llu (abs %llu, byte offset %llu): expected sector %llu %s, got "
            "%s "
            "(latest origin gen %llu; start tickets %llu..%llu)",
            op, s->id, d->path.c_str(), s->tracked ? " tracked" : "", (unsigned long long)ds,
            (unsigned long long)abs, (unsigned long long)ds * 512, (unsigned long long)abs, exp.c_str(),
            describe(h).c_str(), (unsigned long long)latest, (unsigned long long)s->t0,
            (unsigned long long)s->t1);
        return false;
      }
      if (gens) gens[i] = h.gen;
    }
    c->count(&stress_stats::reads_checked);
    c->count(&stress_stats::bytes_compared, n * 512);
    return true;
  }
};

void lock_replica(session *s, uint64_t off, uint64_t n, bool exclusive) {
  for (uint64_t r = off / kRegionSects; r <= (off + n - 1) / kRegionSects; r++)
    exclusive ? s->rregions[r]->lock() : s->rregions[r]->lock_shared();
}
void unlock_replica(session *s, uint64_t off, uint64_t n, bool exclusive) {
  for (uint64_t r = off / kRegionSects; r <= (off + n - 1) / kRegionSects; r++)
    exclusive ? s->rregions[r]->unlock() : s->rregions[r]->unlock_shared();
}

// A read that failed: fine once the session was faulted or is stopping.
void read_failed(stress_run_ctx *c, session *s, const char *op, uint64_t off, uint64_t n, ssize_t ret,
                 int err) {
  c->count(&stress_stats::read_errors);
  if (!s->faulted && !s->stopping)
    fail("%s: kov%d (%s) sector %llu +%llu returned %zd (errno %d) on a healthy session", op, s->id,
         s->dev->path.c_str(), (unsigned long long)off, (unsigned long long)n, ret, err);
}

// Reads the whole replica in order, in reads of 1 to 2048 sectors, and
// checks every block; keeps the generations for the incremental check.
void whole_read(stress_run_ctx *c, session *s, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::string path = "/dev/kov" + std::to_string(s->id);
  int fd = u_open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    read_failed(c, s, "open for the whole read", 0, 0, fd, u_errno());
    return;
  }
  auto *buf = (uint8_t *)u_alloc(kMaxBioSects * 512);
  checker ck{c, s, {}};
  std::vector<uint64_t> seen(s->dev->sects);
  bool ok = true;
  uint64_t off = 0;
  while (off < s->dev->sects) {
    uint64_t n = std::min<uint64_t>(1 + r() % kMaxBioSects, s->dev->sects - off);
    if (r() % 2) n = std::min<uint64_t>(n, 8);  // small sequential reads take the read-ahead path
    lock_replica(s, off, n, false);
    op_wait("whole read kov%d sector %llu +%llu", s->id, (unsigned long long)off, (unsigned long long)n);
    ssize_t got = u_pread(fd, buf, n * 512, off * 512);
    int err = u_errno();
    op_done();
    bool good = got == (ssize_t)(n * 512);
    if (good)
      good = ck.check(buf, off, n, "whole read", &seen[off]);
    else
      read_failed(c, s, "whole read", off, n, got, err);
    unlock_replica(s, off, n, false);
    if (!good) {
      ok = false;
      break;
    }
    off += n;
  }
  // A read past the end returns nothing.
  if (ok) {
    ssize_t got = u_pread(fd, buf, 512, s->dev->sects * 512);
    if (got != 0)
      fail("read at the end of kov%d (%llu sectors) returned %zd", s->id, (unsigned long long)s->dev->sects,
           got);
  }
  u_free(buf);
  u_close(fd);
  if (ok) {
    s->seen = std::move(seen);
    s->whole_read_ok = true;
  }
}

// Random reads (odd offsets and lengths, across chunk and device ends) and,
// with `writes`, replica writes read back.
void random_io(stress_run_ctx *c, session *s, uint64_t seed, const std::atomic<bool> &stop, bool writes) {
  std::mt19937_64 r(seed);
  std::string path = "/dev/kov" + std::to_string(s->id);
  int fd = u_open(path.c_str(), (r() % 2 ? O_DIRECT : 0) | O_RDWR);
  if (fd < 0) {
    read_failed(c, s, "open", 0, 0, fd, u_errno());
    return;
  }
  auto *buf = (uint8_t *)u_alloc(kMaxBioSects * 512);
  checker ck{c, s, {}};
  device *d = s->dev;
  while (!stop) {
    uint64_t n = 1 + 2 * (r() % 128);  // odd
    n = std::min<uint64_t>(n, d->sects);
    uint64_t off;
    unsigned pick = (unsigned)(r() % 4);
    if (pick == 0) {
      // Across a chunk end.
      uint64_t ch = (r() % ((d->sects + kChunkSects - 1) / kChunkSects)) * kChunkSects;
      off = ch > n / 2 ? ch - n / 2 : 0;
    } else if (pick == 1) {
      // Across (or up to) the device's end: the read is cut there.
      off = d->sects > n / 2 ? d->sects - n / 2 : 0;
    } else {
      off = r() % d->sects;
    }
    if (off >= d->sects) off = d->sects - 1;
    uint64_t want = std::min<uint64_t>(n, d->sects - off);
    bool w = writes && r() % 3 == 0;
    lock_replica(s, off, want, w);
    if (w) {
      uint64_t gen = kReplicaGen | c->replica_gen++;
      for (uint64_t i = 0; i < want; i++) fill_block(buf + i * 512, d->start + off + i, gen, 1000);
      op_wait("replica write kov%d sector %llu +%llu", s->id, (unsigned long long)off,
              (unsigned long long)want);
      ssize_t got = u_pwrite(fd, buf, want * 512, off * 512);
      int err = u_errno();
      op_done();
      bool ok = got == (ssize_t)(want * 512);
      for (uint64_t i = 0; i < want; i++) s->overlay[off + i] = ok ? gen : kUnknown;
      c->count(&stress_stats::replica_writes);
      if (!ok && !s->faulted && !s->stopping)
        fail("replica write kov%d sector %llu +%llu returned %zd (errno %d) on a healthy session", s->id,
             (unsigned long long)off, (unsigned long long)want, got, err);
    }
    op_wait("%s kov%d sector %llu +%llu", w ? "read back" : "random read", s->id, (unsigned long long)off,
            (unsigned long long)n);
    ssize_t got = u_pread(fd, buf, n * 512, off * 512);
    int err = u_errno();
    op_done();
    if (got == (ssize_t)(want * 512))
      ck.check(buf, off, want, w ? "read back" : "random read", nullptr);
    else if (got < 0)
      read_failed(c, s, w ? "read back" : "random read", off, n, got, err);
    else
      fail("read kov%d sector %llu +%llu returned %zd bytes, not %llu", s->id, (unsigned long long)off,
           (unsigned long long)n, got, (unsigned long long)want * 512);
    unlock_replica(s, off, want, w);
  }
  u_free(buf);
  u_close(fd);
}

// The incremental check: every sector whose generation differs between the
// device's previous tracked snapshot and `s` lies in a change record fetched
// after the previous start began.
void check_incremental(stress_run_ctx *c, session *s) {
  device *d = s->dev;
  if (!s->tracked || !s->whole_read_ok) {
    if (s->tracked) d->have_prev = false;
    return;
  }
  if (d->have_prev) {
    if (c->tracking_loss_ticket.load() > d->prev_t0) {
      c->count(&stress_stats::incrementals_skipped);
    } else {
      std::vector<uint8_t> covered(d->sects, 0);
      {
        std::lock_guard<std::mutex> g(d->rec_mu);
        uint64_t past = 0;
        device::fetched first_past{};
        for (auto &f : d->recs) {
          // A write under way at the previous start may have been
          // recorded (and fetched) before it and still be missing from
          // that snapshot.
          if (f.ticket < d->prev_w0) continue;
          for (uint64_t i = f.start; i < f.start + f.nr && i < d->sects; i++) covered[i] = 1;
          if (f.start + f.nr > d->sects && !past++) first_past = f;
        }
        if (past)
          fail("%llu change records of %s go past its end (%llu sectors), the first %llu+%llu",
               (unsigned long long)past, d->path.c_str(), (unsigned long long)d->sects,
               (unsigned long long)first_past.start, (unsigned long long)first_past.nr);
      }
      uint64_t missing = 0, first = 0;
      for (uint64_t i = 0; i < d->sects; i++)
        if (d->prev_seen[i] != s->seen[i] && !covered[i]) {
          if (!missing) first = i;
          missing++;
        }
      if (missing) {
        std::string why;
        char t[200];
        {
          std::lock_guard<std::mutex> g(c->model.log_mu);
          auto it = c->model.log.find(s->seen[first]);
          if (it != c->model.log.end()) {
            snprintf(t, sizeof(t), "; write gen %llu was abs %llu +%llu tickets %llu..%llu",
                     (unsigned long long)it->first, (unsigned long long)it->second.abs,
                     (unsigned long long)it->second.len, (unsigned long long)it->second.begin,
                     (unsigned long long)it->second.end);
            why += t;
          }
        }
        {
          std::lock_guard<std::mutex> g(d->rec_mu);
          int shown = 0;
          for (auto &f : d->recs)
            if (f.start <= first + 2048 && f.start + f.nr + 2048 >= first && shown++ < 6) {
              snprintf(t, sizeof(t), "; record %llu+%llu fetched at %llu", (unsigned long long)f.start,
                       (unsigned long long)f.nr, (unsigned long long)f.ticket);
              why += t;
            }
        }
        fail(
            "incremental of %s between snapshots (tickets %llu and %llu): %llu changed sectors not in any "
            "change "
            "record, first %llu (gen %llu then %llu)",
            d->path.c_str(), (unsigned long long)d->prev_t0, (unsigned long long)s->t0,
            (unsigned long long)missing, (unsigned long long)first, (unsigned long long)d->prev_seen[first],
            (unsigned long long)s->seen[first]);
        fail("  details:%s", why.c_str());
      }
      c->count(&stress_stats::incrementals_checked);
    }
  }
  d->have_prev = true;
  d->prev_t0 = s->t0;
  d->prev_w0 = s->w0;
  d->prev_seen = s->seen;
  // Records older than this snapshot's start are no longer needed.
  std::lock_guard<std::mutex> g(d->rec_mu);
  d->recs.erase(std::remove_if(d->recs.begin(), d->recs.end(),
                               [&](const device::fetched &f) { return f.ticket < s->w0; }),
                d->recs.end());
}

// ---------------------------------------------------------------------------
// Scenarios

std::string make_dir(const char *tmpl_base) {
  std::string t = std::string("/tmp/") + tmpl_base + "_XXXXXX";
  std::vector<char> v(t.begin(), t.end());
  v.push_back(0);
  return mkdtemp(v.data()) ? std::string(v.data()) : std::string();
}

// The session's error text (nr 28), counted by text when it has failed.
void note_session_error(ctl_ctx &x, session *s) {
  auto *gs = (get_string *)u_alloc(sizeof(get_string));
  gs->id = s->id;
  long ret = u_ioctl(x.c->ctl, KOV_IOC_GET_SESSION_ERROR, (unsigned long)gs);
  std::string text = ret == 0 ? std::string(gs->string, strnlen(gs->string, sizeof(gs->string))) : "";
  u_free(gs);
  if (text.empty() || text == "NO ERROR") return;
  note("kov%d error: %s", s->id, text.c_str());
  if (!s->faulted) fail("kov%d failed (\"%s\") without a fault injected", s->id, text.c_str());
  std::lock_guard<std::mutex> g(x.c->st_mu);
  x.c->session_errors[text]++;
}

// Stops the session and waits for its threads.
void stop_session(ctl_ctx &x, session *s) {
  note_session_error(x, s);
  s->stopping = true;
  long ret = cmd_with_id(x, KOV_IOC_STOP, s->id, "stop");
  if (ret != 0) fail("stop of kov%d returned %ld", s->id, ret);
  join_threads(x.c, s);
}

// One cycle of the origin scenario. Sessions kept from the previous cycle
// are stopped, in random order, by a second agent task while this one
// starts the new sessions and lends their threads; some new sessions live on
// into the next cycle.
void origin_cycle(ctl_ctx &x, int cycle, bool last) {
  stress_run_ctx *c = x.c;
  std::mt19937_64 &r = c->rng;
  std::vector<std::unique_ptr<session>> old;
  old.swap(c->carried);
  // Devices of this cycle, in random order, the whole disk among them; a
  // device whose session lives on is left out.
  std::vector<device *> ds;
  for (auto &d : c->devs) {
    bool busy = false;
    for (auto &o : old) busy |= o->dev == d.get();
    if (!busy && d->fs && (d->minor || c->disk_writes) && r() % 3 != 0) ds.push_back(d.get());
  }
  std::shuffle(ds.begin(), ds.end(), r);
  std::shuffle(old.begin(), old.end(), r);
  note("cycle %d: %zu new sessions, %zu to stop", cycle, ds.size(), old.size());

  std::thread stopper;
  if (!old.empty() && !last) {
    stopper = std::thread([c, &old] {
      u_task_enter(c->agent, "qel_stop");
      ring_enter("stopper");
      ctl_ctx y{c, (snap_shot_request *)u_alloc(sizeof(snap_shot_request))};
      for (auto &s : old) stop_session(y, s.get());
      u_free(y.ssr);
      u_task_leave();
    });
  }
  std::vector<std::unique_ptr<session>> ss;
  for (device *d : ds) {
    bool tracked = r() % 3 != 0;
    if (c->cfg.track != "random") tracked = c->cfg.track == "all";
    auto s = start_session(x, d, tracked, 0, c->dir);
    if (!s) continue;
    int n = 1 + (int)(r() % 16);
    for (int i = 0; i < n; i++) {
      lend(c, s.get(), i, pick_staging(r));
      long w = cmd_with_id(x, KOV_IOC_THREAD_WAIT, s->id, "thread wait");
      if (w != 0) fail("thread wait of kov%d returned %ld", s->id, w);
    }
    ss.push_back(std::move(s));
  }
  // Readers: a whole read and a random reader per new session.
  std::atomic<bool> stop_random{false};
  std::vector<std::thread> readers;
  for (auto &s : ss) {
    session *sp = s.get();
    uint64_t seed = r();
    readers.emplace_back([c, sp, seed] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("whole reader kov" + std::to_string(sp->id));
      whole_read(c, sp, seed);
      u_task_leave();
    });
    readers.emplace_back([c, sp, seed, &stop_random] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("random reader kov" + std::to_string(sp->id));
      random_io(c, sp, seed + 1, stop_random, false);
      u_task_leave();
    });
  }
  // The whole readers are the even ones.
  for (size_t i = 0; i < readers.size(); i += 2) readers[i].join();
  stop_random = true;
  for (size_t i = 1; i < readers.size(); i += 2) readers[i].join();
  if (stopper.joinable()) stopper.join();

  if (last && (c->cfg.faults & SF_UNLOAD)) {
    // Unload with writers and fetches running and the sessions live.
    c->fault_count(8, true);
    for (auto &s : ss) s->stopping = true;
    for (auto &s : old) s->stopping = true;
    op_wait("unload command");
    long ret = u_ioctl(c->ctl, KOV_IOC_UNLOAD, 0);
    op_done();
    note("unload -> %ld", ret);
    if (ret != 0) fail("unload command returned %ld", ret);
    c->unloaded = true;
    for (auto &s : old) join_threads(c, s.get());
    for (auto &s : ss) join_threads(c, s.get());
    return;
  }
  if (last)
    for (auto &s : old) stop_session(x, s.get());
  std::shuffle(ss.begin(), ss.end(), r);
  std::vector<std::unique_ptr<session>> done;
  for (auto &s : ss) {
    if (!last && r() % 3 == 0) {
      c->carried.push_back(std::move(s));
      continue;
    }
    stop_session(x, s.get());
    done.push_back(std::move(s));
  }
  // Every record of writes before the stops is queued by now: take them.
  {
    auto *req = (change_recrod_request_v2 *)u_alloc(sizeof(change_recrod_request_v2));
    auto *arr = (change_record_usr_v2 *)u_alloc(sizeof(change_record_usr_v2) * 512);
    fetch_once(c, req, arr, 512);
    u_free(arr);
    u_free(req);
  }
  // In the order of the snapshots of each device: a device's kept session
  // was started before its newer ones.
  for (auto &s : old) check_incremental(c, s.get());
  for (auto &s : done) check_incremental(c, s.get());
  c->count(&stress_stats::cycles);
}

// One session of the replica scenario with a fault (or none) at a random
// moment while readers and replica writers run.
void replica_cycle(ctl_ctx &x, int cycle) {
  stress_run_ctx *c = x.c;
  std::mt19937_64 &r = c->rng;
  unsigned kinds = c->cfg.faults & ~SF_UNLOAD;
  std::vector<int> bits;
  for (int b = 0; b < 8; b++)
    if (kinds & (1u << b)) bits.push_back(b);
  int fault = (bits.empty() || r() % 5 == 0) ? -1 : bits[r() % bits.size()];
  if (fault == 3 && c->tmpfs_dir.empty()) {
    c->fault_count(3, false);
    fault = -1;
  }
  device *d = nullptr;
  for (int tries = 0; tries < 16 && !d; tries++) {
    device *p = c->devs[r() % c->devs.size()].get();
    if (p->fs && (p->minor || c->disk_writes)) d = p;
  }
  // The quota is looked at only while one thread has a backlog of more than
  // z9_max_chunk_buffer copies: the largest device, with room for a backlog
  // that size, and its one thread lent only once the backlog is there.
  const uint64_t quota_sects = (z9_max_chunk_buffer + 16) * (COW_CHUNK_SIZE / 512);
  if (fault == 4 && d) {
    for (auto &p : c->devs)
      if (p->fs && (p->minor || c->disk_writes) && p->sects > d->sects) d = p.get();
    if (d->sects < quota_sects) {
      c->fault_count(4, false);
      fault = -1;
    }
  }
  if (!d) return;
  // The quota's folder is one of its own, so that a session beside this one
  // keeps its space.
  std::string folder = fault == 3 ? c->tmpfs_dir : fault == 4 ? c->dir + "/q" : c->dir;
  unsigned long long bfree = 0;
  if (fault == 4) {
    bfree = 1000;
    u_statfs_override(folder.c_str(), 10);
  }
  note("replica cycle %d on %s fault %s", cycle, d->path.c_str(),
       fault < 0 ? "none" : stress_fault_name(fault));
  auto s = start_session(x, d, r() % 2, bfree, folder);
  if (!s) {
    if (fault == 4) u_statfs_override(folder.c_str(), -1);
    return;
  }
  // The backing space runs out whenever it does: reads may fail from the start.
  if (fault == 3 || fault == 4) s->faulted = true;
  bool no_threads = fault == 5 || fault == 6;
  int n = no_threads || fault == 4 ? 0 : 1 + (int)(r() % 8);
  for (int i = 0; i < n; i++) {
    lend(c, s.get(), i, pick_staging(r));
    long w = cmd_with_id(x, KOV_IOC_THREAD_WAIT, s->id, "thread wait");
    if (w != 0) fail("thread wait of kov%d returned %ld", s->id, w);
  }
  if (no_threads) s->faulted = true;  // without threads no preserved chunk can be read

  // Now and then a second session on another device runs beside it: the
  // fault of one session must not reach the data of the other.
  std::unique_ptr<session> by;
  if (r() % 2) {
    device *bd = nullptr;
    for (int tries = 0; tries < 16 && !bd; tries++) {
      device *p = c->devs[r() % c->devs.size()].get();
      if (p != d && p->fs && (p->minor || c->disk_writes)) bd = p;
    }
    if (bd) by = start_session(x, bd, r() % 2, 0, c->dir + "/b");
    if (by) {
      // The backing-file faults are the host's, for every file.
      if (fault == 1 || fault == 2) by->faulted = true;
      int bn = 1 + (int)(r() % 4);
      for (int i = 0; i < bn; i++) {
        lend(c, by.get(), i, pick_staging(r));
        long w = cmd_with_id(x, KOV_IOC_THREAD_WAIT, by->id, "thread wait");
        if (w != 0) fail("thread wait of kov%d returned %ld", by->id, w);
      }
    }
  }

  std::atomic<bool> stop_io{false};
  std::vector<std::thread> io;
  if (by) {
    session *bp = by.get();
    uint64_t seed = r();
    io.emplace_back([c, bp, seed, &stop_io] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("beside io kov" + std::to_string(bp->id));
      random_io(c, bp, seed, stop_io, true);
      u_task_leave();
    });
    io.emplace_back([c, bp, seed] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("beside whole reader kov" + std::to_string(bp->id));
      whole_read(c, bp, seed + 1);
      u_task_leave();
    });
  }
  session *sp = s.get();
  int nreaders = 1 + (int)(r() % 3);
  for (int i = 0; i < nreaders; i++) {
    uint64_t seed = r();
    bool writes = i == 0;
    io.emplace_back([c, sp, seed, writes, i, &stop_io] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("replica io " + std::to_string(i) + " kov" + std::to_string(sp->id));
      random_io(c, sp, seed, stop_io, writes);
      u_task_leave();
    });
  }
  {
    uint64_t seed = r();
    io.emplace_back([c, sp, seed] {
      u_task_enter(c->agent, "qel_rd");
      ring_enter("whole reader kov" + std::to_string(sp->id));
      whole_read(c, sp, seed);
      u_task_leave();
    });
  }
  int run_ms = 300 + (int)(r() % 1200);
  int fault_at = (int)(r() % (uint64_t)run_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(fault_at));
  bool stopped = false;
  std::thread racer;
  if (fault >= 0) c->fault_count(fault, true);
  switch (fault) {
    case 0:  // stop while the readers run, now and then racing one more run command
      if (r() % 2) lend(c, sp, n, pick_staging(r));
      stop_session(x, sp);
      stopped = true;
      break;
    case 1:
      s->faulted = true;
      fault_inject("file_write", 1 + r() % 4, false, 0);
      break;
    case 2:
      s->faulted = true;
      fault_inject("file_write", 1 + r() % 4, true, -28);
      break;
    case 5: {
      long ret = cmd_with_id(x, KOV_IOC_NO_THREAD_SHUTDOWN, s->id, "no-thread shutdown");
      note("no-thread shutdown -> %ld", ret);
      s->stopping = true;
      stopped = ret == 0;
      break;
    }
    case 6: {
      // A run command racing the no-thread shutdown.
      auto t = lend(c, sp, 0, pick_staging(r));
      (void)t;
      long ret = cmd_with_id(x, KOV_IOC_NO_THREAD_SHUTDOWN, s->id, "no-thread shutdown");
      note("no-thread shutdown (racing a run) -> %ld", ret);
      s->stopping = ret == 0;
      stopped = ret == 0;
      break;
    }
    case 7: {
      // Signals to the lent threads, and to one more thread while it enters.
      auto late = lend(c, sp, n, pick_staging(r));
      std::lock_guard<std::mutex> g(sp->threads_mu);
      for (auto &t : sp->threads)
        if (t->tid) u_kill(t->tid, (r() % 2) ? SIGINT : SIGTERM);
      (void)late;
      break;
    }
    default:
      break;
  }
  if (fault == 4) {
    // A backlog of copies for the quota check to see: the writers touch new
    // chunks in order while no thread takes them, then the thread comes.
    c->burst_cursor = 0;
    c->burst_dev = d;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c->burst_cursor.load() < quota_sects && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c->burst_dev = nullptr;
    lend(c, sp, 0, pick_staging(r));
    long w = cmd_with_id(x, KOV_IOC_THREAD_WAIT, s->id, "thread wait");
    if (w != 0) fail("thread wait of kov%d returned %ld", s->id, w);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms - fault_at));
  stop_io = true;
  for (auto &t : io) t.join();
  if (!stopped) {
    stop_session(x, sp);
  } else if (fault == 5 || fault == 6) {
    // The session is gone; the stop of an id without a session succeeds.
    long ret = cmd_with_id(x, KOV_IOC_STOP, s->id, "stop after no-thread shutdown");
    if (ret != 0) fail("stop of kov%d after its no-thread shutdown returned %ld", s->id, ret);
    join_threads(c, sp);
  }
  if (by) stop_session(x, by.get());
  fault_clear("file_write");
  if (fault == 4) u_statfs_override(folder.c_str(), -1);
  c->count(&stress_stats::cycles);
}

}  // namespace

// ---------------------------------------------------------------------------

static const char *const fault_names[] = {"stop",     "invalidate", "enospc", "real_enospc", "quota",
                                          "nothread", "run_race",   "signal", "unload"};

const char *stress_fault_name(int bit) { return bit >= 0 && bit < 9 ? fault_names[bit] : "?"; }

bool stress_parse_faults(const std::string &text, unsigned *out) {
  if (text == "all") return *out = SF_ALL, true;
  if (text == "none" || text.empty()) return *out = 0, true;
  unsigned v = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t e = text.find(',', pos);
    if (e == std::string::npos) e = text.size();
    std::string name = text.substr(pos, e - pos);
    int found = -1;
    for (int b = 0; b < 9; b++)
      if (name == fault_names[b]) found = b;
    if (found < 0) return false;
    v |= 1u << found;
    pos = e + 1;
  }
  *out = v;
  return true;
}

stress_config stress_config_from_env(const std::string &scenario, double default_seconds) {
  stress_config cfg;
  cfg.scenario = scenario;
  cfg.seconds = default_seconds;
  cfg.seed = (uint64_t)std::chrono::system_clock::now().time_since_epoch().count();
  if (const char *v = getenv("KOV_STRESS_SEED")) cfg.seed = strtoull(v, nullptr, 0);
  if (const char *v = getenv("KOV_STRESS_SECONDS")) cfg.seconds = atof(v);
  if (const char *v = getenv("KOV_STRESS_FAULTS")) {
    if (!stress_parse_faults(v, &cfg.faults)) {
      fprintf(stderr, "stress: unknown fault kind in KOV_STRESS_FAULTS=%s\n", v);
      cfg.faults = SF_ALL;
    }
  }
  if (const char *v = getenv("KOV_STRESS_LAYOUT")) cfg.layout = v;
  if (const char *v = getenv("KOV_STRESS_TRACK")) cfg.track = v;
  if (const char *v = getenv("KOV_STRESS_VERBOSE")) cfg.verbose = atoi(v) != 0;
  return cfg;
}

void stress_print_stats(const stress_config &cfg, const stress_stats &st) {
  printf("stress: seed %llu scenario %s: %llu cycles, %llu sessions, %llu threads lent\n",
         (unsigned long long)cfg.seed, cfg.scenario.c_str(), (unsigned long long)st.cycles,
         (unsigned long long)st.sessions, (unsigned long long)st.threads_lent);
  printf("stress:   origin writes %llu (%llu bytes), replica writes %llu\n", (unsigned long long)st.writes,
         (unsigned long long)st.write_bytes, (unsigned long long)st.replica_writes);
  printf("stress:   reads checked %llu, read errors %llu, bytes compared %llu\n",
         (unsigned long long)st.reads_checked, (unsigned long long)st.read_errors,
         (unsigned long long)st.bytes_compared);
  printf("stress:   fetches %llu, records %llu, incrementals checked %llu, skipped (tracking lost) %llu\n",
         (unsigned long long)st.fetches, (unsigned long long)st.records,
         (unsigned long long)st.incrementals_checked, (unsigned long long)st.incrementals_skipped);
  std::string f;
  for (int b = 0; b < 9; b++)
    if (st.faults_injected[b] || st.faults_skipped[b])
      f += std::string(" ") + fault_names[b] + "=" + std::to_string(st.faults_injected[b]) +
           (st.faults_skipped[b] ? "(skipped " + std::to_string(st.faults_skipped[b]) + ")" : "");
  printf("stress:   faults injected:%s\n", f.empty() ? " none" : f.c_str());
  printf("stress:   failed sessions:%s\n", st.session_errors.empty() ? " none" : st.session_errors.c_str());
  printf("stress:   failures %llu%s%s\n", (unsigned long long)st.failures, st.failures ? ", first: " : "",
         st.first_failure.c_str());
  fflush(stdout);
}

stress_stats stress_run(const stress_config &cfg) {
  stress_run_ctx c;
  c.cfg = cfg;
  c.rng.seed(cfg.seed);
  g_seed = cfg.seed;
  g_scenario = cfg.scenario;
  g_stats = &c.st;
  {
    std::lock_guard<std::mutex> g(rings_mu);
    rings.clear();
  }
  printf("stress: seed %llu scenario %s layout %s seconds %.0f faults 0x%x (replay: KOV_STRESS_SEED=%llu)\n",
         (unsigned long long)cfg.seed, cfg.scenario.c_str(), cfg.layout.c_str(), cfg.seconds, cfg.faults,
         (unsigned long long)cfg.seed);
  fflush(stdout);

  long kmalloc0 = host_kmalloc_live(), pages0 = host_pages_live(), bios0 = host_bios_live();
  // Generous: a stop may take 5 s per refused replica shutdown, and the
  // sanitizers slow everything down.
  watchdog wd(120000);
  ring_enter("controller");

  c.dir = make_dir("kov_stress");
  std::filesystem::create_directory(c.dir + "/b");
  std::filesystem::create_directory(c.dir + "/q");
  if (u_insmod("kov") != 0) {
    fail("could not load the driver");
    return c.st;
  }
  make_layout(c);
  printf("stress: layout %s\n", g_layout.c_str());
  if (!c.disk) {
    fail("could not make the disk");
    u_rmmod("kov");
    return c.st;
  }
  for (auto &d : c.devs)
    if (!d->fs) fail("could not mount the stand-in on %s", d->path.c_str());

  if (cfg.scenario == "replica" && (cfg.faults & SF_REAL_ENOSPC)) {
    std::string t = c.dir + "/small";
    std::filesystem::create_directory(t);
    if (mount("tmpfs", t.c_str(), "tmpfs", 0, "size=1m") == 0) {
      c.tmpfs_dir = t;
    } else {
      printf("stress: real ENOSPC skipped: cannot mount a tmpfs (%s)\n", strerror(errno));
    }
  }

  c.agent = u_process_create("qel-agent");
  c.other = u_process_create("dd");
  u_task_enter(c.agent, "qel_ctl");
  c.ctl = u_open("/dev/kovdriver", O_RDWR);
  ctl_ctx x{&c, (snap_shot_request *)u_alloc(sizeof(snap_shot_request))};

  int nwriters = 2 + (int)(c.rng() % 3);
  for (int i = 0; i < nwriters; i++) c.writers.emplace_back(writer_main, &c, i);
  c.fetcher = std::thread(fetcher_main, &c);

  auto end = clock_type::now() + std::chrono::milliseconds((int64_t)(cfg.seconds * 1000));
  int cycle = 0;
  for (;;) {
    bool last = clock_type::now() >= end;
    if (cfg.scenario == "origin")
      origin_cycle(x, cycle, last);
    else
      replica_cycle(x, cycle);
    cycle++;
    if (c.unloaded || last) break;
    // With no snapshot live the history before now is no longer needed.
    if (c.carried.empty()) {
      c.model.prune();
      // Records are kept from the start of a device's last tracked snapshot
      // on; before its first one none is needed.
      for (auto &d : c.devs) {
        std::lock_guard<std::mutex> g(d->rec_mu);
        uint64_t keep = d->have_prev ? d->prev_w0 : ~0ull;
        d->recs.erase(std::remove_if(d->recs.begin(), d->recs.end(),
                                     [&](const device::fetched &f) { return f.ticket < keep; }),
                      d->recs.end());
      }
    }
    if (cfg.scenario == "replica") {
      std::lock_guard<std::mutex> g(c.st_mu);
      if (c.st.failures > 20) break;
    }
  }

  // Writers run on through the unload; then stop them and the fetches.
  if (!c.unloaded) {
    op_wait("unload command");
    long ret = u_ioctl(c.ctl, KOV_IOC_UNLOAD, 0);
    op_done();
    if (ret != 0) fail("unload command returned %ld", ret);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.fetch_stop = true;
  u_ioctl(c.ctl, KOV_IOC_UNBLOCK_CHANGED, 0);
  c.fetcher.join();
  c.writers_stop = true;
  for (auto &t : c.writers) t.join();

  // Nothing of the driver is left on the disk: every sector holds what the
  // last accepted write put there.
  {
    std::vector<uint8_t> blk(kChunkSects * 512);
    uint64_t bad = 0;
    for (uint64_t s = 0; s < c.disk_sects; s += kChunkSects) {
      uint64_t n = std::min<uint64_t>(kChunkSects, c.disk_sects - s);
      host_disk_read_raw(c.disk, s, blk.data(), n * 512);
      for (uint64_t i = 0; i < n; i++) {
        block_hdr h = decode_block(&blk[i * 512]);
        uint64_t want = c.model.latest(s + i);
        if (!h.valid || h.abs != s + i || h.gen != want) {
          if (!bad++)
            fail("disk sector %llu after the run: expected gen %llu, got %s", (unsigned long long)(s + i),
                 (unsigned long long)want, describe(h).c_str());
        }
      }
      c.count(&stress_stats::bytes_compared, n * 512);
    }
  }

  if (atomic_read(&total_cow_pages) != 0)
    fail("total_cow_pages is %d after every session ended", atomic_read(&total_cow_pages));
  for (auto &e : c.session_errors) c.st.session_errors += " \"" + e.first + "\"=" + std::to_string(e.second);
  u_free(x.ssr);
  u_close(c.ctl);
  u_task_leave();
  u_process_destroy(c.agent);
  u_process_destroy(c.other);
  for (auto &d : c.devs)
    if (d->fs) fs_umount(d->fs);
  int rm = u_rmmod("kov");
  if (rm != 0) fail("rmmod returned %d", rm);
  host_disk_destroy(c.disk);
  if (!c.tmpfs_dir.empty()) umount(c.tmpfs_dir.c_str());
  std::error_code ec;
  std::filesystem::remove_all(c.dir, ec);

  long kmalloc1 = host_kmalloc_live(), pages1 = host_pages_live(), bios1 = host_bios_live();
  if (kmalloc1 != kmalloc0 || pages1 != pages0 || bios1 != bios0)
    fail("leak: kmalloc live %ld -> %ld, pages %ld -> %ld, bios %ld -> %ld", kmalloc0, kmalloc1, pages0,
         pages1, bios0, bios1);
  op_done();
  {
    std::lock_guard<std::mutex> g(rings_mu);
    my_ring = nullptr;
  }
  return c.st;
}
