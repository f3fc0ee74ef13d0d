// Bio submission, bio_split, bio_add_page limits, and block devices, disks
// and majors of the host's block layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

// A driver-style disk with its own request function, made the way a driver
// makes one: alloc_disk, blk_alloc_queue, add_disk.
struct driver_disk {
  // Null once remove() has run, which is how a second teardown knows there is nothing left to do.
  struct gendisk *disk = nullptr;
  struct request_queue *q = nullptr;
  driver_disk(const char *name, int major, make_request_fn *fn,
              const struct block_device_operations *fops = nullptr, sector_t capacity = 2048) {
    // The request function, operations, queue pointer and capacity are all set before add_disk,
    // because from that call on the device number can be looked up and bios can arrive.
    q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, fn);
    disk = alloc_disk(1);
    disk->major = major;
    disk->first_minor = 0;
    snprintf(disk->disk_name, sizeof(disk->disk_name), "%s", name);
    disk->fops = fops;
    disk->queue = q;
    // Capacity counts 512-byte sectors, so the default 2048 makes a 1 MiB disk.
    set_capacity(disk, capacity);
    add_disk(disk);
  }
  ~driver_disk() { remove(); }
  // A test may call this early to study a device that outlives its disk; the destructor then finds
  // disk null and returns. The queue goes last because the disk points at it until it is deleted
  // and put.
  void remove() {
    if (!disk) return;
    del_gendisk(disk);
    put_disk(disk);
    blk_cleanup_queue(q);
    disk = nullptr;
  }
  // Reads the major through disk, so it must be called before remove(); a test that needs the
  // number afterwards has to save it first.
  dev_t devt() const { return MKDEV(disk->major, 0); }
};

// --- generic_make_request and the task's bio_list -------------------------

std::vector<std::string> events;
// Set for each case by the test and read by stacking_mrf while it handles A.
bool clear_list_in_a;

// Drops the one reference bio_alloc gave, so each bio is freed as it completes and the live count
// can return to its starting value.
void label_end_io(struct bio *bio, int) { bio_put(bio); }

// The bio has no data pieces. Its label is stored in the bi_private pointer value itself, so there
// is nothing extra to allocate or free.
struct bio *labelled_bio(struct block_device *bdev, char label) {
  struct bio *bio = bio_alloc(GFP_NOIO, 0);
  bio->bi_bdev = bdev;
  bio->bi_private = (void *)(intptr_t)label;
  bio->bi_end_io = label_end_io;
  return bio;
}

// A submits B and C; B submits D.
void stacking_mrf(struct request_queue *, struct bio *bio) {
  char label = (char)(intptr_t)bio->bi_private;
  events.push_back(std::string("enter ") + label);
  // The list belongs to the generic_make_request call that is running this function. It is put
  // back before A returns, so that the outer call finds its own list again and can finish with it.
  struct bio_list *saved = current->bio_list;
  if (label == 'A') {
    // With no list on the task, generic_make_request sees no submission in progress and dispatches
    // B and C inside this frame instead of queuing them.
    if (clear_list_in_a) current->bio_list = nullptr;
    generic_make_request(labelled_bio(bio->bi_bdev, 'B'));
    generic_make_request(labelled_bio(bio->bi_bdev, 'C'));
    current->bio_list = saved;
  } else if (label == 'B') {
    generic_make_request(labelled_bio(bio->bi_bdev, 'D'));
  }
  events.push_back(std::string("leave ") + label);
  // Must stay last: completion runs label_end_io, which frees the bio.
  bio_endio(bio, 0);
}

