// Replica reads against their baselines, taken in adjacent pairs many times
// over, so that a loaded machine still gives a median worth reading:
//   - 4 KiB and 64 KiB sequential buffered reads of preserved chunks against
//     preads of a plain file of the same size;
//   - 4 KiB direct reads of untouched chunks against the origin's;
//   - the origin's 4 KiB direct reads with a live session against none (a
//     session started and stopped around each pass with one).
// A session of 4 lent threads (1 MiB staging buffers each) on a 512 MiB
// partition, as the agent runs it. `replica_read_bench CASE SECONDS` reads
// one case (preserved4k, preserved64k, untouched, origin) in a loop instead,
// for a profiler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "bench/bench_session.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/user.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kChunk = 65536;
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartBytes = 512 * kMiB;
constexpr uint64_t kRegion = 64 * kMiB;
constexpr uint64_t kUntouched = 0;
constexpr uint64_t kPreserved = 128 * kMiB;
constexpr int kThreads = 4;
constexpr int kBufferSize = (int)kMiB;
constexpr int kPairs = 9;

host_process *g_agent, *g_writer;
int g_ctl = -1;
std::string g_dir, g_plain, g_replica;

bench::session g_s;

void as_agent() { u_task_enter(g_agent, "qel_bench"); }

bench::agent_ctx agent() { return {g_agent, g_ctl, g_dir}; }
bool start_session() {
  if (!bench::start_session(agent(), &g_s, 1, kThreads, kBufferSize)) return false;
  g_replica = "/dev/kov" + std::to_string(g_s.id);
  return true;
}
bool stop_session() { return bench::stop_session(agent(), &g_s); }
bool wait_copies_written() { return bench::wait_copies_written(g_s, 30); }

// One sequential pass of `req`-byte preads over [first, first + bytes):
// bytes per second, or 0 when a read fails. The file is opened afresh.
double pass(const std::string &path, uint64_t first, uint64_t bytes, size_t req, int flags) {
  as_agent();
  int fd = u_open(path.c_str(), O_RDONLY | flags);
  void *buf = u_alloc(req);
  if (fd < 0 || !buf) return 0;
  auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (uint64_t off = 0; ok && off < bytes; off += req) ok = u_pread(fd, buf, req, first + off) == (ssize_t)req;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  u_free(buf);
  u_close(fd);
  return ok ? (double)bytes / s : 0;
}

struct figures {
  std::vector<double> v;
  void print(const char *label, double scale) const {
    if (v.empty()) return;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    printf("  %-48s %9.3f  (%zu figures, %.3f to %.3f)\n", label, s[s.size() / 2] / scale, s.size(),
           s.front() / scale, s.back() / scale);
  }
};

// One adjacent pair: the baseline's pass just before the other's, or just
// after it when `flip` (the pairs alternate, so that neither side gains from
// going first). Records both rates and their ratio; false when a pass failed.
template <class Base, class Other>
bool adjacent_pair(bool flip, Base base, Other other, figures *fa, figures *fb, figures *ratio) {
  double a = flip ? 0 : base();
  double b = other();
  if (flip) a = base();
  if (a <= 0 || b <= 0) return false;
  fa->v.push_back(a), fb->v.push_back(b), ratio->v.push_back(b / a);
  return true;
}

