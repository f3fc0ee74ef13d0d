// The base block driver: disks over a disk_backend, with completion workers,
// injected I/O errors, holding and an operation log for tests.
//
// Path of a bio: the queue's request function (disk_make_request) counts it
// in flight, parks it if the test holds its direction, and appends it to the
// queue of the completion worker of the submitting thread (threads are spread
// over the workers in turn; there is no lock shared by all submitters). The
// worker checks the bio, moves the data directly between the bio's pages and
// the back end, and ends the bio inside host_enter_irq/host_exit_irq:
// bi_end_io runs in completion context and must not sleep. With
// complete_inline the submitter does all of this itself.
//
// Data access is serialised per 128 KiB stripe of the disk (a read-write lock
// per stripe, one held at a time), so overlapping requests never race on the
// memory back end; requests to different stripes do not meet at all.
//
// Requests without data (a flush of bi_size 0) flush the back end and are
// neither held, counted nor logged. REQ_DISCARD zeroes its range.
#include "host/disk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/blkdev_internal.h"
#include "host/internal.h"
#include "host/printk.h"

namespace {

const unsigned int stripe_shift = 17;  // 128 KiB
const size_t nr_stripes = 512;

struct alignas(64) stripe_lock {
  std::shared_mutex m;
};

struct disk_worker {
  std::mutex m;
  std::condition_variable cv;
  struct bio_list queue;            // m
  bool idle = false;                // m: waiting on cv
  bool stop = false;                // m
  std::atomic<bool> queued{false};  // queue not empty; set under m, read without it
  std::thread thread;
};

// How long a worker that ran out of bios looks for more before it sleeps: a
// submitter that waits for each bio submits its next one within this time,
// and finds the worker awake.
const auto worker_spin = std::chrono::microseconds(20);

inline void cpu_relax() { __builtin_ia32_pause(); }

struct fail_range {
  uint64_t start, nr;
  bool reads, writes;
};

// What host_disk_backend hands out: the disk's back end, except that a write
// through it raises the disk's write generation as an ended write bio does,
// so read-ahead of the disk's open files never serves what it overwrote.
class noted_backend final : public disk_backend {
 public:
  explicit noted_backend(host_disk *d) : d_(d) {}
  uint64_t size_bytes() const override;
  int read(uint64_t offset, void *dst, size_t len) override;
  int write(uint64_t offset, const void *src, size_t len) override;
  int flush() override;

 private:
  host_disk *d_;
};

}  // namespace

struct host_disk {
  host_disk_params params;
  disk_backend *backend = nullptr;
  struct gendisk *gd = nullptr;
  struct request_queue *q = nullptr;
  uint64_t nr_sects = 0;

  std::vector<std::unique_ptr<disk_worker>> workers;

  // Bios between the request function and the return of their bi_end_io.
  std::atomic<long> inflight{0};
  std::mutex idle_m;
  std::condition_variable idle_cv;

  std::unique_ptr<stripe_lock[]> stripes;

  std::atomic<int> hold_on{0};  // any direction held (fast test)
  std::mutex hold_m;
  std::condition_variable hold_cv;
  bool hold_reads = false, hold_writes = false;  // hold_m
  struct bio_list held;                          // hold_m
  size_t nr_held = 0;                            // hold_m

  std::atomic<int> nr_fail{0};
  std::mutex fail_m;
  std::vector<fail_range> fails;  // fail_m

  std::atomic<bool> recording{false};
  std::mutex log_m;
  std::vector<disk_op> ops;  // log_m
  uint64_t next_seq = 1;     // log_m

  std::atomic<uint64_t> nr_reads{0}, nr_writes{0};

  noted_backend outer{this};
};