// In the parked case A leaves B and C on the list, and B then adds D behind C, so D runs last. In
// the cleared case B is dispatched by a nested call with its own list, which is drained before
// that call returns, so D runs ahead of C.
TEST(BlkSubmit, BioListParksNestedBiosOrDispatchesAtOnceWhenCleared) {
  struct {
    bool clear;
    std::vector<std::string> expect;
  } cases[] = {
      // Parked: each runs after the function that submitted it, FIFO.
      {false, {"enter A", "leave A", "enter B", "leave B", "enter C", "leave C", "enter D", "leave D"}},
      // Cleared in A: B and C run inside A; D, submitted by B while B's own
      // dispatch list is active, runs when B returns.
      {true, {"enter A", "enter B", "leave B", "enter D", "leave D", "enter C", "leave C", "leave A"}},
  };
  driver_disk dd("stk0", 250, stacking_mrf);
  bdev_ref ref(dd.devt());
  ASSERT_NE(nullptr, ref.bdev);
  for (auto &c : cases) {
    SCOPED_TRACE(c.clear ? "cleared" : "parked");
    events.clear();
    clear_list_in_a = c.clear;
    long bios_before = host_bios_live();
    generic_make_request(labelled_bio(ref.bdev, 'A'));
    EXPECT_EQ(c.expect, events);
    // The outermost submission must leave the task without a list; a leftover one would make the
    // next submission park its bio with nobody to run it.
    EXPECT_EQ(nullptr, current->bio_list);
    EXPECT_EQ(bios_before, host_bios_live());
  }
}

// --- partitions: remapping and the end-of-device check ---------------------

struct seen_bio {
  struct block_device *bdev;
  sector_t sector;
};
std::vector<seen_bio> seen;
// The disk's own request function, saved so that watching_mrf can forward to it and the data still
// reaches the disk.
make_request_fn *lower_mrf;

void watching_mrf(struct request_queue *q, struct bio *bio) {
  // Recorded before forwarding, so the entry shows the device and sector exactly as the queue
  // received them.
  seen.push_back({bio->bi_bdev, bio->bi_sector});
  lower_mrf(q, bio);
}

// The layout pairs are start and length in sectors: p1 covers 2048 to 6143 and p2 covers 8192 to
// 16383. Sector 10 of p2 must therefore reach the queue as 8202. A 4096-byte bio spans 8 sectors,
// so one at p1 sector 4088 just fits, while one at 4092 would end at 4100, past the length of
// 4096.
TEST(BlkSubmit, PartitionBiosReachTheQueueAsWholeDiskBiosAndOutOfRangeOnesFail) {
  disk_ptr disk = make_disk("sdr", 8, {{2048, 4096}, {8192, 8192}});
  ASSERT_TRUE(disk);
  struct request_queue *q = host_disk_gendisk(disk.get())->queue;
  lower_mrf = q->make_request_fn;
  q->make_request_fn = watching_mrf;
  // Declared after disk, so these references are dropped before the disk is destroyed.
  bdev_ref whole(host_disk_devt(disk.get(), 0));
  bdev_ref p1(host_disk_devt(disk.get(), 1)), p2(host_disk_devt(disk.get(), 2));
  ASSERT_TRUE(whole.bdev && p1.bdev && p2.bdev);
  uint64_t disk_sects = 32768;

  struct {
    const char *what;
    struct block_device *bdev;
    sector_t sector;
    size_t bytes;
    int error;
    sector_t abs;  // where the queue must see it
  } cases[] = {
      {"p2 inside", p2.bdev, 10, 4096, 0, 8202},
      {"p1 last page", p1.bdev, 4096 - 8, 4096, 0, 2048 + 4088},
      {"p1 crossing its end", p1.bdev, 4096 - 4, 4096, -EIO, 0},
      {"p1 beyond its end", p1.bdev, 5000, 512, -EIO, 0},
      {"disk last page", whole.bdev, disk_sects - 8, 4096, 0, disk_sects - 8},
      {"disk crossing its end", whole.bdev, disk_sects - 1, 4096, -EIO, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    test_bio t(c.bdev, WRITE, c.sector, c.bytes);
    t.fill(0x5a);
    EXPECT_EQ(c.error, t.run());
    if (c.error) {
      EXPECT_TRUE(seen.empty()) << "a failed bio must not reach the queue";
      EXPECT_FALSE(bio_flagged(t.bio, BIO_UPTODATE));
      continue;
    }
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(whole.bdev, seen[0].bdev);
    EXPECT_EQ(c.abs, seen[0].sector);
    std::vector<uint8_t> raw(c.bytes);
    // Reads by absolute disk sector, without going through the partition, which proves the data
    // landed at the remapped place and not merely that the bio was relabelled.
    ASSERT_EQ(0, host_disk_read_raw(disk.get(), c.abs, raw.data(), raw.size()));
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, 0x5a), raw);
  }
  q->make_request_fn = lower_mrf;
}

