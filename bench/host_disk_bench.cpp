// Raw speed of the host's memory disk: bios submitted with submit_bio and
// waited for, 4 KiB random and 1 MiB sequential, reads and writes, from 1 and
// 8 submitting threads. The baseline that the driver's own benchmarks are
// read against.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "host/disk.h"
#include "host/kernel.h"

namespace {

// Measures one request at a time per benchmark thread. main creates the disk, writes it through
// once and takes the block device before the benchmarks run, since every thread reads bench_bdev
// without a lock. Each BM_ function passes its direction, size and pattern to disk_io, which
// submits a bio and sleeps until bench_end_io completes the completion on its own stack. The
// device is put before the disk is destroyed.
const uint64_t disk_bytes = 1ull << 30;
host_disk *bench_disk;
struct block_device *bench_bdev;

void bench_end_io(struct bio *bio, int) { complete((struct completion *)bio->bi_private); }

// io_bytes must be a multiple of PAGE_SIZE: the page count rounds down, and a remainder would fail
// the bi_size check below. The pages are allocated once and reused by every bio.
void disk_io(benchmark::State &state, bool write, size_t io_bytes, bool random) {
  size_t nr_pages = io_bytes / PAGE_SIZE;
  std::vector<struct page *> pages(nr_pages);
  for (auto &p : pages) {
    p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x5a, PAGE_SIZE);
  }
  struct completion done;
  init_completion(&done);
  // A seed per thread gives each its own offsets, the same from run to run.
  std::mt19937_64 rng((uint64_t)state.thread_index() + 1);
  // Sequential threads each walk a region of their own.
  uint64_t region = disk_bytes / (uint64_t)state.threads();
  // With 8 threads a region is 128 MiB, so thread 3 starts at 384 MiB and wraps after 128 requests
  // of 1 MiB.
  uint64_t base = region * (uint64_t)state.thread_index(), pos = 0;
  for (auto _ : state) {
    uint64_t offset;
    if (random) {
      offset = (rng() % (disk_bytes / io_bytes)) * io_bytes;
    } else {
      if (pos + io_bytes > region) pos = 0;
      offset = base + pos;
      pos += io_bytes;
    }
    struct bio *bio = bio_alloc(GFP_NOIO, (unsigned int)nr_pages);
    bio->bi_bdev = bench_bdev;
    bio->bi_sector = offset >> 9;
    for (struct page *p : pages) bio_add_page(bio, p, PAGE_SIZE, 0);
    // bio_add_page may take less than asked, which would overstate the byte count reported at the
    // end.
    if (bio->bi_size != io_bytes) {
      state.SkipWithError("the queue's limits cut the bio");
      bio_put(bio);
      break;
    }
    bio->bi_end_io = bench_end_io;
    bio->bi_private = &done;
    // Must precede the submission, or the previous request's completion could end this wait early.
    reinit_completion(&done);
    submit_bio(write ? WRITE : READ, bio);
    wait_for_completion(&done);
    bool ok = bio_flagged(bio, BIO_UPTODATE);
    bio_put(bio);
    if (!ok) {
      state.SkipWithError("I/O error");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)io_bytes);
  for (auto p : pages) __free_page(p);
}

void BM_HostDisk_RandRead4K(benchmark::State &s) { disk_io(s, false, 4096, true); }
void BM_HostDisk_RandWrite4K(benchmark::State &s) { disk_io(s, true, 4096, true); }
void BM_HostDisk_SeqRead1M(benchmark::State &s) { disk_io(s, false, 1 << 20, false); }
void BM_HostDisk_SeqWrite1M(benchmark::State &s) { disk_io(s, true, 1 << 20, false); }

// Threads sleep while a bio is in flight, so rates need wall-clock time rather than processor
// time.
BENCHMARK(BM_HostDisk_RandRead4K)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostDisk_RandWrite4K)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostDisk_SeqRead1M)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HostDisk_SeqWrite1M)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  host_disk_params p;
  p.name = "sdb";
  p.size_bytes = disk_bytes;
  bench_disk = host_disk_create(p);
  if (!bench_disk) return 1;
  // Touch every page once, so that reads measure copies, not first faults.
  std::vector<char> buf(1 << 20, 1);
  for (uint64_t off = 0; off < disk_bytes; off += buf.size())
    host_disk_write_raw(bench_disk, off >> 9, buf.data(), buf.size());
  bench_bdev = bdget(host_disk_devt(bench_disk));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bdput(bench_bdev);
  host_disk_destroy(bench_disk);
  return 0;
}