namespace {

uint64_t noted_backend::size_bytes() const { return d_->backend->size_bytes(); }
int noted_backend::read(uint64_t offset, void *dst, size_t len) {
  return d_->backend->read(offset, dst, len);
}
int noted_backend::write(uint64_t offset, const void *src, size_t len) {
  int ret = d_->backend->write(offset, src, len);
  host_disk_note_write(d_->gd);
  return ret;
}
int noted_backend::flush() { return d_->backend->flush(); }

const struct block_device_operations host_disk_fops = {nullptr, nullptr, nullptr, nullptr};

// Moves bytes between memory and the back end, one stripe lock at a time.
class stripe_access {
 public:
  stripe_access(host_disk *d, bool write) : d_(d), write_(write) {}
  ~stripe_access() { drop(); }
  int io(uint64_t offset, char *buf, size_t len) {
    while (len) {
      uint64_t stripe = offset >> stripe_shift;
      size_t piece = (size_t)std::min<uint64_t>(len, ((stripe + 1) << stripe_shift) - offset);
      take(stripe % nr_stripes);
      int ret = write_ ? d_->backend->write(offset, buf, piece) : d_->backend->read(offset, buf, piece);
      if (ret) return ret;
      offset += piece;
      buf += piece;
      len -= piece;
    }
    return 0;
  }