// --- bio_split --------------------------------------------------------------

struct parent_state {
  // Counts completions, so that both an early end and a repeated one show up.
  int ends = 0;
  int error = 0;
};

// Does not put the bio: the test still inspects its flags after completion and releases it itself.
void parent_end_io(struct bio *bio, int error) {
  parent_state *s = (parent_state *)bio->bi_private;
  s->ends++;
  s->error = error;
}

// The parent waits for three events, the end of each half and the caller's release, in whatever
// order they come. The first error is kept: in the third case -EIO from half 1 stays although half
// 2 later ends with -ENOSPC.
TEST(BlkSplit, HalvesShareThePageAndTheParentEndsOnceWithTheFirstError) {
  // Events in order: 1 / 2 end a half with the error given, R releases.
  struct step {
    char what;
    int error;
  };
  struct {
    std::vector<step> steps;
    int expect;
  } cases[] = {
      {{{'1', 0}, {'2', 0}, {'R', 0}}, 0},
      {{{'2', -EIO}, {'1', 0}, {'R', 0}}, -EIO},
      {{{'R', 0}, {'1', -EIO}, {'2', -ENOSPC}}, -EIO},
      {{{'1', -ENOSPC}, {'R', 0}, {'2', -EIO}}, -ENOSPC},
  };
  // One page serves all the cases, since freeing a bio does not free the page it points to.
  struct page *page = alloc_page(GFP_KERNEL);
  for (size_t ci = 0; ci < ARRAY_SIZE(cases); ci++) {
    SCOPED_TRACE(ci);
    parent_state st;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_sector = 100;
    bio->bi_rw = WRITE;
    ASSERT_EQ(4096, bio_add_page(bio, page, 4096, 0));
    struct block_device no_disk = {};
    bio->bi_bdev = &no_disk;  // a device without a disk: it is only copied
    bio->bi_end_io = parent_end_io;
    bio->bi_private = &st;

    // The split point is in sectors. The 4096-byte bio at sector 100 covers 8 sectors, so
    // splitting at 4 gives 2048 bytes at sector 100 and 2048 bytes at sector 104, the second half
    // starting 2048 bytes into the same page.
    struct bio_pair *bp = bio_split(bio, 4);
    ASSERT_NE(nullptr, bp);
    EXPECT_EQ(100u, bp->bio1.bi_sector);
    EXPECT_EQ(2048u, bp->bio1.bi_size);
    EXPECT_EQ(104u, bp->bio2.bi_sector);
    EXPECT_EQ(2048u, bp->bio2.bi_size);
    EXPECT_EQ(page, bp->bio1.bi_io_vec[0].bv_page);
    EXPECT_EQ(page, bp->bio2.bi_io_vec[0].bv_page);
    EXPECT_EQ(0u, bp->bio1.bi_io_vec[0].bv_offset);
    EXPECT_EQ(2048u, bp->bio1.bi_io_vec[0].bv_len);
    EXPECT_EQ(2048u, bp->bio2.bi_io_vec[0].bv_offset);
    EXPECT_EQ(2048u, bp->bio2.bi_io_vec[0].bv_len);
    EXPECT_EQ(bio->bi_bdev, bp->bio2.bi_bdev);
    EXPECT_EQ(WRITE, bp->bio2.bi_rw & REQ_WRITE);

    for (size_t i = 0; i < cases[ci].steps.size(); i++) {
      // Checked before each of the three steps, so the parent may end only during the last one.
      // The pair is not touched after the loop, because its last hold is gone by then.
      EXPECT_EQ(0, st.ends) << "the parent ended before step " << i;
      const step &s = cases[ci].steps[i];
      if (s.what == 'R')
        bio_pair_release(bp);
      else
        bio_endio(s.what == '1' ? &bp->bio1 : &bp->bio2, s.error);
    }
    EXPECT_EQ(1, st.ends);
    EXPECT_EQ(cases[ci].expect, st.error);
    EXPECT_EQ(cases[ci].expect == 0, (bool)bio_flagged(bio, BIO_UPTODATE));
    bio_put(bio);
  }
  __free_page(page);
}

