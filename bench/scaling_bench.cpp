// How the cost of a snapshot grows, one curve per run, printed as CSV on
// stdout (a header line, then one line per point; each rate is the median
// of the runs of its point, with the lowest and highest figure):
//
//   scaling_bench writers      first-write and preserved-write rates against
//                              the number of writer threads (1 to 32)
//   scaling_bench threads      first-write rate, backlog left when the
//                              writes return, time until every copy is in
//                              the files and the largest backlog while the
//                              writes ran, against the lent threads (1 to 64)
//   scaling_bench buffer       the same against the staging-buffer size
//                              (64 KiB to 16 MiB, 4 threads)
//   scaling_bench sessions     origin write rate (first writes and writes to
//                              preserved chunks) against the sessions on one
//                              disk (1 to 16, one per partition)
//   scaling_bench memory       the driver's memory for one session against
//                              the device size (1 GiB to 2 TiB, sparse
//                              memory disks) and against preserved chunks
//   scaling_bench idle         processor time of an idle session (4 lent
//                              threads, the watchdog, the disk's workers)
//                              right after a burst of replica reads, as a
//                              share of one core over 3 s, 5 times
//
// Everything runs through the user side, as in the snapshot benchmark: the
// agent starts the session, lends threads with backing files in a
// temporary folder and stops it; writers write the origin in 64 KiB
// requests. bench/scaling.sh runs every curve and draws it.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/mem.h"
#include "host/user.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kChunk = 65536;
constexpr int kRuns = 3;

host_process *g_agent, *g_writer;
int g_ctl = -1;
std::string g_dir;

void as_agent() { u_task_enter(g_agent, "qel_bench"); }

struct lent {
  std::thread thread;
  long result = -100;
};

struct session {
  int id = -1;
  struct cow_session *cs = nullptr;
  std::vector<lent *> threads;
};

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Starts a session on partition `minor` of disk "sda" (major 8) with
// `threads` lent threads of `buffer` bytes each.
bool start_session(session *s, int minor, int threads, int buffer) {
  as_agent();
  auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
  ssr->major = 8;
  ssr->minor = minor;
  ssr->mode = KOV_MODE_USER_SPACE_FILE;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%d", minor);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%d", minor);
  std::string snap = g_dir + "/snap" + std::to_string(minor);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", snap.c_str());
  if (u_ioctl(g_ctl, KOV_IOC_START, (unsigned long)ssr) != 0) return false;
  s->id = ssr->id;
  auto *scf = (struct set_cow_file *)u_alloc(sizeof(struct set_cow_file));
  scf->id = s->id;
  scf->fd = u_open(snap.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  snprintf(scf->backing_file, sizeof(scf->backing_file), "%s", snap.c_str());
  if (u_ioctl(g_ctl, KOV_IOC_SET_COW_FILE, (unsigned long)scf) != 0) return false;
  for (int i = 0; i < threads; i++) {
    std::string path = g_dir + "/io_" + std::to_string(minor) + "_" + std::to_string(i);
    auto *ti = (struct z9_thread_info *)u_alloc(sizeof(struct z9_thread_info));
    ti->id = i;
    ti->session_id = s->id;
    ti->file_fd = u_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ti->buffer_size = buffer;
    ti->user_addr = (unsigned long)u_alloc((size_t)buffer);
    lent *t = new lent;
    t->thread = std::thread([t, ti] {
      u_task_enter(g_agent, "qel_io");
      t->result = u_ioctl(g_ctl, KOV_IOC_RUN_IO_THREAD, (unsigned long)ti);
      u_task_leave();
    });
    s->threads.push_back(t);
    memset(ssr, 0, sizeof(*ssr));
    ssr->id = s->id;
    if (u_ioctl(g_ctl, KOV_IOC_THREAD_WAIT, (unsigned long)ssr) != 0) return false;
  }
  down(&workLock);
  s->cs = get_cow_session_by_id(s->id);
  up(&workLock);
  return s->cs != nullptr;
}

bool stop_session(session *s) {
  as_agent();
  auto *ssr = (struct snap_shot_request *)u_alloc(sizeof(struct snap_shot_request));
  ssr->id = s->id;
  bool ok = u_ioctl(g_ctl, KOV_IOC_STOP, (unsigned long)ssr) == 0;
  for (lent *t : s->threads) {
    t->thread.join();
    ok = ok && t->result == 0;
    delete t;
  }
  *s = session{};
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(g_dir, ec)) std::filesystem::remove(e.path(), ec);
  return ok;
}

