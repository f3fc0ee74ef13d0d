// The base block driver: completion context, data paths, injected errors,
// holding, the operation log, MBR tables and image files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

// Drives an emulated disk through bios and checks what came of them from several sides: the status
// each bio ends with, raw reads of the disk contents, the operation log with its counters, and the
// image file behind the disk. Settings such as recording, holding and failing ranges are made
// before the bios they should affect are submitted. Bios may end on another thread, so a test
// waits for them before it looks at results or frees their memory. The struct here carries what
// the end callback saw back to the waiting test.
struct end_context {
  struct completion done;
  std::thread::id thread;
  bool in_irq = false;
  bool atomic = false;
};

// Stores everything before complete(), since the waiter reads the fields as soon as it wakes and
// the struct lives on its stack. The bio reference is dropped here because the submitter never
// touches the bio after submit_bio.
void context_end_io(struct bio *bio, int) {
  end_context *c = (end_context *)bio->bi_private;
  c->thread = std::this_thread::get_id();
  c->in_irq = in_interrupt();
  c->atomic = in_atomic();
  bio_put(bio);
  complete(&c->done);
}

TEST(BlkDisk, BiosEndInCompletionContextOnAWorkerUnlessInline) {
  for (bool inline_ : {false, true}) {
    SCOPED_TRACE(inline_ ? "complete_inline" : "workers");
    host_disk_params p;
    p.name = "sdc";
    p.size_bytes = 1 << 20;
    p.complete_inline = inline_;
    disk_ptr disk = make_disk(p);
    ASSERT_TRUE(disk);
    bdev_ref ref(host_disk_devt(disk.get()));
    end_context c;
    init_completion(&c.done);
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    bio->bi_bdev = ref.bdev;
    bio_add_page(bio, page, 4096, 0);
    bio->bi_end_io = context_end_io;
    bio->bi_private = &c;
    submit_bio(READ, bio);
    // Only the inline case may be checked without waiting. With workers the bio may or may not
    // have ended by now, so either answer would be legal.
    if (inline_) {
      EXPECT_TRUE(completion_done(&c.done)) << "inline completion ends the bio before submit returns";
    }
    wait_for_completion(&c.done);
    EXPECT_EQ(inline_, c.thread == std::this_thread::get_id());
    EXPECT_TRUE(c.in_irq);
    EXPECT_TRUE(c.atomic);
    // In the inline case the callback ran on this very thread, so the interrupt state it saw must
    // have been undone before submit_bio returned.
    EXPECT_FALSE(in_interrupt()) << "the submitter's own context is untouched";
    __free_page(page);
  }
}

TEST(BlkDisk, LargeBiosMoveTheirDataAndALoweredSizeLimitsTheTransfer) {
  disk_ptr disk = make_disk("sdl", 8);
  ASSERT_TRUE(disk);
  bdev_ref ref(host_disk_devt(disk.get()));
  std::mt19937 rng(7);
  test_bio w(ref.bdev, WRITE, 2048, 1 << 20);
  // 1 MiB in 4096-byte pages makes 256 pieces in a single bio.
  ASSERT_EQ(256u, w.bio->bi_vcnt);
  for (size_t i = 0; i < w.pages.size(); i++)
    for (size_t b = 0; b < PAGE_SIZE; b++) w.data(i)[b] = (uint8_t)rng();
  ASSERT_EQ(0, w.run());
  test_bio r(ref.bdev, READ, 2048, 1 << 20);
  ASSERT_EQ(0, r.run());
  for (size_t i = 0; i < r.pages.size(); i++) ASSERT_EQ(0, memcmp(w.data(i), r.data(i), PAGE_SIZE)) << i;

  // Two pages of pieces but bi_size cut to 5 sectors: only those move.
  test_bio cut(ref.bdev, WRITE, 0, 8192);
  cut.fill(0xee);
  // 5 * 512 = 2560 bytes, which ends inside the first page. Both pages hold 0xee, so a transfer
  // that ignored bi_size would show up in the 5632 bytes expected to stay zero. The earlier write
  // began at sector 2048 and left this area alone.
  cut.bio->bi_size = 5 * 512;
  ASSERT_EQ(0, cut.run());
  std::vector<uint8_t> raw(8192);
  ASSERT_EQ(0, host_disk_read_raw(disk.get(), 0, raw.data(), raw.size()));
  EXPECT_EQ(std::vector<uint8_t>(5 * 512, 0xee), std::vector<uint8_t>(raw.begin(), raw.begin() + 5 * 512));
  EXPECT_EQ(std::vector<uint8_t>(8192 - 5 * 512, 0), std::vector<uint8_t>(raw.begin() + 5 * 512, raw.end()));
}