// Splitting handles a bio with a single piece only. With two pieces it reports a kernel bug and
// returns null, leaving the bio with the caller, who still has to put it.
TEST(BlkSplit, RefusesBiosOfMoreThanOnePiece) {
  struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  struct bio *bio = bio_alloc(GFP_NOIO, 2);
  bio_add_page(bio, pages[0], 4096, 0);
  bio_add_page(bio, pages[1], 4096, 0);
  EXPECT_EQ(nullptr, bio_split(bio, 4));
  EXPECT_GT(host_bug_count(), 0u);
  // Clears the bug provoked on purpose, so it is not counted against later tests.
  host_bug_reset();
  bio_put(bio);
  __free_page(pages[0]);
  __free_page(pages[1]);
}

// --- bio_add_page and the queue's limits -------------------------------------

void never_called_mrf(struct request_queue *, struct bio *bio) { bio_endio(bio, -EIO); }

// In each case one limit stops the additions. For example, max_sectors of 16 is 8192 bytes, which
// takes two 4096-byte pieces and refuses the third. In the last case the segment size fits, so the
// 4 bio slots end it.
TEST(BlkBio, AddPageStopsAtTheBioAndQueueLimits) {
  struct {
    const char *what;
    int max_vecs;
    unsigned int max_sectors, max_segments, max_segment_size;
    unsigned int piece;
    int accepted;
  } cases[] = {
      {"bio slots", 3, 1024, 128, 65536, 4096, 3},
      {"max_sectors", 16, 16, 128, 65536, 4096, 2},
      {"max_segments", 16, 1024, 1, 65536, 4096, 1},
      {"segment size too small for the piece", 16, 1024, 128, 2048, 4096, 0},
      {"segment size fits the piece", 4, 1024, 128, 2048, 2048, 4},
  };
  driver_disk dd("lim0", 251, never_called_mrf);
  bdev_ref ref(dd.devt());
  struct page *page = alloc_page(GFP_KERNEL);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one queue, so each sets all three limits and nothing carries over from the
    // case before.
    dd.q->limits.max_sectors = c.max_sectors;
    dd.q->limits.max_segments = (unsigned short)c.max_segments;
    dd.q->limits.max_segment_size = c.max_segment_size;
    struct bio *bio = bio_alloc(GFP_NOIO, (unsigned int)c.max_vecs);
    bio->bi_bdev = ref.bdev;
    int accepted = 0;
    // Eight tries exceed the largest expected count of 4, so a limit that is ignored shows up as
    // too many accepted pieces.
    for (int i = 0; i < 8; i++) {
      // The same page at offset 0 each time never continues the previous piece, so every accepted
      // call takes a slot and a segment of its own.
      int r = bio_add_page(bio, page, c.piece, 0);
      // Zero means the piece was refused whole; a piece is never partly added, as the size check
      // after the loop confirms.
      if (!r) break;
      EXPECT_EQ((int)c.piece, r);
      accepted++;
    }
    EXPECT_EQ(c.accepted, accepted);
    EXPECT_EQ(c.accepted, (int)bio->bi_vcnt);
    EXPECT_EQ((unsigned int)c.accepted * c.piece, bio->bi_size);
    bio_put(bio);
  }
  __free_page(page);
}