long backlog(const session &s) {
  if (!s.cs) return 0;
  long n = 0;
  int started = atomic_read(&s.cs->thread_info->io_threads_started);
  for (int t = 0; t < started; t++) n += atomic_read(&s.cs->thread_info->io_threads[t]->pending_io);
  return n;
}

bool wait_copies_written(const session &s) {
  double end = now_s() + 60;
  while (backlog(s) || atomic_read(&s.cs->fc_count)) {
    if (now_s() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `writers` threads of the writer process write [first, first + bytes) of
// `dev` in 64 KiB requests, each its own contiguous share. Returns MiB/s,
// or -1 when a write failed.
double write_region(const char *dev, uint64_t first, uint64_t bytes, int writers) {
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  uint64_t share = bytes / (uint64_t)writers / kChunk * kChunk;
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++)
    ts.emplace_back([&, w] {
      u_task_enter(g_writer, "dd");
      int fd = u_open(dev, O_RDWR);
      void *buf = u_alloc(kChunk);
      memset(buf, 0x6b, kChunk);
      ready++;
      while (!go.load()) std::this_thread::yield();
      for (uint64_t off = 0; fd >= 0 && off < share; off += kChunk)
        if (u_pwrite(fd, buf, kChunk, first + (uint64_t)w * share + off) != (ssize_t)kChunk) {
          failed = true;
          break;
        }
      if (fd < 0) failed = true;
      u_free(buf);
      u_close(fd);
      u_task_leave();
    });
  while (ready.load() < writers) std::this_thread::yield();
  double t0 = now_s();
  go = true;
  for (auto &t : ts) t.join();
  double dt = now_s() - t0;
  return failed ? -1 : (double)(share * (uint64_t)writers) / kMiB / dt;
}

struct stat3 {
  double med, lo, hi;
};
stat3 stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

host_disk *make_disk(uint64_t part_bytes, int parts) {
  host_disk_params p;
  p.name = "sda";
  p.major = 8;
  p.minors = 32;
  uint64_t start = 2048;
  for (int i = 0; i < parts; i++) {
    p.partitions.push_back({start, part_bytes / 512});
    start += part_bytes / 512;
  }
  p.size_bytes = (start + 2048) * 512;
  return host_disk_create(p);
}

// Fills [0, bytes) of every partition, so that timed writes touch memory the
// disk has already reserved.
void fill(host_disk *d, uint64_t part_bytes, int parts, uint64_t bytes) {
  std::vector<uint8_t> buf(kMiB, 0x11);
  for (int i = 0; i < parts; i++)
    for (uint64_t off = 0; off < bytes; off += kMiB)
      host_disk_write_raw(d, 2048 + (uint64_t)i * (part_bytes / 512) + off / 512, buf.data(), kMiB);
}

int curve_writers() {
  const uint64_t region = 64 * kMiB;
  host_disk *d = make_disk(128 * kMiB, 1);
  if (!d) return 1;
  fill(d, 128 * kMiB, 1, region);
  fs_standin *fs = fs_mount("/dev/sda1");
  printf("writers,first_write_mib_s,first_lo,first_hi,preserved_write_mib_s,preserved_lo,preserved_hi,"
         "no_session_mib_s\n");
  for (int w : {1, 2, 4, 8, 16, 32}) {
    std::vector<double> first, pres, plain;
    for (int r = 0; r < kRuns; r++) {
      plain.push_back(write_region("/dev/sda1", 0, region, w));
      session s;
      if (!start_session(&s, 1, 4, (int)kMiB)) return 1;
      first.push_back(write_region("/dev/sda1", 0, region, w));
      if (!wait_copies_written(s)) return 1;
      pres.push_back(write_region("/dev/sda1", 0, region, w));
      if (!stop_session(&s)) return 1;
    }
    stat3 a = stats(first), b = stats(pres), c = stats(plain);
    printf("%d,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", w, a.med, a.lo, a.hi, b.med, b.lo, b.hi, c.med);
    fflush(stdout);
  }
  as_agent();
  fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

// One first-write run: rate, backlog when the writes returned, seconds until
// every copy was in the files.
int curve_threads_or_buffer(bool by_threads) {
  const uint64_t region = 256 * kMiB;
  host_disk *d = make_disk(320 * kMiB, 1);
  if (!d) return 1;
  fill(d, 320 * kMiB, 1, region);
  fs_standin *fs = fs_mount("/dev/sda1");
  printf("%s,first_write_mib_s,lo,hi,backlog_at_end,drain_s,peak_backlog\n", by_threads ? "threads" : "buffer_kib");
  std::vector<int> points = by_threads ? std::vector<int>{1, 2, 4, 16, 64}
                                       : std::vector<int>{64, 256, 1024, 4096, 16384};
  for (int p : points) {
    int threads = by_threads ? p : 4;
    int buffer = by_threads ? (int)kMiB : p * 1024;
    std::vector<double> rate, left, drain, peak;
    for (int r = 0; r < kRuns; r++) {
      session s;
      if (!start_session(&s, 1, threads, buffer)) return 1;
      // The copies held in memory at their most, sampled every millisecond.
      std::atomic<bool> done{false};
      long most = 0;
      std::thread sampler([&] {
        while (!done) {
          most = std::max(most, backlog(s));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      double t0 = now_s();
      rate.push_back(write_region("/dev/sda1", 0, region, 1));
      left.push_back((double)backlog(s));
      done = true;
      sampler.join();
      peak.push_back((double)most);
      if (!wait_copies_written(s)) return 1;
      drain.push_back(now_s() - t0);
      if (!stop_session(&s)) return 1;
    }
    stat3 a = stats(rate), b = stats(left), c = stats(drain), d = stats(peak);
    printf("%d,%.1f,%.1f,%.1f,%.0f,%.2f,%.0f\n", p, a.med, a.lo, a.hi, b.med, c.med, d.med);
    fflush(stdout);
  }
  as_agent();
  fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

int curve_sessions() {
  const uint64_t part = 48 * kMiB, region = 32 * kMiB;
  host_disk *d = make_disk(part, 16);
  if (!d) return 1;
  fill(d, part, 1, region);
  std::vector<fs_standin *> fss;
  for (int i = 1; i <= 16; i++) fss.push_back(fs_mount(("/dev/sda" + std::to_string(i)).c_str()));
  printf("sessions,first_write_mib_s,first_lo,first_hi,preserved_write_mib_s,preserved_lo,preserved_hi,"
         "no_session_mib_s\n");
  for (int n : {1, 2, 4, 8, 16}) {
    std::vector<double> first, pres, plain;
    for (int r = 0; r < kRuns; r++) {
      plain.push_back(write_region("/dev/sda1", 0, region, 1));
      std::vector<session> ss((size_t)n);
      for (int i = 0; i < n; i++)
        if (!start_session(&ss[(size_t)i], i + 1, 1, (int)kMiB)) return 1;
      first.push_back(write_region("/dev/sda1", 0, region, 1));
      if (!wait_copies_written(ss[0])) return 1;
      pres.push_back(write_region("/dev/sda1", 0, region, 1));
      for (auto &s : ss)
        if (!stop_session(&s)) return 1;
    }
    stat3 a = stats(first), b = stats(pres), c = stats(plain);
    printf("%d,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", n, a.med, a.lo, a.hi, b.med, b.lo, b.hi, c.med);
    fflush(stdout);
  }
  as_agent();
  for (fs_standin *fs : fss) fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

// Bytes the program has taken from the allocator (heap and its own maps).
double allocated_kib() {
  struct mallinfo2 mi = mallinfo2();
  return (double)(mi.uordblks + mi.hblkhd) / 1024.0;
}

int curve_memory() {
  // The allocator's figure counts the host's recycled objects too, so it
  // moves in steps; the host's live-object counts are exact.
  printf("device_gib,preserved_chunks,session_kib,per_chunk_bytes,kmalloc_objects,vmalloc_objects,pages\n");
  // The first disk pays for the host's own first growth; its figures are
  // printed as a comment.
  const uint64_t sizes_gib[] = {1, 1, 16, 256, 2048};
  bool warm = false;
  for (uint64_t gib : sizes_gib) {
    host_disk *d = make_disk(gib << 30, 1);
    if (!d) {
      printf("# a %llu GiB disk cannot be made here\n", (unsigned long long)gib);
      continue;
    }
    fs_standin *fs = fs_mount("/dev/sda1");
    // The allocator's and the host's own growth would be counted too: warm
    // them with one session that preserves chunks first.
    session w;
    if (!start_session(&w, 1, 1, (int)kMiB) || write_region("/dev/sda1", 0, 64 * kMiB, 1) < 0 ||
        !wait_copies_written(w) || !stop_session(&w))
      return 1;
    for (uint64_t chunks : {0ull, 1024ull, 16384ull}) {
      if (gib == 1 && chunks * kChunk > (512ull << 20)) chunks = (512ull << 20) / kChunk;
      double before = allocated_kib();
      long km0 = host_kmalloc_live(), vm0 = host_vmalloc_live(), pg0 = host_pages_live();
      session s;
      if (!start_session(&s, 1, 1, (int)kMiB)) return 1;
      if (chunks && write_region("/dev/sda1", 0, chunks * kChunk, 1) < 0) return 1;
      if (!wait_copies_written(s)) return 1;
      double used = allocated_kib() - before;
      static double base_kib = 0;
      if (!chunks) base_kib = used;
      printf("%s%llu,%llu,%.0f,%.0f,%ld,%ld,%ld\n", warm ? "" : "# warm-up: ", (unsigned long long)gib, (unsigned long long)chunks, used,
             chunks ? (used - base_kib) * 1024.0 / (double)chunks : 0.0, host_kmalloc_live() - km0,
             host_vmalloc_live() - vm0, host_pages_live() - pg0);
      fflush(stdout);
      if (!stop_session(&s)) return 1;
    }
    as_agent();
    fs_umount(fs);
    host_disk_destroy(d);
    warm = true;
  }
  return 0;
}

double cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

int curve_idle() {
  host_disk *d = make_disk(128 * kMiB, 1);
  if (!d) return 1;
  fill(d, 128 * kMiB, 1, 64 * kMiB);
  fs_standin *fs = fs_mount("/dev/sda1");
  session s;
  if (!start_session(&s, 1, 4, (int)kMiB)) return 1;
  if (write_region("/dev/sda1", 0, 16 * kMiB, 1) < 0 || !wait_copies_written(s)) return 1;
  printf("run,core_percent\n");
  as_agent();
  std::string replica = "/dev/kov" + std::to_string(s.id);
  for (int r = 0; r < 5; r++) {
    // A burst of reads of preserved and untouched chunks: the lent threads
    // and the reader are handed work in quick succession.
    int fd = u_open(replica.c_str(), O_RDONLY);
    void *buf = u_alloc(4096);
    for (uint64_t off = 0; fd >= 0 && off < 32 * kMiB; off += 4096) u_pread(fd, buf, 4096, off);
    u_free(buf);
    u_close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double c0 = cpu_s(), t0 = now_s();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    printf("%d,%.3f\n", r, (cpu_s() - c0) / (now_s() - t0) * 100.0);
    fflush(stdout);
  }
  if (!stop_session(&s)) return 1;
  as_agent();
  fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: scaling_bench writers|threads|buffer|sessions|memory|idle\n");
    return 2;
  }
  std::string curve = argv[1];
  if (u_insmod("kov") != 0) {
    fprintf(stderr, "cannot load the driver\n");
    return 1;
  }
  char tmpl[] = "/tmp/kov_scaling_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_agent = u_process_create("qel-bench");
  g_writer = u_process_create("dd");
  as_agent();
  g_ctl = u_open("/dev/kovdriver", O_RDWR);
  if (g_ctl < 0) return 1;

  int rc;
  if (curve == "writers")
    rc = curve_writers();
  else if (curve == "threads")
    rc = curve_threads_or_buffer(true);
  else if (curve == "buffer")
    rc = curve_threads_or_buffer(false);
  else if (curve == "sessions")
    rc = curve_sessions();
  else if (curve == "memory")
    rc = curve_memory();
  else if (curve == "idle")
    rc = curve_idle();
  else {
    fprintf(stderr, "scaling_bench: no curve \"%s\"\n", curve.c_str());
    rc = 2;
  }
  if (rc == 1) fprintf(stderr, "scaling_bench %s: a step failed\n", curve.c_str());

  as_agent();
  u_close(g_ctl);
  u_task_leave();
  u_rmmod("kov");
  u_process_destroy(g_writer);
  u_process_destroy(g_agent);
  std::filesystem::remove_all(g_dir);
  return rc;
}
