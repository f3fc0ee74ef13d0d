// Small helpers shared by the block-layer tests: disks that clean up after
// themselves and synchronous bios.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/bio.h"
#include "host/blkdev.h"
#include "host/blkdev_file.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/wait.h"

struct disk_deleter {
  void operator()(host_disk *d) const { host_disk_destroy(d); }
};
using disk_ptr = std::unique_ptr<host_disk, disk_deleter>;

inline disk_ptr make_disk(const char *name, int major, std::vector<disk_partition> parts = {},
                          uint64_t size = 16ull << 20) {
  host_disk_params p;
  p.name = name;
  p.major = major;
  p.size_bytes = size;
  p.partitions = std::move(parts);
  return disk_ptr(host_disk_create(p));
}

inline disk_ptr make_disk(const host_disk_params &p) { return disk_ptr(host_disk_create(p)); }

// Back ends are made in the host library, which is built without RTTI, so
// the undefined-behaviour sanitizer's vptr check cannot see their dynamic
// type from code built with RTTI; these calls go around that check.
#define BLK_NO_VPTR __attribute__((no_sanitize("vptr")))
BLK_NO_VPTR inline int backend_read(disk_backend *be, uint64_t off, void *buf, size_t len) {
  return be->read(off, buf, len);
}
BLK_NO_VPTR inline int backend_write(disk_backend *be, uint64_t off, const void *buf, size_t len) {
  return be->write(off, buf, len);
}
BLK_NO_VPTR inline uint64_t backend_size(disk_backend *be) { return be->size_bytes(); }
struct backend_deleter {
  BLK_NO_VPTR void operator()(disk_backend *be) const { delete be; }
};
using backend_ptr = std::unique_ptr<disk_backend, backend_deleter>;

struct bdev_ref {
  struct block_device *bdev = nullptr;
  explicit bdev_ref(dev_t dev) : bdev(bdget(dev)) {}
  ~bdev_ref() {
    if (bdev) bdput(bdev);
  }
  bdev_ref(const bdev_ref &) = delete;
  bdev_ref &operator=(const bdev_ref &) = delete;
};

// A bio over freshly allocated pages, with a completion to wait on.
struct test_bio {
  struct bio *bio = nullptr;
  struct completion done;
  int error = 1;  // 1 until the bio has ended
  std::vector<struct page *> pages;

  static void end_io(struct bio *bio, int error) {
    test_bio *t = (test_bio *)bio->bi_private;
    t->error = error;
    complete(&t->done);
  }

  test_bio(struct block_device *bdev, unsigned long rw, sector_t sector, size_t bytes) {
    init_completion(&done);
    size_t npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio = bio_alloc(GFP_NOIO, (unsigned int)(npages ? npages : 1));
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_rw = rw;
    bio->bi_end_io = end_io;
    bio->bi_private = this;
    for (size_t off = 0; off < bytes; off += PAGE_SIZE) {
      struct page *p = alloc_page(GFP_KERNEL);
      memset(page_address(p), 0, PAGE_SIZE);
      pages.push_back(p);
      unsigned int len = (unsigned int)std::min<size_t>(PAGE_SIZE, bytes - off);
      EXPECT_EQ((int)len, bio_add_page(bio, p, len, 0));
    }
  }
  ~test_bio() {
    if (bio) bio_put(bio);
    for (struct page *p : pages) __free_page(p);
  }
  void fill(uint8_t v) {
    for (struct page *p : pages) memset(page_address(p), v, PAGE_SIZE);
  }
  uint8_t *data(size_t page) { return (uint8_t *)page_address(pages[page]); }
  void submit() { submit_bio((int)(bio->bi_rw & REQ_WRITE), bio); }
  int wait() {
    wait_for_completion(&done);
    return error;
  }
  bool ended() { return completion_done(&done); }
  int run() {
    submit();
    return wait();
  }
};