TEST(BlkBio, AllocSetsUptodateAndOneReferenceAndEndioWithErrorClearsIt) {
  long before = host_bios_live();
  struct bio *bio = bio_alloc(GFP_NOIO, 4);
  ASSERT_NE(nullptr, bio);
  EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
  EXPECT_EQ(1, atomic_read(&bio->bi_cnt));
  EXPECT_EQ(4u, bio->bi_max_vecs);
  bio_get(bio);
  bio_put(bio);
  // The get and put cancel out, so the first reference still keeps the bio alive.
  EXPECT_EQ(before + 1, host_bios_live());
  // Ending the bio clears the flag but drops no reference, so the final put is still needed to
  // free it.
  bio_endio(bio, -EIO);
  EXPECT_FALSE(bio_flagged(bio, BIO_UPTODATE));
  bio_put(bio);
  EXPECT_EQ(before, host_bios_live());

  // Arms a single failure: the next bio_alloc returns null.
  fault_inject("bio_alloc", 1);
  EXPECT_EQ(nullptr, bio_alloc(GFP_NOIO, 1));
}

// --- block devices, disks and majors ------------------------------------------

struct open_counts {
  // open_result is what count_open returns, letting a test make the driver refuse an open. The
  // counters are global, so each test that uses them resets them first.
  int opens = 0, releases = 0, open_result = 0;
  struct gendisk *released_disk = nullptr;
  int released_minor = -1;
} counts;

int count_open(struct block_device *, fmode_t) {
  // Counted before the result is known, so refused opens are included.
  counts.opens++;
  return counts.open_result;
}
void count_release(struct gendisk *disk, fmode_t) {
  counts.releases++;
  counts.released_disk = disk;
  // Reads through the disk pointer on purpose: the disk must still be valid memory when release is
  // called, even after its removal.
  counts.released_minor = disk->first_minor;
}
const struct block_device_operations counting_fops = {count_open, count_release, nullptr, nullptr};

TEST(BlkDev, BdgetFindsAddedDevicesOnlyAndOpensCallTheDisksOperations) {
  counts = {};
  driver_disk dd("cnt0", 252, never_called_mrf, &counting_fops);
  EXPECT_TRUE(host_blkdev_path_exists("/dev/cnt0"));
  {
    bdev_ref ref(dd.devt());
    ASSERT_NE(nullptr, ref.bdev);
    // A whole disk is its own container; only a partition's bd_contains points at another device.
    EXPECT_EQ(ref.bdev, ref.bdev->bd_contains);
    EXPECT_EQ(&dd.disk->part0, ref.bdev->bd_part);
    EXPECT_EQ(dd.disk, ref.bdev->bd_disk);
    EXPECT_EQ(dd.q, bdev_get_queue(ref.bdev));

    EXPECT_EQ(0, blkdev_get(ref.bdev, FMODE_READ, nullptr));
    EXPECT_EQ(1, counts.opens);
    EXPECT_EQ(1, ref.bdev->bd_openers);
    counts.open_result = -EBUSY;
    // A refused open must not count as an opener, so the single blkdev_put below is the last close
    // and triggers the one release.
    EXPECT_EQ(-EBUSY, blkdev_get(ref.bdev, FMODE_READ, nullptr));
    EXPECT_EQ(1, ref.bdev->bd_openers);
    blkdev_put(ref.bdev, FMODE_READ);
    EXPECT_EQ(1, counts.releases);
    EXPECT_EQ(0, ref.bdev->bd_openers);
  }
  EXPECT_EQ(nullptr, bdget(MKDEV(252, 1)));  // minor the disk does not have
  EXPECT_EQ(nullptr, bdget(MKDEV(253, 0)));
  fault_inject("bdget", 1);
  EXPECT_EQ(nullptr, bdget(dd.devt()));
  // The injected failure was used up by the call above, so the same number resolves again.
  bdev_ref again(dd.devt());
  EXPECT_NE(nullptr, again.bdev);
}

