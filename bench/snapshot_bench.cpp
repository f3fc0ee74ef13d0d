// Cost of a snapshot's life as the agent and the writers of a mounted
// partition see it, through the user side only: the agent starts a session
// with the start command, gives it a backing file, lends 4 I/O threads (each
// with its own backing file and a 1 MiB staging buffer) and reads the
// replica; a writer process writes the origin with 64 KiB requests.
//
// Measured side by side, each against its own baseline:
//   - 4 KiB sequential reads of untouched chunks, replica vs origin, both
//     opened for direct I/O so that both devices get the same 4 KiB
//     requests (and, for comparison, both buffered: the origin's read-ahead
//     then reaches the disk in 128 KiB requests, the replica's in 4 KiB ones,
//     its queue's limit);
//   - 4 KiB sequential buffered reads of preserved chunks (served from the
//     backing files, read ahead) vs 4 KiB preads of a plain file of the same
//     size;
//   - origin 4 KiB direct reads with a live session vs without one;
//   - 64 KiB sequential first writes (each copies its chunk) vs the same
//     writes without a session, and writes to preserved chunks (against
//     no-session writes of the same length taken just before and just
//     after the session); and the
//     first writes against their bound: a first write waits for the old
//     chunk's read and then for its own write (the copy reaches the backing
//     file asynchronously), so at best it costs one 64 KiB direct read of
//     the origin plus one 64 KiB write, both measured in the same round;
//   - memory while 1 GiB is first-written, 5 times: peak total_cow_pages,
//     VmRSS and VmHWM.
// Rounds without and with a session alternate; the ratios printed at the end
// are the medians over the rounds (the reads of preserved chunks and their
// plain-file baseline are taken in several adjacent pairs per round).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "bench/bench_ratios.h"
#include "bench/bench_session.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/user.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kChunk = 65536;
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartBytes = 1088 * kMiB;
constexpr uint64_t kRegion = 64 * kMiB;
// Regions of sda1 (byte offsets): untouched reads, preserved reads and
// rewrites, first writes. The memory phase first-writes [0, 1 GiB).
constexpr uint64_t kUntouched = 0, kUntouchedBytes = 128 * kMiB;
constexpr uint64_t kPreserved = 128 * kMiB;
constexpr uint64_t kFirstWrite = 192 * kMiB;
constexpr uint64_t kMemoryBytes = 1024 * kMiB;
constexpr int kThreads = 4;
constexpr int kBufferSize = (int)kMiB;
constexpr int kRounds = 5;
constexpr int kWritePasses = 4;  // passes over the region of the rewrites and their baselines
constexpr int kReadPairs = 4;  // plain-file and replica reads of preserved chunks, per round

host_disk *g_disk;
fs_standin *g_fs;
host_process *g_agent;   // "qel-bench": the control device, the replica reads
host_process *g_writer;  // "dd": the origin's writer
int g_ctl = -1;
std::string g_dir;
bench::RatioTable g_ratios;
bench::RatioTable g_rates;  // absolute rates, same layout

// The agent's live session.
bench::session g_s;

void as_agent() { u_task_enter(g_agent, "qel_bench"); }
void as_writer() { u_task_enter(g_writer, "dd"); }

bench::agent_ctx agent() { return {g_agent, g_ctl, g_dir}; }
bool start_session() { return bench::start_session(agent(), &g_s, 1, kThreads, kBufferSize); }
bool stop_session() { return bench::stop_session(agent(), &g_s); }
long backlog() { return bench::backlog(g_s); }
bool wait_copies_written() { return bench::wait_copies_written(g_s, 30); }