 private:
  void take(size_t idx) {
    if (held_ == (long)idx) return;
    drop();
    if (write_)
      d_->stripes[idx].m.lock();
    else
      d_->stripes[idx].m.lock_shared();
    held_ = (long)idx;
  }
  void drop() {
    if (held_ < 0) return;
    if (write_)
      d_->stripes[held_].m.unlock();
    else
      d_->stripes[held_].m.unlock_shared();
    held_ = -1;
  }
  host_disk *d_;
  bool write_;
  long held_ = -1;
};

bool touches_fail_range(host_disk *d, uint64_t sector, uint64_t nr, bool write) {
  if (!d->nr_fail.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(d->fail_m);
  for (const fail_range &f : d->fails) {
    if (!(write ? f.writes : f.reads)) continue;
    if (sector < f.start + f.nr && f.start < sector + nr) return true;
  }
  return false;
}

// Parks the bio when its direction is held. True when parked.
bool hold_bio(host_disk *d, struct bio *bio, bool write) {
  if (!d->hold_on.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(d->hold_m);
  if (!(write ? d->hold_writes : d->hold_reads)) return false;
  bio_list_add(&d->held, bio);
  d->nr_held++;
  d->hold_cv.notify_all();
  return true;
}

int zero_range(host_disk *d, uint64_t offset, uint64_t len) {
  static const char zeros[64 << 10] = {};
  stripe_access sa(d, true);
  while (len) {
    size_t piece = (size_t)std::min<uint64_t>(len, sizeof(zeros));
    int ret = sa.io(offset, (char *)zeros, piece);
    if (ret) return ret;
    offset += piece;
    len -= piece;
  }
  return 0;
}

// Carries a checked bio out on the back end: 0 or a negative error.
int do_data(host_disk *d, struct bio *bio, bool write) {
  uint64_t offset = bio->bi_sector << 9;
  if (bio->bi_rw & REQ_DISCARD) return zero_range(d, offset, bio->bi_size);
  if (bio->bi_rw & REQ_WRITE_SAME) {
    // One block of data repeated over the whole range.
    struct bio_vec *bv = bio->bi_vcnt > bio->bi_idx ? bio_iovec(bio) : nullptr;
    if (!bv || !bv->bv_page || bv->bv_len < 512 || (bv->bv_len & 511)) return -EIO;
    char *src = (char *)page_address(bv->bv_page) + bv->bv_offset;
    stripe_access sa(d, true);
    for (uint64_t done = 0; done < bio->bi_size;) {
      size_t piece = (size_t)std::min<uint64_t>(bv->bv_len, bio->bi_size - done);
      int ret = sa.io(offset + done, src, piece);
      if (ret) return ret;
      done += piece;
    }
    return 0;
  }
  // The pieces from bi_idx on must cover bi_size; a caller may have lowered
  // bi_size below them (the rest of the last pieces is then left alone).
  uint64_t covered = 0;
  for (unsigned int i = bio->bi_idx; i < bio->bi_vcnt && covered < bio->bi_size; i++) {
    if (!bio->bi_io_vec[i].bv_page || bio->bi_io_vec[i].bv_offset + bio->bi_io_vec[i].bv_len > PAGE_SIZE)
      return -EIO;
    covered += bio->bi_io_vec[i].bv_len;
  }
  if (covered < bio->bi_size) return -EIO;
  stripe_access sa(d, write);
  uint64_t left = bio->bi_size;
  for (unsigned int i = bio->bi_idx; left; i++) {
    struct bio_vec *bv = &bio->bi_io_vec[i];
    size_t len = (size_t)std::min<uint64_t>(bv->bv_len, left);
    int ret = sa.io(offset, (char *)page_address(bv->bv_page) + bv->bv_offset, len);
    if (ret) return ret;
    offset += len;
    left -= len;
  }
  return 0;
}

// A write raises the disk's write generation here, with the disk at hand,
// after its data reached the back end and before its end routine runs.
void bio_done(host_disk *d, struct bio *bio, int error) {
  host_enter_irq();
  if (host_bio_writes(bio)) host_disk_note_write(d->gd);
  host_bio_endio_noted(bio, error);
  host_exit_irq();
  if (d->inflight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> g(d->idle_m);
    d->idle_cv.notify_all();
  }
}

// Everything after the queue: checks, data, log, completion.
void process_bio(host_disk *d, struct bio *bio) {
  bool write = host_bio_writes(bio);
  int error = 0;
  if (!bio->bi_size) {
    if (bio->bi_rw & REQ_FLUSH) error = d->backend->flush();
    bio_done(d, bio, error);
    return;
  }
  uint64_t nr = bio->bi_size >> 9;
  if ((bio->bi_size & 511) || bio->bi_sector > d->nr_sects || nr > d->nr_sects - bio->bi_sector ||
      (write && d->params.read_only))
    error = -EIO;
  else if (touches_fail_range(d, bio->bi_sector, nr, write))
    error = -EIO;
  else {
    if (bio->bi_rw & REQ_FLUSH) error = d->backend->flush();
    if (!error) error = do_data(d, bio, write);
    (write ? d->nr_writes : d->nr_reads).fetch_add(1, std::memory_order_relaxed);
  }
  if (d->recording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(d->log_m);
    d->ops.push_back({d->next_seq++, write, bio->bi_sector, (uint32_t)nr, error});
  }
  bio_done(d, bio, error);
}

void worker_main(host_disk *d, disk_worker *w, int index) {
  char comm[32];
  snprintf(comm, sizeof(comm), "%s/io%d", d->params.name.c_str(), index);
  host_task_init_kernel(comm);
  std::unique_lock<std::mutex> lk(w->m);
  for (;;) {
    if (bio_list_empty(&w->queue) && !w->stop) {
      lk.unlock();
      auto until = std::chrono::steady_clock::now() + worker_spin;
      for (unsigned int i = 1; !w->queued.load(std::memory_order_acquire); i++) {
        cpu_relax();
        if (!(i & 63) && std::chrono::steady_clock::now() > until) break;
      }
      lk.lock();
    }
    while (bio_list_empty(&w->queue) && !w->stop) {
      w->idle = true;
      w->cv.wait(lk);
      w->idle = false;
    }
    if (bio_list_empty(&w->queue)) break;
    struct bio *bio = bio_list_get(&w->queue);
    w->queued.store(false, std::memory_order_relaxed);
    lk.unlock();
    while (bio) {
      struct bio *next = bio->bi_next;
      bio->bi_next = nullptr;
      process_bio(d, bio);
      bio = next;
    }
    lk.lock();
  }
  lk.unlock();
  host_task_exit();
}

void queue_on_worker(host_disk *d, disk_worker *w, struct bio *first) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(w->m);
    while (first) {
      struct bio *next = first->bi_next;
      bio_list_add(&w->queue, first);
      first = next;
    }
    w->queued.store(true, std::memory_order_release);
    wake = w->idle;
  }
  (void)d;
  if (wake) w->cv.notify_one();
}

// Each submitting thread keeps to one worker (threads are spread over the
// workers in turn), so one thread's bios reach the back end in the order it
// submitted them.
std::atomic<unsigned int> next_thread_slot{0};
thread_local unsigned int thread_slot = next_thread_slot.fetch_add(1, std::memory_order_relaxed);

disk_worker *pick_worker(host_disk *d) { return d->workers[thread_slot % d->workers.size()].get(); }

void disk_make_request(struct request_queue *q, struct bio *bio) {
  host_disk *d = (host_disk *)q->queuedata;
  d->inflight.fetch_add(1, std::memory_order_acq_rel);
  // Held here, on the submitter's path, so the hold keeps submission order.
  if (bio->bi_size && hold_bio(d, bio, host_bio_writes(bio))) return;
  if (d->params.complete_inline) {
    process_bio(d, bio);
    return;
  }
  bio->bi_next = nullptr;
  queue_on_worker(d, pick_worker(d), bio);
}

bool params_valid(const host_disk_params &p, uint64_t nr_sects) {
  if (p.name.empty() || p.name.size() >= DISK_NAME_LEN) {
    fprintf(stderr, "host_disk_create: bad disk name \"%s\"\n", p.name.c_str());
    return false;
  }
  if (p.minors < 1 || p.major <= 0 || p.first_minor < 0 || p.first_minor + p.minors > (int)MINORMASK) {
    fprintf(stderr, "host_disk_create: %s: bad device numbers\n", p.name.c_str());
    return false;
  }
  if (p.partitions.size() >= (size_t)p.minors) {
    fprintf(stderr, "host_disk_create: %s: %zu partitions need more than %d minors\n", p.name.c_str(),
            p.partitions.size(), p.minors);
    return false;
  }
  for (const disk_partition &part : p.partitions) {
    if (part.start_sect > nr_sects || part.nr_sects > nr_sects - part.start_sect) {
      fprintf(stderr, "host_disk_create: %s: a partition lies beyond the end of the disk\n", p.name.c_str());
      return false;
    }
  }
  return true;
}

void free_disk(host_disk *d) {
  for (auto &w : d->workers) {
    {
      std::lock_guard<std::mutex> g(w->m);
      w->stop = true;
    }
    w->cv.notify_one();
    if (w->thread.joinable()) w->thread.join();
  }
  if (d->gd) put_disk(d->gd);
  if (d->q) blk_cleanup_queue(d->q);
  delete d->backend;
  delete d;
}

}  // namespace

