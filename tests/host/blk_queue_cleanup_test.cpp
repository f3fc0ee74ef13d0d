// Queue cleanup: a queue being cleaned up takes no new calls of its request
// function, waits for the calls that entered it, and stays in memory while a
// disk added with it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/blkdev_internal.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> calls;
std::atomic<bool> let_go;

// Holds every bio until the test lets it go (bounded), then ends it.
void holding_mrf(struct request_queue *, struct bio *bio) {
  calls++;
  for (int i = 0; i < 10000 && !let_go; i++) std::this_thread::sleep_for(1ms);
  bio_endio(bio, 0);
}

void status_end_io(struct bio *bio, int err) {
  ((std::atomic<int> *)bio->bi_private)->store(err);
  bio_put(bio);
}

void submit(struct block_device *bdev, std::atomic<int> *status) {
  struct bio *bio = bio_alloc(GFP_NOIO, 0);
  bio->bi_bdev = bdev;
  bio->bi_private = status;
  bio->bi_end_io = status_end_io;
  generic_make_request(bio);
}

template <typename Pred>
bool within(Pred pred, int ms = 5000) {
  for (int i = 0; i < ms && !pred(); i++) std::this_thread::sleep_for(1ms);
  return pred();
}

struct queue_disk {
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  struct gendisk *disk = alloc_disk(1);
  queue_disk() {
    blk_queue_make_request(q, holding_mrf);
    disk->major = 249;
    snprintf(disk->disk_name, sizeof(disk->disk_name), "qc0");
    disk->queue = q;
    set_capacity(disk, 2048);
    add_disk(disk);
  }
};

TEST(BlkQueueCleanup, WaitsForTheRequestFunctionInProgress) {
  calls = 0;
  let_go = false;
  queue_disk d;
  struct block_device *bdev = bdget(MKDEV(249, 0));
  ASSERT_NE(nullptr, bdev);
  ASSERT_EQ(0, blkdev_get(bdev, FMODE_READ, nullptr));

  std::atomic<int> first{1};
  std::thread submitter([&] { submit(bdev, &first); });
  ASSERT_TRUE(within([] { return calls == 1; }));

  del_gendisk(d.disk);
  std::atomic<bool> cleaned{false};
  std::thread cleaner([&] {
    blk_cleanup_queue(d.q);
    cleaned = true;
  });
  // Bounded: the cleanup must still be waiting for the call in progress.
  EXPECT_FALSE(within([&] { return cleaned.load(); }, 300));
  let_go = true;
  EXPECT_TRUE(within([&] { return cleaned.load(); }));
  submitter.join();
  cleaner.join();
  EXPECT_EQ(0, first.load());

  // The disk is gone: a later bio of the open device ends with -EIO.
  std::atomic<int> late{1};
  submit(bdev, &late);
  EXPECT_EQ(-EIO, late.load());
  EXPECT_EQ(1, calls.load());
  blkdev_put(bdev, FMODE_READ);
  bdput(bdev);
  put_disk(d.disk);
}

TEST(BlkQueueCleanup, ADyingQueueStillReachableThroughItsDiskTakesNoCalls) {
  calls = 0;
  let_go = true;
  queue_disk d;
  struct block_device *bdev = bdget(MKDEV(249, 0));
  ASSERT_NE(nullptr, bdev);
  ASSERT_EQ(0, blkdev_get(bdev, FMODE_READ, nullptr));

  // Cleaned up while the disk is still added: the disk keeps the queue in
  // memory, and the queue turns every bio away.
  blk_cleanup_queue(d.q);
  std::atomic<int> status{1};
  submit(bdev, &status);
  EXPECT_EQ(-EIO, status.load());
  EXPECT_EQ(0, calls.load());

  blkdev_put(bdev, FMODE_READ);
  bdput(bdev);
  del_gendisk(d.disk);
  put_disk(d.disk);  // the queue goes with the disk
}

}  // namespace