TEST(BlkDev, AHeldDeviceOutlivesItsDiskAndAnOpenOneStillGetsItsRelease) {
  counts = {};
  driver_disk dd("gone0", 252, never_called_mrf, &counting_fops);
  // Saved now because devt() cannot be used once remove() has cleared disk.
  dev_t dev = dd.devt();
  struct block_device *bdev = bdget(dev);
  ASSERT_NE(nullptr, bdev);
  ASSERT_EQ(0, blkdev_get(bdev, FMODE_READ, nullptr));
  struct gendisk *disk = bdev->bd_disk;
  dd.remove();  // del_gendisk, put_disk, blk_cleanup_queue
  // The open device keeps its disk until its last close, as in the kernel.
  EXPECT_EQ(disk, bdev->bd_disk);
  // Removal takes the number out of lookup at once, even though the held device itself still
  // exists.
  EXPECT_EQ(nullptr, bdget(dev));
  EXPECT_FALSE(host_blkdev_path_exists("/dev/gone0"));
  // A new open is refused and adds no opener, so the earlier open remains the only one to close.
  EXPECT_EQ(-ENXIO, blkdev_get(bdev, FMODE_READ, nullptr));
  // A bio to the orphaned device fails instead of reaching a freed queue.
  test_bio t(bdev, READ, 0, 512);
  EXPECT_EQ(-EIO, t.run());
  // The release of the earlier open still gets a disk it can read.
  blkdev_put(bdev, FMODE_READ);
  EXPECT_EQ(1, counts.releases);
  EXPECT_EQ(0, counts.released_minor);
  // The last close lets go of the disk, and with it the way to the queue.
  EXPECT_EQ(nullptr, bdev->bd_disk);
  EXPECT_EQ(nullptr, bdev_get_queue(bdev));
  // The bdget reference is separate from the open, which is why bdev could still be read after
  // blkdev_put.
  bdput(bdev);
  // The number can be used again.
  driver_disk again("gone0", 252, never_called_mrf);
  bdev_ref ref(dev);
  EXPECT_NE(nullptr, ref.bdev);
}

// Covers the reference counts between a disk and its partitions. host_bdev_refs gives 0 for a
// device that exists but is not held, and -1 for a number that no longer leads to one.
TEST(BlkDev, PartitionDevicesPointAtTheirDiskAndSurviveItsRemoval) {
  disk_ptr disk = make_disk("sdp", 8, {{64, 1000}, {2048, 2048}});
  ASSERT_TRUE(disk);
  dev_t whole_dev = host_disk_devt(disk.get(), 0), p2_dev = host_disk_devt(disk.get(), 2);
  EXPECT_EQ(0, host_bdev_refs(p2_dev));
  EXPECT_EQ(2, host_bdev_refs(whole_dev));  // each partition holds its disk
  struct block_device *p2 = bdget(p2_dev);
  ASSERT_NE(nullptr, p2);
  EXPECT_EQ(1, host_bdev_refs(p2_dev));
  {
    bdev_ref whole(whole_dev);
    // Two partitions plus this lookup make 3. Holding p2 raises only p2's own count.
    EXPECT_EQ(3, host_bdev_refs(whole_dev));
    EXPECT_EQ(whole.bdev, p2->bd_contains);
    EXPECT_EQ(2048u, p2->bd_part->start_sect);
    EXPECT_EQ(2048u, p2->bd_part->nr_sects);
    EXPECT_EQ(2, p2->bd_part->partno);
    EXPECT_EQ(32768u, whole.bdev->bd_part->nr_sects);
  }
  EXPECT_TRUE(host_blkdev_path_exists("/dev/sdp2"));
  EXPECT_EQ(nullptr, bdget(host_disk_devt(disk.get(), 3)));
  // Back to 2: the scoped reference is gone and the failed lookup of partition 3 left none behind.
  EXPECT_EQ(2, host_bdev_refs(whole_dev));
  EXPECT_EQ(-1, host_bdev_refs(host_disk_devt(disk.get(), 3)));
  disk.reset();
  EXPECT_EQ(-1, host_bdev_refs(p2_dev));  // held, but no longer reachable by number
  // Still readable after the disk is gone (the sanitizers check the memory).
  EXPECT_EQ(nullptr, p2->bd_disk);
  // The held partition keeps its whole-disk device alive as well, so following bd_contains still
  // works although both have lost their disk.
  EXPECT_EQ(nullptr, p2->bd_contains->bd_disk);
  EXPECT_EQ(2048u, p2->bd_part->nr_sects);
  bdput(p2);
}