host_disk *host_disk_create(const host_disk_params &params) {
  host_disk *d = new host_disk;
  d->params = params;
  d->backend = params.backend                ? params.backend
               : params.image_path.empty() ? disk_backend_mem(params.size_bytes)
                                           : disk_backend_file(params.image_path, params.read_only);
  d->params.backend = nullptr;
  if (!d->backend) {
    delete d;
    return nullptr;
  }
  d->nr_sects = d->backend->size_bytes() >> 9;
  if (d->params.partitions.empty()) d->params.partitions = host_read_mbr(d->backend);
  if (!params_valid(d->params, d->nr_sects)) {
    free_disk(d);
    return nullptr;
  }
  for (int i = 0; i < d->params.minors; i++) {
    if (host_blkdev_dev_taken(MKDEV(d->params.major, d->params.first_minor + i))) {
      fprintf(stderr, "host_disk_create: %s: device number (%d,%d) is taken\n", d->params.name.c_str(),
              d->params.major, d->params.first_minor + i);
      free_disk(d);
      return nullptr;
    }
  }
  if (host_blkdev_name_taken(d->params.name.c_str())) {
    fprintf(stderr, "host_disk_create: the name %s is taken\n", d->params.name.c_str());
    free_disk(d);
    return nullptr;
  }
  d->stripes.reset(new stripe_lock[nr_stripes]);
  bio_list_init(&d->held);

  d->q = host_alloc_queue_nofault();
  d->gd = host_alloc_disk_nofault(d->params.minors);
  if (!d->q || !d->gd) {
    fprintf(stderr, "host_disk_create: %s: out of memory\n", d->params.name.c_str());
    free_disk(d);
    return nullptr;
  }
  d->q->queuedata = d;
  d->q->make_request_fn = disk_make_request;
  blk_queue_max_hw_sectors(d->q, d->params.max_hw_sectors);
  blk_queue_max_segments(d->q, d->params.max_segments);
  blk_queue_physical_block_size(d->q, d->params.physical_block_size);

  struct gendisk *gd = d->gd;
  gd->major = d->params.major;
  gd->first_minor = d->params.first_minor;
  snprintf(gd->disk_name, sizeof(gd->disk_name), "%s", d->params.name.c_str());
  gd->fops = &host_disk_fops;
  gd->queue = d->q;
  gd->private_data = d;
  set_capacity(gd, d->nr_sects);
  for (size_t i = 0; i < d->params.partitions.size(); i++) {
    const disk_partition &p = d->params.partitions[i];
    if (p.nr_sects) host_disk_add_partition(gd, (int)i + 1, p.start_sect, p.nr_sects);
  }

  int n = d->params.completion_workers > 0 ? d->params.completion_workers : 1;
  for (int i = 0; i < n; i++) {
    d->workers.emplace_back(new disk_worker);
    bio_list_init(&d->workers.back()->queue);
  }
  for (int i = 0; i < n; i++) {
    disk_worker *w = d->workers[(size_t)i].get();
    w->thread = std::thread(worker_main, d, w, i);
  }
  add_disk(gd);
  return d;
}