TEST(BlkDisk, FailRangesFailBiosThatTouchThemInTheChosenDirection) {
  disk_ptr disk = make_disk("sdf", 8, {{1000, 8000}});
  ASSERT_TRUE(disk);
  bdev_ref whole(host_disk_devt(disk.get(), 0)), part(host_disk_devt(disk.get(), 1));
  host_disk_fail_range(disk.get(), 100, 8, false, true);   // writes of 100..107
  host_disk_fail_range(disk.get(), 1200, 1, true, false);  // reads of 1200
  // Each bio is 4096 bytes, or 8 sectors. A write at 96 covers 96..103 and hits the range, one at
  // 107 touches only its last sector, while 92 (92..99) and 108 (108..115) just miss it. Sector
  // 196 of the partition is 1000 + 196 = 1196 on the disk, so that bio covers 1196..1203 and
  // includes 1200.
  struct {
    const char *what;
    struct block_device *bdev;
    unsigned long rw;
    sector_t sector;
    int error;
  } cases[] = {
      {"write overlapping the start", whole.bdev, WRITE, 96, -EIO},
      {"write overlapping the end", whole.bdev, WRITE, 107, -EIO},
      {"write just before", whole.bdev, WRITE, 92, 0},
      {"write just after", whole.bdev, WRITE, 108, 0},
      {"read of a write-failed range", whole.bdev, READ, 100, 0},
      {"read through the partition (absolute 1200)", part.bdev, READ, 196, -EIO},
      {"write through the partition (absolute 1200)", part.bdev, WRITE, 196, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_bio t(c.bdev, c.rw, c.sector, 4096);
    t.fill(0x11);
    EXPECT_EQ(c.error, t.run());
  }
  // The failed writes left the device alone.
  std::vector<uint8_t> raw(8 * 512);
  // The neighbouring writes that succeeded stop at 99 and resume at 108, so any 0x11 in 100..107
  // could only come from a write reported as failed.
  ASSERT_EQ(0, host_disk_read_raw(disk.get(), 100, raw.data(), raw.size()));
  EXPECT_EQ(std::vector<uint8_t>(8 * 512, 0), raw);
  host_disk_clear_failures(disk.get());
  test_bio t(whole.bdev, WRITE, 100, 4096);
  EXPECT_EQ(0, t.run());
}

TEST(BlkDisk, HeldBiosWaitAndGoInArrivalOrderAndTheLogShowsTheBackEndsOrder) {
  disk_ptr disk = make_disk("sdh", 8);
  ASSERT_TRUE(disk);
  bdev_ref ref(host_disk_devt(disk.get()));
  host_disk_record(disk.get(), true);
  host_disk_hold(disk.get(), false, true);
  std::vector<std::unique_ptr<test_bio>> writes;
  // The sectors are deliberately unsorted, so release in arrival order can be told from release by
  // sector. Each write is filled with its own sector number, which identifies it on the disk
  // later.
  for (sector_t s : {30, 10, 20}) {
    writes.emplace_back(new test_bio(ref.bdev, WRITE, s, 4096));
    writes.back()->fill((uint8_t)s);
    writes.back()->submit();
  }
  // Submitting does not mean the bio is parked yet, so the count is checked only after all three
  // have arrived.
  ASSERT_TRUE(host_disk_wait_held(disk.get(), 3, 5000));
  EXPECT_EQ(3u, host_disk_held(disk.get()));
  // Reads are not held.
  test_bio read(ref.bdev, READ, 10, 4096);
  // Reads the same sector that a held write targets. It must finish while the writes wait, and see
  // the zeros from before them.
  EXPECT_EQ(0, read.run());
  EXPECT_EQ(0, read.data(0)[0]) << "a held write reached the back end";
  for (auto &w : writes) EXPECT_FALSE(w->ended());
  EXPECT_EQ(0u, host_disk_writes(disk.get()));

  host_disk_release(disk.get());
  for (auto &w : writes) EXPECT_EQ(0, w->wait());
  EXPECT_EQ(0u, host_disk_held(disk.get()));
  std::vector<disk_op> ops = host_disk_ops(disk.get());
  ASSERT_EQ(4u, ops.size());
  struct {
    bool write;
    // The read was submitted last but comes first, because operations are logged as the back end
    // performs them, not as they are submitted.
    uint64_t sector;
  } expect[] = {{false, 10}, {true, 30}, {true, 10}, {true, 20}};
  for (size_t i = 0; i < ops.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expect[i].write, ops[i].write);
    EXPECT_EQ(expect[i].sector, ops[i].sector);
    EXPECT_EQ(8u, ops[i].nr_sectors);
    EXPECT_EQ(0, ops[i].error);
    if (i) {
      EXPECT_LT(ops[i - 1].seq, ops[i].seq);
    }
  }
  EXPECT_EQ(1u, host_disk_reads(disk.get()));
  EXPECT_EQ(3u, host_disk_writes(disk.get()));
  uint8_t b;
  ASSERT_EQ(0, host_disk_read_raw(disk.get(), 20, &b, 1));
  EXPECT_EQ(20, b);
  host_disk_clear_ops(disk.get());
  EXPECT_TRUE(host_disk_ops(disk.get()).empty());
}