// Sequential preads of `req` bytes over [first, first + bytes) of `path`,
// one request per iteration, by the agent.
void seq_read(benchmark::State &state, const std::string &path, uint64_t first, uint64_t bytes, size_t req,
              int flags = 0) {
  as_agent();
  int fd = u_open(path.c_str(), O_RDONLY | flags);
  void *buf = u_alloc(req);
  if (fd < 0 || !buf) {
    state.SkipWithError(("cannot open " + path).c_str());
    return;
  }
  auto read_at = [&](uint64_t off) {
    if (u_pread(fd, buf, req, first + off) == (ssize_t)req) return true;
    state.SkipWithError("short read");
    return false;
  };
  // One untimed pass first, so that every run starts warm: the plain file
  // in the page cache, the backing files behind the replica, the disk's
  // memory.
  for (uint64_t off = 0; off < bytes && read_at(off); off += req) {
  }
  uint64_t off = 0;
  for (auto _ : state) {
    if (!read_at(off)) break;
    off = (off + req) % bytes;
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * req));
  state.SetItemsProcessed(state.iterations());
  u_free(buf);
  u_close(fd);
}

// Sequential 64 KiB writes of the origin over [first, first + bytes), one
// per iteration, by the writer process. Reports the copies still queued when
// the last write returned.
void seq_write(benchmark::State &state, uint64_t first, uint64_t bytes) {
  as_writer();
  int fd = u_open("/dev/sda1", O_RDWR);
  void *buf = u_alloc(kChunk);
  if (fd < 0 || !buf) {
    state.SkipWithError("cannot open /dev/sda1");
    return;
  }
  memset(buf, 0x6b, kChunk);
  uint64_t off = 0;
  for (auto _ : state) {
    if (u_pwrite(fd, buf, kChunk, first + off) != (ssize_t)kChunk) {
      state.SkipWithError("short write");
      break;
    }
    off = (off + kChunk) % bytes;
  }
  state.counters["backlog_at_end"] = (double)backlog();
  state.SetBytesProcessed((int64_t)(state.iterations() * kChunk));
  state.SetItemsProcessed(state.iterations());
  u_free(buf);
  u_close(fd);
  as_agent();
}

std::string g_replica, g_plain;

void BM_OriginRead(benchmark::State &s) { seq_read(s, "/dev/sda1", kUntouched, kUntouchedBytes, 4096, O_DIRECT); }
void BM_ReplicaReadUntouched(benchmark::State &s) {
  seq_read(s, g_replica, kUntouched, kUntouchedBytes, 4096, O_DIRECT);
}
void BM_OriginRead64K(benchmark::State &s) { seq_read(s, "/dev/sda1", kUntouched, kUntouchedBytes, kChunk, O_DIRECT); }
void BM_OriginReadBuffered(benchmark::State &s) { seq_read(s, "/dev/sda1", kUntouched, kUntouchedBytes, 4096); }
void BM_ReplicaReadUntouchedBuffered(benchmark::State &s) {
  seq_read(s, g_replica, kUntouched, kUntouchedBytes, 4096);
}
void BM_FileRead(benchmark::State &s) { seq_read(s, g_plain, 0, kRegion, 4096); }
void BM_ReplicaReadPreserved(benchmark::State &s) { seq_read(s, g_replica, kPreserved, kRegion, 4096); }
void BM_FileRead64K(benchmark::State &s) { seq_read(s, g_plain, 0, kRegion, kChunk); }
void BM_ReplicaReadPreserved64K(benchmark::State &s) { seq_read(s, g_replica, kPreserved, kRegion, kChunk); }
void BM_FirstWrite(benchmark::State &s) { seq_write(s, kFirstWrite, kRegion); }
void BM_WritePreserved(benchmark::State &s) { seq_write(s, kPreserved, kRegion); }

void add(const std::string &name, void (*fn)(benchmark::State &), int64_t iterations) {
  benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void run_registered(bench::RateReporter &rep) {
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::ClearRegisteredBenchmarks();
}

long status_kib(const char *field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field) + 1);
  return -1;
}

