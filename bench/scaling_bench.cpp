// How the cost of a snapshot grows, one curve per run, printed as CSV on
// stdout (a header line, then one line per point; each rate is the median
// of the runs of its point, with the lowest and highest figure):
//
// scaling_bench CURVE [POINT]: POINT runs one point of the curve alone.
//
//   scaling_bench writers      first-write and preserved-write rates against
//                              the number of writer threads (1 to 32)
//   scaling_bench threads      first-write rate and the lent threads'
//                              backlog (its peak, when the writes return,
//                              100 ms later) against the lent threads (1 to
//                              64), and the time the stop then takes
//   scaling_bench buffer       the same against the staging-buffer size
//                              (64 KiB to 16 MiB, 4 threads)
//   scaling_bench sessions     origin write rate (first writes and writes to
//                              preserved chunks) against the sessions on one
//                              disk (1 to 16): all on the written partition,
//                              and one per partition
//   scaling_bench memory       the driver's memory for one session against
//                              the device size (1 GiB to 2 TiB, sparse
//                              memory disks) and against preserved chunks,
//                              counted at the kernel allocators
//                              (driver_memory.h)
//   scaling_bench chunktable   a chunk table alone filled with every chunk
//                              of a 1 GiB to 2 TiB device: its memory and
//                              the time of a lookup
//   scaling_bench idle         processor time of an idle session (4 lent
//                              threads, the watchdog, the disk's workers)
//                              right after a burst of replica reads, as a
//                              share of one core over 3 s, 5 times
//
// Everything but the chunk table runs through the user side, as in the
// snapshot benchmark: the agent starts the session, lends threads with
// backing files in a temporary folder and stops it; writers write the origin
// in 64 KiB requests. bench/scaling.sh runs every curve and draws it.
#include <fcntl.h>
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

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "bench/bench_session.h"
#include "bench/driver_memory.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/mem.h"
#include "host/user.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kChunk = 65536;
constexpr int kRuns = 3;

host_process *g_agent, *g_writer;
// One point of a curve to run alone (its writers, threads, buffer KiB,
// sessions, device GiB or chunks), for profiling; 0 runs them all.
uint64_t g_point = 0;
bool skip(uint64_t point) { return g_point && point != g_point; }
int g_ctl = -1;
std::string g_dir;

void as_agent() { u_task_enter(g_agent, "qel_bench"); }

using bench::backlog;
using bench::now_s;
using bench::session;
using bench::session_failed;
using bench::wait_copies_written;

bench::agent_ctx agent() { return {g_agent, g_ctl, g_dir}; }

// Starts a session on partition `minor` with `threads` lent threads of
// `buffer` bytes each; `tag` names its backing files (the minor when none).
bool start_session(session *s, int minor, int threads, int buffer, int tag = -1) {
  return bench::start_session(agent(), s, minor, threads, buffer, tag);
}

double cpu_s();
// The program's processor time when the last stop_session's stop and lent
// threads had returned.
double g_stopped_cpu = 0;

// Stops the session; `took`, when given, gets the seconds until the stop
// and every lent thread had returned (the backing files' release after
// that is not counted). The backing files are removed.
bool stop_session(session *s, double *took = nullptr) {
  bool ok = bench::stop_session(agent(), s, took, [] { g_stopped_cpu = cpu_s(); });
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(g_dir, ec)) std::filesystem::remove(e.path(), ec);
  return ok;
}

// The program's processor time when the last write_region let its writers
// go: what the writers spent getting ready is not counted after it.
double g_write_go_cpu = 0;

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
  g_write_go_cpu = cpu_s();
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

// Processor time of the whole program (writers, lent threads, the disk's
// workers) per MiB written since `c0`, in microseconds: on a shared machine
// it moves far less with the other load than the rates do.
double cpu_us_per_mib(double c0, uint64_t bytes) { return (cpu_s() - c0) * 1e6 / ((double)bytes / kMiB); }