TEST(BlkDisk, DestroyWaitsForHeldAndQueuedBios) {
  disk_ptr disk = make_disk("sdx", 8);
  ASSERT_TRUE(disk);
  // Created without a device so that it can outlive the bdev_ref below, which has to be gone
  // before the disk is destroyed.
  auto *w = new test_bio(nullptr, WRITE, 0, 4096);
  {
    bdev_ref ref(host_disk_devt(disk.get()));
    w->bio->bi_bdev = ref.bdev;
    host_disk_hold(disk.get(), true, true);
    w->submit();
    ASSERT_TRUE(host_disk_wait_held(disk.get(), 1, 5000));
  }
  // Nothing released the hold, so destruction itself must let the write go and wait for its end.
  // The write has to succeed, not be cancelled with an error.
  disk.reset();
  EXPECT_TRUE(w->ended());
  EXPECT_EQ(0, w->error);
  delete w;
}

TEST(BlkDisk, MbrRoundTripAndRejectedTables) {
  // 16 MiB is 32768 sectors. The last entry of "four" ends at 1000 + 31768 = 32768, exactly the
  // disk's end, and is accepted; 2048 + 32768 goes past it. An MBR has four primary entries, and
  // sector 0 holds the table itself.
  struct {
    const char *what;
    std::vector<disk_partition> parts;
    int result;
  } cases[] = {
      {"one", {{2048, 4096}}, 0},
      {"four", {{1, 100}, {200, 100}, {400, 100}, {1000, 31768}}, 0},
      {"five", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, -EINVAL},
      {"beyond the disk", {{2048, 32768}}, -EINVAL},
      {"sector 0", {{0, 100}}, -EINVAL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    backend_ptr be(disk_backend_mem(16 << 20));
    EXPECT_TRUE(host_read_mbr(be.get()).empty()) << "a blank disk has no table";
    EXPECT_EQ(c.result, host_write_mbr(be.get(), c.parts));
    if (c.result) continue;
    std::vector<disk_partition> back = host_read_mbr(be.get());
    ASSERT_EQ(c.parts.size(), back.size());
    for (size_t i = 0; i < back.size(); i++) {
      EXPECT_EQ(c.parts[i].start_sect, back[i].start_sect);
      EXPECT_EQ(c.parts[i].nr_sects, back[i].nr_sects);
    }
    uint8_t sig[2];
    ASSERT_EQ(0, backend_read(be.get(), 510, sig, 2));
    EXPECT_EQ(0x55, sig[0]);
    EXPECT_EQ(0xaa, sig[1]);
  }
}

TEST(BlkDisk, ImageFileDiskReadsItsPartitionTableAndWritesTheFile) {
  char path[] = "/tmp/blk_image_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 8 << 20));
  {
    backend_ptr be(disk_backend_file(path));
    ASSERT_TRUE(be);
    EXPECT_EQ(8u << 20, backend_size(be.get()));
    // Entry 2 unused: partition 3 keeps its number.
    ASSERT_EQ(0, host_write_mbr(be.get(), {{2048, 2048}, {6000, 1000}, {8192, 4096}}));
    uint8_t *entry2 = nullptr;
    uint8_t sector[512];
    ASSERT_EQ(0, backend_read(be.get(), 0, sector, 512));
    // The table starts at byte 446 with 16 bytes per entry, so the second entry is at 462. Zeroing
    // it leaves a gap between two used entries.
    entry2 = sector + 446 + 16;
    memset(entry2, 0, 16);
    ASSERT_EQ(0, backend_write(be.get(), 0, sector, 512));
  }
  // No partitions are given, so the device nodes checked below have to come from the table in the
  // image.
  host_disk_params p;
  p.name = "sdi";
  p.image_path = path;
  disk_ptr disk = make_disk(p);
  ASSERT_TRUE(disk);
  EXPECT_TRUE(host_blkdev_path_exists("/dev/sdi1"));
  EXPECT_FALSE(host_blkdev_path_exists("/dev/sdi2"));
  EXPECT_TRUE(host_blkdev_path_exists("/dev/sdi3"));
  bdev_ref p3(host_disk_devt(disk.get(), 3));
  ASSERT_NE(nullptr, p3.bdev);
  EXPECT_EQ(8192u, p3.bdev->bd_part->start_sect);
  EXPECT_EQ(4096u, p3.bdev->bd_part->nr_sects);
  test_bio w(p3.bdev, WRITE, 1, 4096);
  w.fill(0xab);
  ASSERT_EQ(0, w.run());
  disk.reset();
  uint8_t got[4096];
  // Sector 1 of partition 3 is absolute sector 8193, byte 4194816 of the file. It is read through
  // the descriptor from mkstemp, after the disk is gone, so the data must have reached the file.
  ASSERT_EQ(4096, pread(fd, got, sizeof(got), (8192 + 1) * 512));
  EXPECT_EQ(std::vector<uint8_t>(4096, 0xab), std::vector<uint8_t>(got, got + 4096));
  close(fd);
  unlink(path);
}

TEST(BlkDisk, CreateRefusesTakenNumbersAndNames) {
  disk_ptr a = make_disk("sdt", 8);
  ASSERT_TRUE(a);
  // Only the name is new; the device numbers stay at their defaults and collide with those of the
  // first disk.
  host_disk_params same_numbers;
  same_numbers.name = "sdu";
  EXPECT_FALSE(make_disk(same_numbers));
  host_disk_params same_name;
  same_name.name = "sdt";
  same_name.first_minor = 16;
  EXPECT_FALSE(make_disk(same_name));
  // Name and minors are free here. The refusal comes from the partition, which would end at sector
  // 4097 on a disk of 2048 sectors.
  host_disk_params bad_part;
  bad_part.name = "sdv";
  bad_part.first_minor = 32;
  bad_part.size_bytes = 1 << 20;
  bad_part.partitions = {{1, 4096}};
  EXPECT_FALSE(make_disk(bad_part));
  // Uses the minor that the refused same_name asked for, so a failed create must not keep its
  // numbers reserved.
  host_disk_params other;
  other.name = "sdw";
  other.first_minor = 16;
  EXPECT_TRUE(make_disk(other));
}

TEST(BlkDisk, ConcurrentOverlappingBiosFromManyThreadsStayWhole) {
  disk_ptr disk = make_disk("sdo", 8);
  ASSERT_TRUE(disk);
  bdev_ref ref(host_disk_devt(disk.get()));
  // Every writer writes 64 KiB of its own byte over the same range; every
  // read must see one writer's data, never a mix within a stripe-sized bio.
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Odd threads write bytes 2, 4 and 6, even ones read. A read that comes before any write
        // sees only zeros, which also counts as whole.
        if (t % 2) {
          test_bio w(ref.bdev, WRITE, 256, 65536);
          w.fill((uint8_t)(t + 1));
          EXPECT_EQ(0, w.run());
        } else {
          test_bio r(ref.bdev, READ, 256, 65536);
          EXPECT_EQ(0, r.run());
          uint8_t first = r.data(0)[0];
          for (size_t pg = 0; pg < r.pages.size(); pg++)
            for (size_t b = 0; b < PAGE_SIZE; b++)
              if (r.data(pg)[b] != first) {
                mixed++;
                // Ends the outer loop too, so a mixed bio is counted once.
                pg = r.pages.size();
                break;
              }
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, mixed.load());
}

}  // namespace