// Reads one case for `seconds`, for a profiler.
int loop_case(const std::string &which, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  figures f;
  while (std::chrono::steady_clock::now() < end) {
    double r = 0;
    if (which == "preserved4k") r = pass(g_replica, kPreserved, kRegion, 4096, 0);
    if (which == "preserved64k") r = pass(g_replica, kPreserved, kRegion, kChunk, 0);
    if (which == "untouched") r = pass(g_replica, kUntouched, kRegion, 4096, O_DIRECT);
    if (which == "origin") r = pass("/dev/sda1", kUntouched, kRegion, 4096, O_DIRECT);
    if (which == "file4k") r = pass(g_plain, 0, kRegion, 4096, 0);
    if (r == 0) return 1;
    f.v.push_back(r);
  }
  f.print(which.c_str(), (double)kMiB);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (u_insmod("kov") != 0) return 1;
  host_disk_params params;
  params.name = "sda";
  params.major = 8;
  params.size_bytes = (kPartStart + kPartBytes / 512 + 2048) * 512;
  params.partitions = {{kPartStart, kPartBytes / 512}};
  host_disk *disk = host_disk_create(params);
  if (!disk) return 1;
  {
    std::vector<uint8_t> fill(kMiB, 0x11);
    for (uint64_t off = 0; off < kPartBytes; off += kMiB)
      host_disk_write_raw(disk, kPartStart + off / 512, fill.data(), fill.size());
  }
  fs_standin *fs = fs_mount("/dev/sda1");
  char tmpl[] = "/tmp/kov_replica_read_bench_XXXXXX";
  if (!fs || !mkdtemp(tmpl)) return 1;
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

  // The origin without and with a live session, in adjacent pairs: a session
  // of its own started and stopped around each pass with one, both orders in
  // turn. Where the machine's scheduler puts the reader and the disk's worker
  // changes a 4 KiB direct read by up to four times (on a virtual machine
  // more than on bare metal), and it stays put over a pair far more often
  // than over the whole run.
  auto origin = [] { return pass("/dev/sda1", kUntouched, kRegion, 4096, O_DIRECT); };
  figures origin_none, os4, ratio_os;
  if (argc < 3) {
    auto with_session = [&] {
      if (!start_session()) return 0.0;
      double r = origin();
      return stop_session() ? r : 0.0;
    };
    for (int i = 0; i < kPairs; i++)
      if (!adjacent_pair(i % 2, origin, with_session, &origin_none, &os4, &ratio_os)) return 1;
  }

  if (!start_session()) return 1;
  {
    u_task_enter(g_writer, "dd");
    int fd = u_open("/dev/sda1", O_RDWR);
    void *buf = u_alloc(kChunk);
    memset(buf, 0x3c, kChunk);
    for (uint64_t off = 0; off < kRegion; off += kChunk) u_pwrite(fd, buf, kChunk, kPreserved + off);
    u_close(fd);
    u_free(buf);
    as_agent();
    if (!wait_copies_written()) return 1;
  }

  int status = 0;
  if (argc >= 3) {
    status = loop_case(argv[1], atof(argv[2]));
  } else {
    figures f4, r4, f64, r64, q4, o4, ratio4, ratio64, ratio_u;
    auto plain4 = [] { return pass(g_plain, 0, kRegion, 4096, 0); };
    auto replica4 = [] { return pass(g_replica, kPreserved, kRegion, 4096, 0); };
    auto plain64 = [] { return pass(g_plain, 0, kRegion, kChunk, 0); };
    auto replica64 = [] { return pass(g_replica, kPreserved, kRegion, kChunk, 0); };
    auto untouched = [] { return pass(g_replica, kUntouched, kRegion, 4096, O_DIRECT); };
    for (int i = 0; i < kPairs && !status; i++) {
      bool flip = i % 2;
      if (!adjacent_pair(flip, plain4, replica4, &f4, &r4, &ratio4) ||
          !adjacent_pair(flip, plain64, replica64, &f64, &r64, &ratio64) ||
          !adjacent_pair(flip, origin, untouched, &o4, &q4, &ratio_u))
        status = 1;
    }
    printf("\nrates, MiB/s (median of %d passes of 64 MiB, lowest to highest):\n", kPairs);
    f4.print("plain file 4k buffered read", (double)kMiB);
    r4.print("replica preserved 4k buffered read", (double)kMiB);
    f64.print("plain file 64k buffered read", (double)kMiB);
    r64.print("replica preserved 64k buffered read", (double)kMiB);
    o4.print("origin 4k direct read (session)", (double)kMiB);
    q4.print("replica untouched 4k direct read", (double)kMiB);
    origin_none.print("origin 4k direct read, no session", (double)kMiB);
    os4.print("origin 4k direct read, session", (double)kMiB);
    printf("\nratios (adjacent pairs):\n");
    ratio4.print("preserved 4k / plain file (target >= 0.9)", 1);
    ratio64.print("preserved 64k / plain file (target >= 0.8)", 1);
    ratio_u.print("untouched 4k / origin (target >= 0.95)", 1);
    ratio_os.print("origin, session / none (target >= 0.98)", 1);
  }

  if (!stop_session()) status = 1;
  u_close(g_ctl);
  u_task_leave();
  fs_umount(fs);
  u_rmmod("kov");
  host_disk_destroy(disk);
  u_process_destroy(g_writer);
  u_process_destroy(g_agent);
  std::filesystem::remove_all(g_dir);
  return status;
}