// One round: the baselines without a session, then the same requests with a
// session of 4 lent threads. Returns false when the session cannot be run.
bool run_round(bench::RateReporter &rep, int round) {
  const std::string r = "round" + std::to_string(round) + "/";
  auto ratio = [&](const char *label, const std::string &a, const std::string &b) {
    g_ratios.add(label, rep.ratio(a, b));
  };
  add(r + "origin_read_4k_buffered", BM_OriginReadBuffered, (int64_t)(kUntouchedBytes / 4096));
  add(r + "origin_read_64k", BM_OriginRead64K, (int64_t)(kUntouchedBytes / kChunk));
  add(r + "write_no_session", BM_FirstWrite, (int64_t)(kRegion / kChunk));
  add(r + "write_no_session_before", BM_FirstWrite, (int64_t)(kWritePasses * kRegion / kChunk));
  // Last before the session and first with it: where the scheduler puts the
  // reader and the disk's worker changes a 4 KiB direct read severalfold,
  // and it moves less over two adjacent runs than over a round.
  add(r + "origin_read_4k", BM_OriginRead, (int64_t)(kUntouchedBytes / 4096));
  run_registered(rep);

  if (!start_session()) return false;
  g_replica = "/dev/kov" + std::to_string(g_s.id);
  add(r + "origin_read_4k_session", BM_OriginRead, (int64_t)(kUntouchedBytes / 4096));
  add(r + "replica_read_untouched_4k", BM_ReplicaReadUntouched, (int64_t)(kUntouchedBytes / 4096));
  add(r + "replica_read_untouched_4k_buffered", BM_ReplicaReadUntouchedBuffered,
      (int64_t)(kUntouchedBytes / 4096));
  add(r + "first_write_session", BM_FirstWrite, (int64_t)(kRegion / kChunk));
  run_registered(rep);
  if (!wait_copies_written()) return false;

  // Preserve the preserved-read region, outside any timing.
  {
    as_writer();
    int fd = u_open("/dev/sda1", O_RDWR);
    void *buf = u_alloc(kChunk);
    memset(buf, 0x3c, kChunk);
    for (uint64_t off = 0; off < kRegion; off += kChunk) u_pwrite(fd, buf, kChunk, kPreserved + off);
    u_close(fd);
    u_free(buf);
    as_agent();
    if (!wait_copies_written()) return false;
  }
  // The plain file does not depend on the session: it is read next to the
  // replica, so that both see the machine in the same state, first before
  // and then after it, so that neither gains from going first. The pairs are
  // short, so each round takes several.
  for (int p = 0; p < kReadPairs; p++) {
    const std::string pr = r + "pair" + std::to_string(p) + "/";
    auto add_pair = [&](const char *file, void (*file_fn)(benchmark::State &), const char *replica,
                        void (*replica_fn)(benchmark::State &), int64_t iterations) {
      if (p % 2 == 0) add(pr + file, file_fn, iterations);
      add(pr + replica, replica_fn, iterations);
      if (p % 2 == 1) add(pr + file, file_fn, iterations);
    };
    add_pair("file_read_4k", BM_FileRead, "replica_read_preserved_4k", BM_ReplicaReadPreserved,
             (int64_t)(kRegion / 4096));
    add_pair("file_read_64k", BM_FileRead64K, "replica_read_preserved_64k", BM_ReplicaReadPreserved64K,
             (int64_t)(kRegion / kChunk));
  }
  add(r + "write_preserved_session", BM_WritePreserved, (int64_t)(kWritePasses * kRegion / kChunk));
  run_registered(rep);
  if (!wait_copies_written() || !stop_session()) return false;
  // The baseline of the rewrites once more, right after the session: the
  // writes are short, and the machine's state drifts during a round.
  add(r + "write_no_session_after", BM_FirstWrite, (int64_t)(kWritePasses * kRegion / kChunk));
  run_registered(rep);

  for (int p = 0; p < kReadPairs; p++) {
    const std::string pr = r + "pair" + std::to_string(p) + "/";
    ratio("replica preserved 4k read / plain file read   (target >= 0.9) ", pr + "replica_read_preserved_4k",
          pr + "file_read_4k");
    ratio("replica preserved 64k read / plain 64k read   (target >= 0.8) ", pr + "replica_read_preserved_64k",
          pr + "file_read_64k");
  }

  ratio("replica untouched 4k read / origin read       (target >= 0.95)", r + "replica_read_untouched_4k",
        r + "origin_read_4k");
  ratio("the same, both buffered                       (no target)     ", r + "replica_read_untouched_4k_buffered",
        r + "origin_read_4k_buffered");
  ratio("origin 4k read, session / no session          (target >= 0.98)", r + "origin_read_4k_session",
        r + "origin_read_4k");
  ratio("first 64k writes, session / no session       (target >= 0.4)  ", r + "first_write_session",
        r + "write_no_session");
  // Against the mean of the baselines taken just before and just after the
  // session, so that a drift during the round falls on neither side.
  double before = rep.rate(r + "write_no_session_before"), after = rep.rate(r + "write_no_session_after");
  if (before > 0 && after > 0)
    g_ratios.add("64k writes to preserved chunks / no session  (target >= 0.98)",
                 rep.rate(r + "write_preserved_session") / ((before + after) / 2));
  ratio("  the same, against the baseline before only   (no target)     ", r + "write_preserved_session",
        r + "write_no_session_before");
  // The bound of a first write: one 64 KiB read and one 64 KiB write, one
  // after the other, at this round's rates.
  double read64 = rep.rate(r + "origin_read_64k"), write64 = rep.rate(r + "write_no_session");
  double first = rep.rate(r + "first_write_session");
  if (read64 > 0 && write64 > 0)
    g_ratios.add("first 64k writes / their bound (read + write) (target >= 0.9) ",
                 first / (1.0 / (1.0 / read64 + 1.0 / write64)));
  g_rates.add("origin 4k direct read, no session   MiB/s", rep.rate(r + "origin_read_4k") / kMiB);
  g_rates.add("origin 4k direct read, session      MiB/s", rep.rate(r + "origin_read_4k_session") / kMiB);
  g_rates.add("replica untouched 4k direct read    MiB/s", rep.rate(r + "replica_read_untouched_4k") / kMiB);
  g_rates.add("origin 64k direct read, no session  MiB/s", read64 / kMiB);
  g_rates.add("64k write, no session               MiB/s", write64 / kMiB);
  g_rates.add("first 64k write, session            MiB/s", first / kMiB);
  g_rates.add("64k write to preserved chunks       MiB/s", rep.rate(r + "write_preserved_session") / kMiB);
  g_rates.add("64k rewrite, no session (before/after) MiB/s", before / kMiB);
  g_rates.add("64k rewrite, no session (before/after) MiB/s", after / kMiB);
  for (int p = 0; p < kReadPairs; p++) {
    const std::string pr = r + "pair" + std::to_string(p) + "/";
    g_rates.add("plain file 4k read                  MiB/s", rep.rate(pr + "file_read_4k") / kMiB);
    g_rates.add("replica preserved 4k read           MiB/s", rep.rate(pr + "replica_read_preserved_4k") / kMiB);
    g_rates.add("plain file 64k read                 MiB/s", rep.rate(pr + "file_read_64k") / kMiB);
    g_rates.add("replica preserved 64k read          MiB/s", rep.rate(pr + "replica_read_preserved_64k") / kMiB);
  }
  return true;
}

