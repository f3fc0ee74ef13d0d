// A bio on freshly allocated pages that a test submits and waits for: its
// end routine records the error and completes `done`. The pages hold `data`
// for a write (zeros without it) and what the device returned after a read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kernel.h"

struct test_bio {
  struct bio *b = nullptr;
  std::vector<struct page *> pages;
  size_t len;
  struct completion done;
  int error = 1;

  test_bio(struct block_device *bdev, sector_t sector, size_t len_, bool write, const uint8_t *data = nullptr)
      : len(len_) {
    init_completion(&done);
    size_t n = (len + PAGE_SIZE - 1) / PAGE_SIZE;
    b = bio_alloc(GFP_KERNEL, (unsigned)(n ? n : 1));
    b->bi_bdev = bdev;
    b->bi_sector = sector;
    b->bi_rw = write ? WRITE : READ;
    b->bi_private = this;
    b->bi_end_io = [](struct bio *bio, int err) {
      test_bio *t = (test_bio *)bio->bi_private;
      t->error = err;
      complete(&t->done);
    };
    for (size_t i = 0; i < n; i++) {
      struct page *p = alloc_page(GFP_KERNEL);
      size_t piece = std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE);
      if (data)
        memcpy(page_address(p), data + i * PAGE_SIZE, piece);
      else
        memset(page_address(p), 0, PAGE_SIZE);
      bio_add_page(b, p, (unsigned)piece, 0);
      pages.push_back(p);
    }
  }
  ~test_bio() {
    for (struct page *p : pages) __free_page(p);
    bio_put(b);
  }
  void submit() { generic_make_request(b); }
  int wait() {
    wait_for_completion(&done);
    return error;
  }
  int run() {
    submit();
    return wait();
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < pages.size(); i++)
      memcpy(v.data() + i * PAGE_SIZE, page_address(pages[i]),
             std::min<size_t>(PAGE_SIZE, len - i * PAGE_SIZE));
    return v;
  }
};
