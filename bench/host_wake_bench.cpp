// How fast the host hands work from one task to another, and what it costs
// when nothing happens:
//   - ping-pong between two host tasks through completions (the way a
//     submitter and a worker meet): one hand-off is half a round trip;
//     median and 99th percentile, and the processor time per hand-off;
//   - the origin's direct 4 KiB read (u_pread with O_DIRECT on a memory
//     disk): median and 99th percentile per request;
//   - an idle daemon: a few tasks that were busy a moment ago, now parked
//     the way a lent thread, a watchdog and a waiting command park (timed
//     waits of 5 s and 1 s, an untimed wait), measured with getrusage over
//     a few seconds as a share of one core.
// Every figure is taken in several runs; the median of the runs and their
// range are printed.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/disk.h"
#include "host/kernel.h"
#include "host/user.h"

namespace {

constexpr int kRuns = 5;
constexpr int kRoundTrips = 20000;
constexpr int kReads = 20000;

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_us() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec * 1e6 + (double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_sec * 1e6 +
         (double)ru.ru_stime.tv_usec;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = (size_t)(p * (double)(v.size() - 1));
  return v[i];
}

struct figure {
  const char *name;
  const char *unit;
  std::vector<double> runs;
  void print() const {
    std::vector<double> v = runs;
    std::sort(v.begin(), v.end());
    printf("  %-44s %9.2f %s  (%zu runs, %.2f to %.2f)\n", name, v[v.size() / 2], unit, v.size(), v.front(),
           v.back());
  }
};

struct pingpong {
  struct completion ping, pong;
  std::atomic<bool> stop{false};
};

// One run of ping-pong: returns the hand-off times in microseconds and adds
// the processor time per hand-off to `cpu_per`.
std::vector<double> run_pingpong(double *cpu_per) {
  pingpong pp;
  init_completion(&pp.ping);
  init_completion(&pp.pong);
  std::thread peer([&] {
    for (;;) {
      wait_for_completion(&pp.ping);
      if (pp.stop.load()) break;
      complete(&pp.pong);
    }
  });
  std::vector<double> hand;
  hand.reserve(kRoundTrips);
  // A short warm-up, so that both tasks run as they would in a busy period.
  for (int i = 0; i < 1000; i++) {
    complete(&pp.ping);
    wait_for_completion(&pp.pong);
  }
  double c0 = cpu_us();
  for (int i = 0; i < kRoundTrips; i++) {
    double t0 = now_us();
    complete(&pp.ping);
    wait_for_completion(&pp.pong);
    hand.push_back((now_us() - t0) / 2);
  }
  *cpu_per = (cpu_us() - c0) / (2.0 * kRoundTrips);
  pp.stop = true;
  complete(&pp.ping);
  peer.join();
  return hand;
}

std::vector<double> run_direct_reads(const char *path) {
  int fd = u_open(path, O_RDONLY | O_DIRECT);
  void *buf = u_alloc(4096);
  std::vector<double> lat;
  if (fd < 0 || !buf) return lat;
  lat.reserve(kReads);
  for (int i = 0; i < 2000; i++) u_pread(fd, buf, 4096, (uint64_t)i * 4096);
  for (int i = 0; i < kReads; i++) {
    double t0 = now_us();
    if (u_pread(fd, buf, 4096, (uint64_t)(i % 16384) * 4096) != 4096) break;
    lat.push_back(now_us() - t0);
  }
  u_free(buf);
  u_close(fd);
  return lat;
}

// Parked tasks of an idle daemon. Each was woken in quick succession first,
// so that whatever the host learnt from short waits it learnt, then parks
// the way the daemon's threads do. Returns the share of one core (in %)
// the process used over `seconds`.
double run_idle(double seconds) {
  struct waiter {
    wait_queue_head_t wq;
    std::atomic<int> kicks{0};
    std::atomic<bool> stop{false};
    long timeout;  // jiffies, or MAX_SCHEDULE_TIMEOUT
    std::thread t;
  };
  const long timeouts[] = {(long)msecs_to_jiffies(5000), (long)msecs_to_jiffies(5000), (long)msecs_to_jiffies(5000),
                           (long)msecs_to_jiffies(5000), (long)msecs_to_jiffies(1000), MAX_SCHEDULE_TIMEOUT};
  std::vector<waiter *> ws;
  for (long to : timeouts) {
    waiter *w = new waiter;
    init_waitqueue_head(&w->wq);
    w->timeout = to;
    w->t = std::thread([w] {
      int seen = 0;
      while (!w->stop.load()) {
        if (w->timeout == MAX_SCHEDULE_TIMEOUT)
          wait_event(w->wq, w->kicks.load() != seen || w->stop.load());
        else
          (void)wait_event_interruptible_timeout(w->wq, w->kicks.load() != seen || w->stop.load(), w->timeout);
        seen = w->kicks.load();
      }
    });
    ws.push_back(w);
  }
  // The busy moment: every waiter is kicked a few thousand times.
  for (int i = 0; i < 3000; i++)
    for (waiter *w : ws) {
      w->kicks++;
      wake_up(&w->wq);
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double c0 = cpu_us(), t0 = now_us();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double share = (cpu_us() - c0) / (now_us() - t0) * 100.0;
  for (waiter *w : ws) {
    w->stop = true;
    wake_up(&w->wq);
    w->t.join();
    delete w;
  }
  return share;
}

}  // namespace

int main() {
  host_disk_params params;
  params.name = "sda";
  params.major = 8;
  params.size_bytes = 128ull << 20;
  host_disk *disk = host_disk_create(params);
  if (!disk) return 1;
  host_process *proc = u_process_create("bench");
  u_task_enter(proc, "bench");

  figure hand_med{"hand-off between two tasks, median", "us", {}};
  figure hand_p99{"hand-off between two tasks, 99th percentile", "us", {}};
  figure hand_cpu{"processor time per hand-off (both tasks)", "us", {}};
  figure read_med{"origin direct 4 KiB read, median", "us", {}};
  figure read_p99{"origin direct 4 KiB read, 99th percentile", "us", {}};
  figure idle{"idle daemon (6 parked tasks), share of a core", "%", {}};
  for (int r = 0; r < kRuns; r++) {
    double cpu_per = 0;
    std::vector<double> h = run_pingpong(&cpu_per);
    hand_med.runs.push_back(pct(h, 0.5));
    hand_p99.runs.push_back(pct(h, 0.99));
    hand_cpu.runs.push_back(cpu_per);
    std::vector<double> l = run_direct_reads("/dev/sda");
    if (l.empty()) {
      fprintf(stderr, "direct reads of /dev/sda failed\n");
      return 1;
    }
    read_med.runs.push_back(pct(l, 0.5));
    read_p99.runs.push_back(pct(l, 0.99));
  }
  for (int r = 0; r < kRuns; r++) idle.runs.push_back(run_idle(2.0));

  printf("host wake-up figures (median of %d runs, range):\n", kRuns);
  for (const figure *f : {&hand_med, &hand_p99, &hand_cpu, &read_med, &read_p99, &idle}) f->print();

  u_task_leave();
  u_process_destroy(proc);
  host_disk_destroy(disk);
  return 0;
}
