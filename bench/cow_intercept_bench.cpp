// Cost of write interception: 4 KiB random reads and writes from 8 threads on
// a memory disk, without a session, with a live session on chunks that are
// already preserved, and with a live session on chunks that are not (each
// such write copies its chunk first). A drainer thread plays the lent I/O
// thread and releases the queued copies.
//
// Prints the throughput ratios against the runs without a session.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "backupdriver/cow.h"
#include "bench/bench_ratios.h"
#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/user.h"

namespace {

constexpr int kThreads = 8;
constexpr int kMajor = 8;
constexpr uint64_t kPartStart = 2048;
constexpr uint64_t kPartSectors = 8ull << 21;  // 8 GiB of 512-byte sectors
// Reads and preserved-chunk writes use the first region, unpreserved writes
// the rest of the partition, which is large enough that few writes of one
// run meet a chunk an earlier write of the run preserved.
constexpr uint64_t kHotSectors = 64ull << 11;  // 64 MiB: 1024 chunks
constexpr int kUnpreservedIterations = 1500;   // per thread
constexpr int kRounds = 3;

host_disk *g_disk;
fs_standin *g_fs;
struct block_device *g_bdev;
struct cow_session *g_cs;
std::atomic<bool> g_drain_stop;
std::thread g_drainer;

void end_sync(struct bio *bio, int) { complete((struct completion *)bio->bi_private); }

// One synchronous 4 KiB request through the block layer.
void do_io(struct page *p, uint64_t sector, bool write) {
  struct completion done;
  init_completion(&done);
  struct bio *bio = bio_alloc(GFP_NOIO, 1);
  bio->bi_bdev = g_bdev;
  bio->bi_sector = sector;
  bio->bi_rw = write ? WRITE : READ;
  bio->bi_end_io = end_sync;
  bio->bi_private = &done;
  bio_add_page(bio, p, PAGE_SIZE, 0);
  generic_make_request(bio);
  wait_for_completion(&done);
  bio_put(bio);
}

// Plays the session's I/O thread: takes every queued record, ends its work
// items as a finished file write would and drops the thread's reference.
size_t drain_once(struct cow_session *cs) {
  size_t n = 0;
  for (int t = 0; t < COW_IO_THREADS; t++) {
    struct io_thread *iot = cs->thread_info->io_threads[t];
    LIST_HEAD(work);
    unsigned long flags;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    list_splice_init(&iot->io_list, &work);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    struct if_chunk *ic, *tmp;
    list_for_each_entry_safe(ic, tmp, &work, submit_list) {
      list_del_init(&ic->submit_list);
      down(&ic->virt_lock);
      struct file_copy *fc, *ftmp;
      list_for_each_entry_safe(fc, ftmp, &ic->fc_list_head, fc_list) {
        list_del_init(&fc->fc_list);
        fc_endio(fc, 0);
        put_file_copy(fc, cs);
      }
      atomic_inc(&ic->processed);
      up(&ic->virt_lock);
      atomic_dec(ic->anon ? &iot->pending_anon_io : &iot->pending_io);
      put_and_dec_if(cs, ic);
      n++;
    }
  }
  return n;
}

void drainer_loop() {
  while (!g_drain_stop.load()) {
    if (!drain_once(g_cs)) msleep(1);
  }
  drain_once(g_cs);
}

bool start_session() {
  snap_shot_request *r = new snap_shot_request();
  r->major = kMajor;
  r->minor = 1;
  r->mode = KOV_MODE_USER_SPACE_FILE;
  snprintf(r->device_name, sizeof(r->device_name), "sda1");
  snprintf(r->device_path, sizeof(r->device_path), "/dev/sda1");
  snprintf(r->backing_file, sizeof(r->backing_file), "/backup/bench");
  g_cs = new_cow_session(r);
  delete r;
  if (!g_cs) return false;
  if (start_cow_session(g_cs)) {
    stop_cow_session(g_cs);
    put_cow_session(g_cs);
    g_cs = nullptr;
    return false;
  }
  g_drain_stop = false;
  g_drainer = std::thread(drainer_loop);
  return true;
}

void stop_session() {
  g_drain_stop = true;
  g_drainer.join();
  down(&session_list_lock);
  list_del_init(&g_cs->list);
  up(&session_list_lock);
  stop_cow_session(g_cs);
  put_cow_session(g_cs);
  g_cs = nullptr;
}

// Preserves every chunk of the hot region with one write each.
void preserve_hot_region() {
  struct page *p = alloc_page(GFP_KERNEL);
  memset(page_address(p), 0x5a, PAGE_SIZE);
  for (uint64_t s = 0; s < kHotSectors; s += 128) do_io(p, kPartStart + s, true);
  __free_page(p);
  while (drain_once(g_cs)) {
  }
}

void run_io(benchmark::State &state, bool write, uint64_t first, uint64_t sectors) {
  std::mt19937_64 rng(0x5eed + (uint64_t)state.thread_index());
  struct page *p = alloc_page(GFP_KERNEL);
  memset(page_address(p), 0xa5, PAGE_SIZE);
  const uint64_t slots = sectors / 8;
  for (auto _ : state) do_io(p, kPartStart + first + (rng() % slots) * 8, write);
  __free_page(p);
  state.SetItemsProcessed(state.iterations());
}

void BM_Read(benchmark::State &s) { run_io(s, false, 0, kHotSectors); }
void BM_WritePreserved(benchmark::State &s) { run_io(s, true, 0, kHotSectors); }
void BM_WriteUnpreserved(benchmark::State &s) { run_io(s, true, kHotSectors, kPartSectors - kHotSectors); }

void run_phase(const char *phase, bench::RateReporter &rep, bool with_unpreserved) {
  std::string p = phase;
  benchmark::ClearRegisteredBenchmarks();
  benchmark::RegisterBenchmark((p + "/read").c_str(), BM_Read)
      ->Threads(kThreads)
      ->UseRealTime()
      ->MinTime(0.3);
  benchmark::RegisterBenchmark((p + "/write_preserved").c_str(), BM_WritePreserved)
      ->Threads(kThreads)
      ->UseRealTime()
      ->MinTime(0.3);
  if (with_unpreserved)
    benchmark::RegisterBenchmark((p + "/write_unpreserved").c_str(), BM_WriteUnpreserved)
        ->Threads(kThreads)
        ->UseRealTime()
        ->Iterations(kUnpreservedIterations);
  benchmark::RunSpecifiedBenchmarks(&rep);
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
  params.major = kMajor;
  params.size_bytes = (kPartStart + kPartSectors + 2048) * 512;
  params.partitions = {{kPartStart, kPartSectors}};
  g_disk = host_disk_create(params);
  if (!g_disk) return 1;
  g_fs = fs_mount("/dev/sda1");
  g_bdev = bdget(host_disk_devt(g_disk, 1));
  if (!g_fs || !g_bdev) return 1;

  bench::RateReporter rep("items_per_second");
  // The same hot region is written once before the runs without a session,
  // so that both phases read memory the disk has already reserved.
  {
    struct page *p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x11, PAGE_SIZE);
    for (uint64_t s = 0; s < kHotSectors; s += 8) do_io(p, kPartStart + s, true);
    __free_page(p);
  }

  // Rounds without and with a session alternate, so that a change in the
  // machine's load shows in both; the ratios are the medians of the rounds.
  bench::RatioTable ratios;
  for (int round = 0; round < kRounds; round++) {
    run_phase("no_session", rep, false);
    if (!start_session()) {
      fprintf(stderr, "cannot start a session\n");
      return 1;
    }
    preserve_hot_region();
    run_phase("live_session", rep, true);
    stop_session();
    ratios.add("read, live session:                 (target >= 0.9)",
               rep.ratio("live_session/read", "no_session/read"));
    ratios.add("write to preserved chunks:          (target >= 0.8)",
               rep.ratio("live_session/write_preserved", "no_session/write_preserved"));
    ratios.add("write to unpreserved chunks (copy): (no target)    ",
               rep.ratio("live_session/write_unpreserved", "no_session/write_preserved"));
  }

  ratios.print("ratios against no session (items per second, median of the rounds)");
  printf("  total_cow_pages after the drain:    %d\n", atomic_read(&total_cow_pages));

  bdput(g_bdev);
  fs_umount(g_fs);
  u_rmmod("kov");
  host_disk_destroy(g_disk);
  benchmark::Shutdown();
  return 0;
}