// A fixed major returns 0 on success, while major 0 asks for a free one and returns its number. A
// taken major is refused even when the name is the same.
TEST(BlkDev, RegisterBlkdevRefusesTakenMajorsAndAllocatesFreeOnes) {
  EXPECT_EQ(0, register_blkdev(121, "clone"));
  EXPECT_EQ(-EBUSY, register_blkdev(121, "clone"));
  int dyn = register_blkdev(0, "dyn");
  EXPECT_GT(dyn, 0);
  EXPECT_NE(121, dyn);
  int dyn2 = register_blkdev(0, "dyn2");
  EXPECT_GT(dyn2, 0);
  EXPECT_NE(dyn, dyn2);
  unregister_blkdev((unsigned)dyn2, "dyn2");
  unregister_blkdev((unsigned)dyn, "dyn");
  unregister_blkdev(121, "clone");
  // Unregistering makes the number available again.
  EXPECT_EQ(0, register_blkdev(121, "clone"));
  unregister_blkdev(121, "clone");
  fault_inject("register_blkdev", 1);
  EXPECT_LT(register_blkdev(121, "clone"), 0);
  // The injected failure must leave the major unclaimed, so the retry succeeds.
  EXPECT_EQ(0, register_blkdev(121, "clone"));
  unregister_blkdev(121, "clone");
}

TEST(BlkDev, DriverAllocationsHaveFaultPointsAndDefaultLimits) {
  fault_inject("alloc_disk", 1);
  EXPECT_EQ(nullptr, alloc_disk(1));
  fault_inject("blk_alloc_queue", 1);
  EXPECT_EQ(nullptr, blk_alloc_queue(GFP_KERNEL));
  struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
  ASSERT_NE(nullptr, q);
  // By default the lock pointer refers to the lock embedded in the queue.
  EXPECT_EQ(&q->__queue_lock, q->queue_lock);
  blk_queue_make_request(q, never_called_mrf);
  EXPECT_EQ(1024u, q->limits.max_sectors);
  EXPECT_EQ(128u, q->limits.max_segments);
  EXPECT_EQ(512u, queue_physical_block_size(q));
  // Lowers the hardware limit and the working limit together, so max_sectors drops from 1024 to 8.
  blk_queue_max_hw_sectors(q, 8);
  EXPECT_EQ(8u, q->limits.max_sectors);
  EXPECT_EQ(8u, q->limits.max_hw_sectors);
  blk_cleanup_queue(q);
  struct gendisk *disk = alloc_disk(1);
  ASSERT_NE(nullptr, disk);
  EXPECT_EQ(1, disk->minors);
  EXPECT_EQ(0u, get_capacity(disk));
  // This disk was never added, so it is put without del_gendisk.
  put_disk(disk);
}

}  // namespace