// 1 GiB first-written in 64 KiB requests with 4 threads lent, sampling the
// copies held in memory and the resident memory every millisecond. The
// extra memory is the larger of the two: the pages the copies hold at their
// peak, and the growth of the resident set (which misses pages the host's
// page allocator kept from the rounds before).
constexpr int kMemoryRuns = 5;
bench::RatioTable g_memory;

bool run_memory_phase(int run) {
  if (!start_session()) return false;
  const long rss_before = status_kib("VmRSS:");
  std::atomic<bool> done{false};
  long peak_pages = 0, peak_rss = 0, peak_backlog = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_pages = std::max<long>(peak_pages, atomic_read(&total_cow_pages));
      peak_rss = std::max(peak_rss, status_kib("VmRSS:"));
      peak_backlog = std::max(peak_backlog, backlog());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  as_writer();
  int fd = u_open("/dev/sda1", O_RDWR);
  void *buf = u_alloc(kChunk);
  memset(buf, 0x77, kChunk);
  bool ok = fd >= 0;
  for (uint64_t off = 0; ok && off < kMemoryBytes; off += kChunk)
    ok = u_pwrite(fd, buf, kChunk, off) == (ssize_t)kChunk;
  u_close(fd);
  u_free(buf);
  as_agent();
  double write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ok = ok && wait_copies_written();
  double drain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  double pages_mib = peak_pages * 4096.0 / kMiB, rss_mib = (peak_rss - rss_before) / 1024.0;
  printf("\nmemory run %d, 1 GiB first-written (4 threads lent): peak total_cow_pages %ld (%.1f MiB), peak\n"
         "  backlog %ld copies, VmRSS %ld KiB before, peak +%ld KiB, VmHWM %ld KiB; writes %.2f s (%.0f MiB/s),\n"
         "  all copies in the files after %.2f s (an idle thread writes a backlog below half its share\n"
         "  within 5 s)\n",
         run, peak_pages, pages_mib, peak_backlog, rss_before, peak_rss - rss_before, status_kib("VmHWM:"),
         write_s, kMemoryBytes / kMiB / write_s, drain_s);
  g_memory.add("extra memory, MiB: max(copy pages, VmRSS growth) (target <= 16)", std::max(pages_mib, rss_mib));
  g_memory.add("  peak pages held by copies, MiB                              ", pages_mib);
  g_memory.add("  peak VmRSS growth, MiB                                      ", rss_mib);
  g_memory.add("  peak copy backlog, copies                                   ", (double)peak_backlog);
  g_memory.add("  first-write rate of the 1 GiB, MiB/s                        ", kMemoryBytes / kMiB / write_s);
  return stop_session() && ok;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (u_insmod("kov") != 0) {
    fprintf(stderr, "cannot load the driver\n");
    return 1;
  }
  host_disk_params params;
  params.name = "sda";
  params.major = 8;
  params.size_bytes = (kPartStart + kPartBytes / 512 + 2048) * 512;
  params.partitions = {{kPartStart, kPartBytes / 512}};
  g_disk = host_disk_create(params);
  if (!g_disk) return 1;
  // The whole partition is written once, so that every run touches memory
  // the disk has already reserved.
  {
    std::vector<uint8_t> fill(kMiB, 0x11);
    for (uint64_t off = 0; off < kPartBytes; off += kMiB)
      host_disk_write_raw(g_disk, kPartStart + off / 512, fill.data(), fill.size());
  }
  g_fs = fs_mount("/dev/sda1");
  char tmpl[] = "/tmp/kov_snapshot_bench_XXXXXX";
  if (!g_fs || !mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_plain = g_dir + "/plain";
  {
    std::vector<uint8_t> fill(kMiB, 0x22);
    std::ofstream f(g_plain, std::ios::binary);
    for (uint64_t off = 0; off < kRegion; off += kMiB) f.write((const char *)fill.data(), (std::streamsize)kMiB);
  }
  g_agent = u_process_create("qel-bench");
  g_writer = u_process_create("dd");
  as_agent();
  g_ctl = u_open("/dev/kovdriver", O_RDWR);
  if (g_ctl < 0) return 1;

  bench::RateReporter rep("bytes_per_second");
  int status = 0;
  for (int round = 0; round < kRounds && !status; round++)
    if (!run_round(rep, round)) {
      fprintf(stderr, "round %d failed\n", round);
      status = 1;
    }
  for (int run = 0; run < kMemoryRuns && !status; run++)
    if (!run_memory_phase(run)) {
      fprintf(stderr, "memory run %d failed\n", run);
      status = 1;
    }

  g_rates.print("rates (median of the rounds' figures)");
  g_ratios.print("ratios (bytes per second, median of the rounds' figures)");
  g_memory.print("memory while 1 GiB is first-written (median of the runs)");

  u_close(g_ctl);
  u_task_leave();
  fs_umount(g_fs);
  u_rmmod("kov");
  host_disk_destroy(g_disk);
  u_process_destroy(g_writer);
  u_process_destroy(g_agent);
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return status;
}