void host_disk_destroy(host_disk *d) {
  if (!d) return;
  del_gendisk(d->gd);
  host_disk_release(d);
  {
    std::unique_lock<std::mutex> lk(d->idle_m);
    d->idle_cv.wait(lk, [d] { return d->inflight.load(std::memory_order_acquire) == 0; });
  }
  free_disk(d);
}

struct gendisk *host_disk_gendisk(host_disk *d) {
  return d->gd;
}

int host_disk_flush_gendisk(struct gendisk *disk) {
  if (!disk || disk->fops != &host_disk_fops) return -ENODEV;
  return ((host_disk *)disk->private_data)->backend->flush();
}
dev_t host_disk_devt(host_disk *d, int partno) {
  return MKDEV(d->params.major, d->params.first_minor + partno);
}
disk_backend *host_disk_backend(host_disk *d) { return &d->outer; }

static int raw_io(host_disk *d, uint64_t sector, char *buf, size_t len, bool write) {
  uint64_t size = d->nr_sects << 9;
  if (sector > d->nr_sects || len > size - (sector << 9)) return -EINVAL;
  stripe_access sa(d, write);
  return sa.io(sector << 9, buf, len);
}

int host_disk_read_raw(host_disk *d, uint64_t sector, void *buf, size_t len) {
  return raw_io(d, sector, (char *)buf, len, false);
}

int host_disk_write_raw(host_disk *d, uint64_t sector, const void *buf, size_t len) {
  int ret = raw_io(d, sector, (char *)buf, len, true);
  host_disk_note_write(d->gd);
  return ret;
}

void host_disk_fail_range(host_disk *d, uint64_t start, uint64_t nr, bool reads, bool writes) {
  std::lock_guard<std::mutex> g(d->fail_m);
  d->fails.push_back({start, nr, reads, writes});
  d->nr_fail.store((int)d->fails.size(), std::memory_order_release);
}

void host_disk_clear_failures(host_disk *d) {
  std::lock_guard<std::mutex> g(d->fail_m);
  d->fails.clear();
  d->nr_fail.store(0, std::memory_order_release);
}

void host_disk_hold(host_disk *d, bool reads, bool writes) {
  std::lock_guard<std::mutex> g(d->hold_m);
  d->hold_reads = reads;
  d->hold_writes = writes;
  d->hold_on.store(reads || writes, std::memory_order_release);
}

void host_disk_release(host_disk *d) {
  struct bio *held;
  {
    std::lock_guard<std::mutex> g(d->hold_m);
    d->hold_reads = d->hold_writes = false;
    d->hold_on.store(0, std::memory_order_release);
    held = bio_list_get(&d->held);
    d->nr_held = 0;
  }
  // One worker takes them all, so they reach the back end in arrival order.
  if (held) queue_on_worker(d, pick_worker(d), held);
}

size_t host_disk_held(host_disk *d) {
  std::lock_guard<std::mutex> g(d->hold_m);
  return d->nr_held;
}

bool host_disk_wait_held(host_disk *d, size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(d->hold_m);
  return d->hold_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [d, n] { return d->nr_held >= n; });
}

void host_disk_record(host_disk *d, bool on) { d->recording.store(on, std::memory_order_release); }

std::vector<disk_op> host_disk_ops(host_disk *d) {
  std::lock_guard<std::mutex> g(d->log_m);
  return d->ops;
}

void host_disk_clear_ops(host_disk *d) {
  std::lock_guard<std::mutex> g(d->log_m);
  d->ops.clear();
}

uint64_t host_disk_reads(host_disk *d) { return d->nr_reads.load(std::memory_order_relaxed); }
uint64_t host_disk_writes(host_disk *d) { return d->nr_writes.load(std::memory_order_relaxed); }