int curve_writers() {
  const uint64_t region = 64 * kMiB;
  host_disk *d = make_disk(128 * kMiB, 1);
  if (!d) return 1;
  fill(d, 128 * kMiB, 1, region);
  fs_standin *fs = fs_mount("/dev/sda1");
  // The processor time of first writes runs until their copies are in the
  // files; the wait for the lent threads' batch costs next to nothing.
  printf("writers,first_write_mib_s,first_lo,first_hi,preserved_write_mib_s,preserved_lo,preserved_hi,"
         "no_session_mib_s,first_cpu_us_per_mib,preserved_cpu_us_per_mib,no_session_cpu_us_per_mib\n");
  for (int w : {1, 2, 4, 8, 16, 32}) {
    if (skip((uint64_t)w)) continue;
    std::vector<double> first, pres, plain, first_cpu, pres_cpu, plain_cpu;
    for (int r = 0; r < kRuns; r++) {
      plain.push_back(write_region("/dev/sda1", 0, region, w));
      plain_cpu.push_back(cpu_us_per_mib(g_write_go_cpu, region));
      session s;
      if (!start_session(&s, 1, 4, (int)kMiB)) return 1;
      first.push_back(write_region("/dev/sda1", 0, region, w));
      if (!wait_copies_written(s)) return 1;
      first_cpu.push_back(cpu_us_per_mib(g_write_go_cpu, region));
      pres.push_back(write_region("/dev/sda1", 0, region, w));
      pres_cpu.push_back(cpu_us_per_mib(g_write_go_cpu, region));
      if (!stop_session(&s)) return 1;
      if (plain.back() < 0 || first.back() < 0 || pres.back() < 0) return 1;
    }
    stat3 a = stats(first), b = stats(pres), c = stats(plain);
    printf("%d,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.0f,%.0f,%.0f\n", w, a.med, a.lo, a.hi, b.med, b.lo, b.hi, c.med,
           stats(first_cpu).med, stats(pres_cpu).med, stats(plain_cpu).med);
    fflush(stdout);
  }
  as_agent();
  fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

// First writes of 256 MiB by one writer: the rate, the copies queued in
// memory (the lent threads' backlog, 64 KiB of pages each) at their peak
// while the writes ran, when the writes returned and 100 ms later, and the
// seconds the stop then took (it wakes every thread, which writes what is
// left before the stop returns), and the processor time per MiB from the
// first write to the end of the stop. Medians of 5 runs.
int curve_threads_or_buffer(bool by_threads) {
  const uint64_t region = 256 * kMiB;
  const int runs = 5;
  host_disk *d = make_disk(320 * kMiB, 1);
  if (!d) return 1;
  fill(d, 320 * kMiB, 1, region);
  fs_standin *fs = fs_mount("/dev/sda1");
  printf("%s,first_write_mib_s,lo,hi,peak_backlog,backlog_at_end,backlog_100ms_later,stop_s,cpu_us_per_mib\n",
         by_threads ? "threads" : "buffer_kib");
  std::vector<int> points = by_threads ? std::vector<int>{1, 2, 4, 16, 64}
                                       : std::vector<int>{64, 256, 1024, 4096, 16384};
  for (int p : points) {
    if (skip((uint64_t)p)) continue;
    int threads = by_threads ? p : 4;
    int buffer = by_threads ? (int)kMiB : p * 1024;
    std::vector<double> rate, peak, left, later, stop, cpu;
    for (int r = 0; r < runs; r++) {
      session s;
      if (!start_session(&s, 1, threads, buffer)) return 1;
      std::atomic<bool> writing{true};
      long most = 0;
      std::thread sampler([&] {
        while (writing.load()) {
          most = std::max(most, backlog(s));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      rate.push_back(write_region("/dev/sda1", 0, region, 1));
      double c0 = g_write_go_cpu;
      long at_end = backlog(s);
      writing = false;
      sampler.join();
      peak.push_back((double)std::max(most, at_end));
      left.push_back((double)at_end);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      later.push_back((double)backlog(s));
      double took = 0;
      if (!stop_session(&s, &took)) return 1;
      stop.push_back(took);
      cpu.push_back((g_stopped_cpu - c0) * 1e6 / ((double)region / kMiB));
      if (rate.back() < 0) return 1;
    }
    stat3 a = stats(rate);
    printf("%d,%.1f,%.1f,%.1f,%.0f,%.0f,%.0f,%.3f,%.0f\n", p, a.med, a.lo, a.hi, stats(peak).med, stats(left).med,
           stats(later).med, stats(stop).med, stats(cpu).med);
    fflush(stdout);
  }
  as_agent();
  fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

// Origin writes of one partition against the sessions on its disk, in two
// arrangements: all sessions on that partition (each first write is copied
// once per session; the sessions share the origin read of a chunk), and one
// session per partition with only the first partition written (the others
// cost only the interception's look at each session). One lent thread and
// 1 MiB buffer per session.
int curve_sessions() {
  const uint64_t part = 80 * kMiB, region = 64 * kMiB;
  host_disk *d = make_disk(part, 16);
  if (!d) return 1;
  fill(d, part, 1, region);
  std::vector<fs_standin *> fss;
  for (int i = 1; i <= 16; i++) fss.push_back(fs_mount(("/dev/sda" + std::to_string(i)).c_str()));
  printf("sessions,same_first_mib_s,same_first_lo,same_first_hi,same_preserved_mib_s,same_preserved_lo,"
         "same_preserved_hi,spread_first_mib_s,spread_first_lo,spread_first_hi,spread_preserved_mib_s,"
         "spread_preserved_lo,spread_preserved_hi,no_session_mib_s,same_first_cpu_us_per_mib,"
         "same_preserved_cpu_us_per_mib,spread_first_cpu_us_per_mib,spread_preserved_cpu_us_per_mib,"
         "no_session_cpu_us_per_mib\n");
  for (int n : {1, 2, 4, 8, 16}) {
    if (skip((uint64_t)n)) continue;
    std::vector<double> first[2], pres[2], plain, first_cpu[2], pres_cpu[2], plain_cpu;
    for (int r = 0; r < kRuns; r++) {
      plain.push_back(write_region("/dev/sda1", 0, region, 1));
      plain_cpu.push_back(cpu_us_per_mib(g_write_go_cpu, region));
      if (plain.back() < 0) return 1;
      for (int spread = 0; spread < 2; spread++) {
        std::vector<session> ss((size_t)n);
        for (int i = 0; i < n; i++)
          if (!start_session(&ss[(size_t)i], spread ? i + 1 : 1, 1, (int)kMiB, i + 1)) return 1;
        first[spread].push_back(write_region("/dev/sda1", 0, region, 1));
        for (auto &s : ss)
          if (!wait_copies_written(s)) return 1;
        first_cpu[spread].push_back(cpu_us_per_mib(g_write_go_cpu, region));
        pres[spread].push_back(write_region("/dev/sda1", 0, region, 1));
        pres_cpu[spread].push_back(cpu_us_per_mib(g_write_go_cpu, region));
        for (auto &s : ss)
          if (!stop_session(&s)) return 1;
        if (first[spread].back() < 0 || pres[spread].back() < 0) return 1;
      }
    }
    stat3 a = stats(first[0]), b = stats(pres[0]), c = stats(first[1]), e = stats(pres[1]), f = stats(plain);
    printf("%d,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.0f,%.0f,%.0f,%.0f,%.0f\n", n, a.med,
           a.lo, a.hi, b.med, b.lo, b.hi, c.med, c.lo, c.hi, e.med, e.lo, e.hi, f.med, stats(first_cpu[0]).med,
           stats(pres_cpu[0]).med, stats(first_cpu[1]).med, stats(pres_cpu[1]).med, stats(plain_cpu).med);
    fflush(stdout);
  }
  as_agent();
  for (fs_standin *fs : fss) fs_umount(fs);
  host_disk_destroy(d);
  return 0;
}

// The driver's memory for one session (4 lent threads, 1 MiB buffers),
// counted at the kernel allocators' entry points (driver_memory.h): live
// bytes once every copy is in the files, the peak while the chunks were
// first-written, and what is left after the stop. Against the device size
// (sparse memory disks) and the chunks preserved.
int curve_memory() {
  printf("device_gib,preserved_chunks,driver_kib,per_chunk_bytes,peak_kib,kmalloc_kib,vmalloc_kib,page_kib,"
         "cache_kib,left_after_stop_kib\n");
  driver_memory_track();
  for (uint64_t gib : {1ull, 4ull, 16ull, 64ull, 256ull, 2048ull}) {
    if (skip(gib)) continue;
    host_disk *d = make_disk(gib << 30, 1);
    if (!d) {
      printf("# a %llu GiB disk cannot be made here\n", (unsigned long long)gib);
      continue;
    }
    fs_standin *fs = fs_mount("/dev/sda1");
    long base = 0;
    for (uint64_t chunks : {0ull, 1024ull, 4096ull, 16384ull}) {
      driver_memory_figures f0 = driver_memory_now();
      session s;
      if (!start_session(&s, 1, 4, (int)kMiB)) return 1;
      driver_memory_reset_peak();
      if (chunks && write_region("/dev/sda1", 0, chunks * kChunk, 1) < 0) return 1;
      if (!wait_copies_written(s)) return 1;
      driver_memory_figures f1 = driver_memory_now();
      if (!stop_session(&s)) return 1;
      driver_memory_figures f2 = driver_memory_now();
      long used = f1.live_bytes - f0.live_bytes;
      if (!chunks) base = used;
      printf("%llu,%llu,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", (unsigned long long)gib,
             (unsigned long long)chunks, used / 1024.0, chunks ? (double)(used - base) / (double)chunks : 0.0,
             (f1.peak_bytes - f0.live_bytes) / 1024.0, (f1.kmalloc_bytes - f0.kmalloc_bytes) / 1024.0,
             (f1.vmalloc_bytes - f0.vmalloc_bytes) / 1024.0, (f1.page_bytes - f0.page_bytes) / 1024.0,
             (f1.cache_bytes - f0.cache_bytes) / 1024.0, (f2.live_bytes - f0.live_bytes) / 1024.0);
      fflush(stdout);
    }
    as_agent();
    fs_umount(fs);
    host_disk_destroy(d);
  }
  driver_memory_off();
  return 0;
}

// A session's chunk table alone, filled with as many preserved chunks as
// devices of 1 GiB to 2 TiB hold when every chunk is preserved (no disk or
// backing file that large is needed): the bytes the driver allocates for
// it, and the time of one lookup of a preserved chunk (hit) and of a chunk
// that is not there (miss, what every first write of a chunk pays), taken
// with random chunk numbers.
int curve_chunktable() {
  printf("chunks,full_device_gib,table_kib,per_chunk_bytes,hit_ns,miss_ns,chain_length\n");
  as_agent();
  for (uint64_t n : {16384ull, 131072ull, 1048576ull, 4194304ull, 33554432ull}) {
    if (skip(n)) continue;
    driver_memory_sum();
    long s0 = driver_memory_now().sum_bytes;
    struct chunk_table ct = {};
    if (init_chunk_table(&ct, down_to_power_of_2(COW_CHUNK_TABLE_BUCKETS))) return 1;
    long table_only = driver_memory_now().sum_bytes - s0;
    for (uint64_t c = 0; c < n; c++) {
      struct cow_chunk *cc = alloc_cow_chunk();
      if (!cc) {
        printf("# out of memory after %llu chunks\n", (unsigned long long)c);
        put_cow_chunk_table(&ct);
        return 1;
      }
      cc->old_chunk = c;
      cc->new_chunk = c / 4;
      cc->thread = (int)(c % 4);
      add_cow_chunk(&ct, cc);
    }
    long bytes = driver_memory_now().sum_bytes - s0;
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    // Each kind runs for at least 0.3 s and 1000 lookups.
    auto time_lookups = [&](bool hit) {
      long found = 0, ops = 0;
      double t0 = now_s(), t = t0;
      while (ops < 1000 || t - t0 < 0.3) {
        for (int i = 0; i < 256; i++, ops++) {
          sector_t c = hit ? next() % n : n + next() % n;
          found += get_cow_chunk(&ct, c) != nullptr;
        }
        t = now_s();
      }
      if (found != (hit ? ops : 0)) printf("# lookups found %ld of %ld\n", found, ops);
      return (t - t0) * 1e9 / (double)ops;
    };
    double hit = time_lookups(true), miss = time_lookups(false);
    printf("%llu,%.0f,%.0f,%.1f,%.1f,%.1f,%.1f\n", (unsigned long long)n, (double)(n * kChunk) / (1ull << 30),
           bytes / 1024.0, (double)(bytes - table_only) / (double)n, hit, miss,
           (double)n / (double)(ct.hash_mask + 1));
    fflush(stdout);
    put_cow_chunk_table(&ct);
  }
  driver_memory_off();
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
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: scaling_bench writers|threads|buffer|sessions|memory|chunktable|idle [POINT]\n");
    return 2;
  }
  std::string curve = argv[1];
  if (argc == 3) g_point = strtoull(argv[2], nullptr, 10);
  if (u_insmod("kov") != 0) {
    fprintf(stderr, "cannot load the driver\n");
    return 1;
  }
  // The backing files go to $TMPDIR (default /tmp): their file system's
  // write-back is part of what the lent threads pay.
  const char *tmpdir = getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/kov_scaling_bench_XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    fprintf(stderr, "scaling_bench: cannot make a folder in %s\n", tmpdir && *tmpdir ? tmpdir : "/tmp");
    return 1;
  }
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
  else if (curve == "chunktable")
    rc = curve_chunktable();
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
