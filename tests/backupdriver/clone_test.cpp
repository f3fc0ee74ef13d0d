// Replica devices: slots and names, the queue they get, the block major
// they hold, who may open them, and the shutdown check of a stop.
//
// The replicas show partition 1 of a memory disk; their queues get a test
// request function that completes every request with zeros and records the
// largest request it saw. Openers are tasks of host processes of their own
// (Actor), so that their process ids and command names are those of real
// openers.
#include "backupdriver/clone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "backupdriver/session.h"
#include "host/disk.h"
#include "host/faults.h"
#include "host/fs_standin.h"
#include "host/kernel.h"
#include "host/klog.h"
#include "host/user.h"
#include "replica_fixture.h"

namespace {

constexpr int kOriginMajor = 65;

// Completes with zeros, as zero_request does, and records the largest
// request it saw.
std::atomic<unsigned> max_request_bytes{0};
std::atomic<unsigned> max_request_vecs{0};
std::atomic<unsigned> requests_seen{0};

void recording_zero_request(struct request_queue *, struct bio *bio) {
  zero_segments(bio);
  unsigned bytes = bio->bi_size, vecs = (unsigned)(bio->bi_vcnt - bio->bi_idx);
  if (bytes > max_request_bytes) max_request_bytes = bytes;
  if (vecs > max_request_vecs) max_request_vecs = vecs;
  requests_seen++;
  bio_endio(bio, 0);
}

// Whether block major 121 is registered right now (a second registration is
// refused while it is).
bool clone_major_registered() {
  if (register_blkdev(CLONE_MAJOR, "probe") != 0) return true;
  unregister_blkdev(CLONE_MAJOR, "probe");
  return false;
}

class ReplicaTest : public ReplicaFixture {
 protected:
  ReplicaTest() : ReplicaFixture("sdr", kOriginMajor, recording_zero_request) {}

  size_t logged(const std::string &text, int level) {
    size_t n = 0;
    for (const klog_line &l : log_since_mark())
      if (l.text == text && l.level == level) n++;
    return n;
  }
  std::vector<std::string> lines_with(const std::string &prefix) {
    std::vector<std::string> out;
    for (const klog_line &l : log_since_mark())
      if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
    return out;
  }
  std::string device_user_line(Actor &a, u64 count) {
    return "kov: INFO: DEVICE USER: " + std::to_string(MINOR(dev_)) + "," + std::to_string(a.process_id()) + "," +
           a.comm() + " : " + std::to_string(count);
  }
};

TEST_F(ReplicaTest, LowestFreeSlotNamesTheReplica) {
  EXPECT_EQ(next_replica(), 1);
  ASSERT_EQ(clone(), 1);
  ASSERT_EQ(clone(), 2);
  struct blkdev_replica *second = get_blkdev_replica(2);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(get_blkdev_replica(1)->disk->disk_name, "kov1");
  EXPECT_STREQ(second->disk->disk_name, "kov2");
  EXPECT_EQ(second->disk->first_minor, 2);
  EXPECT_EQ(atomic_read(&clone_count), 2);

  EXPECT_EQ(blkdev_unclone(1), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(atomic_read(&clone_count), 1);
  EXPECT_EQ(next_replica(), 1);
  ASSERT_EQ(clone(), 1);
  EXPECT_STREQ(get_blkdev_replica(1)->disk->disk_name, "kov1");
  EXPECT_EQ(get_blkdev_replica(2), second);

  // Slots outside the table are ignored.
  EXPECT_EQ(blkdev_unclone(0), 0);
  EXPECT_EQ(blkdev_unclone(255), 0);
  EXPECT_EQ(blkdev_unclone(7), 0);
  EXPECT_EQ(atomic_read(&clone_count), 2);
}

TEST_F(ReplicaTest, ReplicaShowsThePartitionOnePageAtATime) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica *r = get_blkdev_replica(1);
  EXPECT_EQ(r->dev, dev_);
  EXPECT_EQ(r->cs, cs_);
  EXPECT_EQ(r->nr_sects, kPartSects);
  ASSERT_NE(r->bdev, nullptr);
  EXPECT_EQ(r->bdev->bd_dev, dev_);
  EXPECT_EQ(get_capacity(r->disk), kPartSects);
  EXPECT_EQ(r->q->queuedata, r);
  EXPECT_EQ(r->disk->private_data, r);
  EXPECT_EQ(r->q->limits.max_sectors, 8u);
  EXPECT_EQ(r->q->limits.max_hw_sectors, 8u);
  EXPECT_EQ(r->q->limits.max_segments, 1u);
  EXPECT_EQ(r->q->limits.max_segment_size, 4096u);

  Actor reader("reader");
  int fd = reader.open("/dev/kov1");
  ASSERT_GE(fd, 0);
  int64_t size = -1;
  ssize_t got = -1;
  max_request_bytes = 0;
  max_request_vecs = 0;
  requests_seen = 0;
  reader.run([&] {
    size = u_size(fd);
    void *buf = u_alloc(16384);
    got = u_pread(fd, buf, 16384, 4096);
    u_free(buf);
  });
  EXPECT_EQ(size, (int64_t)(kPartSects * 512));
  EXPECT_EQ(got, 16384);
  EXPECT_EQ(requests_seen.load(), 4u);
  EXPECT_EQ(max_request_bytes.load(), 4096u);
  EXPECT_EQ(max_request_vecs.load(), 1u);

  // An open replica keeps the module loaded.
  EXPECT_EQ(u_rmmod("kov"), -EBUSY);
  reader.close(fd);
}

TEST_F(ReplicaTest, MajorIsRegisteredWhileAReplicaExists) {
  EXPECT_FALSE(clone_major_registered());
  ASSERT_EQ(clone(), 1);
  EXPECT_TRUE(clone_major_registered());
  ASSERT_EQ(clone(), 2);
  blkdev_unclone(1);
  EXPECT_TRUE(clone_major_registered());
  blkdev_unclone(2);
  EXPECT_FALSE(clone_major_registered());
  ASSERT_EQ(clone(), 1);
  EXPECT_TRUE(clone_major_registered());
}

struct CreateFailure {
  const char *name;
  const char *fault;  // armed for the next call; none: the origin does not exist
  int result;
  const char *message;  // the last error line
};

// A failed creation leaves no replica, no allocation and, when no replica
// exists, no registered major; the next creation succeeds.
TEST_F(ReplicaTest, FailedCreationLeavesNothingBehind) {
  const CreateFailure cases[] = {
      {"major taken", "register_blkdev", -1, "kov: ERROR: could not init clone devices driver."},
      {"no origin device", nullptr, -1, "kov: ERROR: could not get block device for (65,3)."},
      {"no replica record", "kmalloc", -ENOMEM,
       "kov: ERROR: could not create new replica for device (65,1)."},
      {"no disk", "alloc_disk", -ENOMEM, "kov: ERROR: could not create new replica for device (65,1)."},
      {"no queue", "blk_alloc_queue", -ENOMEM, "kov: ERROR: could not create new replica for device (65,1)."},
  };
  for (bool first : {true, false}) {
    if (!first) {
      ASSERT_EQ(clone(), 1);
    }
    for (const CreateFailure &c : cases) {
      if (!first && strcmp(c.fault ? c.fault : "", "register_blkdev") == 0) continue;
      SCOPED_TRACE(std::string(c.name) + (first ? ", first replica" : ", second replica"));
      size_t mark = klog_mark();
      long kmalloc_live = host_kmalloc_live();
      dev_t dev = dev_;
      if (c.fault)
        fault_inject(c.fault, 1);
      else
        dev = MKDEV(kOriginMajor, 3);
      EXPECT_EQ(blkdev_clone(dev, cs_, recording_zero_request), c.result);
      fault_clear_all();
      std::vector<klog_line> lines = klog_since(mark);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().text, c.message);
      EXPECT_EQ(lines.back().level, 3);
      EXPECT_EQ(host_kmalloc_live(), kmalloc_live);
      EXPECT_EQ(atomic_read(&clone_count), first ? 0 : 1);
      EXPECT_EQ(clone_major_registered(), !first);
    }
  }
  ASSERT_EQ(clone(), 2);
  struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, 2));
  EXPECT_NE(bdev, nullptr);
  bdput(bdev);
}

TEST_F(ReplicaTest, FullTableRefusesAnotherReplica) {
  for (int slot = 1; slot < CLONE_SLOTS; slot++) ASSERT_EQ(clone(), slot);
  EXPECT_EQ(next_replica(), -1);
  EXPECT_EQ(clone(), -1);
  EXPECT_EQ(logged("kov: ERROR: no free replica slot for device (65,1).", 3), 1u);
  EXPECT_EQ(logged("kov: ERROR: could not create new replica for device (65,1).", 3), 1u);
  EXPECT_EQ(atomic_read(&clone_count), CLONE_SLOTS - 1);
  EXPECT_TRUE(clone_major_registered());
  blkdev_unclone(100);
  EXPECT_EQ(clone(), 100);
}

// Once the session is stopped the device node is gone, and an open through a
// block device reference kept from before finds no replica.
TEST_F(ReplicaTest, OpenAfterStopFindsNoReplica) {
  ASSERT_EQ(clone(), 1);
  struct block_device *stale = bdget(MKDEV(CLONE_MAJOR, 1));
  ASSERT_NE(stale, nullptr);
  ASSERT_EQ(blkdev_shutdown(1), 0);
  blkdev_unclone(1);

  Actor reader("reader");
  int err = 0;
  reader.run([&] {
    if (u_open("/dev/kov1", O_RDONLY) < 0) err = u_errno();
  });
  EXPECT_EQ(err, ENODEV);
  EXPECT_EQ(clone_open_blkdev(stale, FMODE_READ), -ENODEV);
  EXPECT_EQ(logged("kov: INFO: Open without clone!", 6), 1u);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  bdput(stale);
}

struct OpenRefusal {
  const char *name;
  dev_t dev;
  int disk_slot;  // the replica whose disk the open comes through; 0: none
  int result;
  const char *message;
  int level;
};

// Opens the kernel could hand over that name no replica, or the wrong one.
TEST_F(ReplicaTest, OpenOfNoOrAnotherReplicaIsRefused) {
  ASSERT_EQ(clone(), 1);
  ASSERT_EQ(clone(), 2);
  const OpenRefusal cases[] = {
      {"empty slot", MKDEV(CLONE_MAJOR, 3), 1, -ENODEV, "kov: INFO: Open without clone!", 6},
      {"minor 0", MKDEV(CLONE_MAJOR, 0), 1, -ENODEV, "kov: INFO: Open without clone!", 6},
      {"minor 255", MKDEV(CLONE_MAJOR, 255), 1, -ENODEV, "kov: INFO: Open without clone!", 6},
      {"another major", MKDEV(kOriginMajor, 1), 1, -ENODEV, "kov: INFO: Open without clone!", 6},
      {"disk of another replica", MKDEV(CLONE_MAJOR, 1), 2, -1,
       "kov: ERROR: Open where clone does not match!", 3},
      {"no disk", MKDEV(CLONE_MAJOR, 1), 0, -1, "kov: ERROR: Open where clone does not match!", 3},
  };
  for (const OpenRefusal &c : cases) {
    SCOPED_TRACE(c.name);
    struct block_device bdev = {};
    bdev.bd_dev = c.dev;
    bdev.bd_disk = c.disk_slot ? get_blkdev_replica(c.disk_slot)->disk : nullptr;
    size_t mark = klog_mark();
    EXPECT_EQ(clone_open_blkdev(&bdev, FMODE_READ), c.result);
    std::vector<klog_line> lines = klog_since(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.message);
    EXPECT_EQ(lines[0].level, c.level);
  }
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
}

// An open that is interrupted while the shutdown check holds open_mutex is
// not counted.
TEST_F(ReplicaTest, InterruptedOpenIsNotCounted) {
  ASSERT_EQ(clone(), 1);
  struct blkdev_replica *r = get_blkdev_replica(1);
  Actor reader("reader");
  mutex_lock(&r->open_mutex);
  ASSERT_EQ(u_kill(reader.pid(), SIGUSR1), 0);
  int fd = 0, err = 0;
  reader.run([&] {
    fd = u_open("/dev/kov1", O_RDONLY);
    err = u_errno();
  });
  mutex_unlock(&r->open_mutex);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(atomic_read(&r->users), 0);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(device_users_head, nullptr);

  fd = reader.open("/dev/kov1");  // the signal was taken at the failed open
  EXPECT_GE(fd, 0);
  EXPECT_EQ(atomic_read(&r->users), 1);
  reader.close(fd);
}

// Agent opens never block a shutdown. The disk goes at once; an open that
// reaches the replica after that is refused; the agent's late close, after
// the replica is destroyed, releases what its open took, quietly.
TEST_F(ReplicaTest, ShutdownWithOnlyAgentOpensRemovesTheDisk) {
  ASSERT_EQ(clone(), 1);
  Actor agent("qelagent");
  int fd = agent.open("/dev/kov1");
  ASSERT_GE(fd, 0);
  struct blkdev_replica *r = get_blkdev_replica(1);
  EXPECT_EQ(atomic_read(&r->users_qel), 1);
  EXPECT_EQ(atomic_read(&r->users), 0);
  struct gendisk *disk = r->disk;  // kept alive by the agent's open

  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_EQ(r->disk, nullptr);
  EXPECT_EQ(bdget(MKDEV(CLONE_MAJOR, 1)), nullptr);
  EXPECT_EQ(get_blkdev_replica(1), r);  // kept until the session is torn down

  struct block_device late = {};
  late.bd_dev = MKDEV(CLONE_MAJOR, 1);
  late.bd_disk = disk;
  EXPECT_EQ(clone_open_blkdev(&late, FMODE_READ), -ENODEV);
  EXPECT_EQ(logged("kov: INFO: Open without clone!", 6), 1u);
  EXPECT_EQ(atomic_read(&r->users), 0);

  blkdev_unclone(1);
  agent.close(fd);
  EXPECT_EQ(logged("kov: ERROR: Close without clone!", 3), 0u);
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// A mounted replica cannot be shut down. Each refusal reports its request
// number and the counts, then lists every opener, oldest first.
TEST_F(ReplicaTest, ShutdownRefusedWhileAnotherProcessHasItOpen) {
  ASSERT_EQ(clone(), 1);
  Actor mounter("mount");
  fs_standin *fs = nullptr;
  mounter.run([&] { fs = fs_mount("/dev/kov1"); });
  ASSERT_NE(fs, nullptr);

  EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
  EXPECT_EQ(lines_with("kov: INFO: Shutdown request"),
            std::vector<std::string>{"kov: INFO: Shutdown request 1 on kov1 with 1 users and 0 qel users."});
  EXPECT_EQ(lines_with("kov: INFO: DEVICE USER"), std::vector<std::string>{device_user_line(mounter, 1)});
  ASSERT_NE(get_blkdev_replica(1)->disk, nullptr);

  Actor agent("qelagent");
  int fd = agent.open("/dev/kov1");
  ASSERT_GE(fd, 0);
  mark_ = klog_mark();
  EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
  EXPECT_EQ(logged("kov: INFO: Shutdown request 2 on kov1 with 1 users and 1 qel users.", 6), 1u);
  EXPECT_EQ(lines_with("kov: INFO: DEVICE USER"),
            (std::vector<std::string>{device_user_line(mounter, 1), device_user_line(agent, 1)}));

  int umount_result = -1;
  mounter.run([&] { umount_result = fs_umount(fs); });
  EXPECT_EQ(umount_result, 0);
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_EQ(get_blkdev_replica(1)->disk, nullptr);
  agent.close(fd);  // before the teardown: counted as a close
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_qel), 0);
  EXPECT_EQ(device_users_head, nullptr);
}

// One listed user per (origin, process): a process's opens of two replicas
// of the same origin show as one line with their sum.
TEST_F(ReplicaTest, OpenersAreCountedPerProcess) {
  ASSERT_EQ(clone(), 1);
  ASSERT_EQ(clone(), 2);
  Actor agent("qelagent");
  Actor reader("reader");
  int a1 = agent.open("/dev/kov1");
  int a2 = agent.open("/dev/kov2");
  int b1 = reader.open("/dev/kov1");
  ASSERT_GE(a1, 0);
  ASSERT_GE(a2, 0);
  ASSERT_GE(b1, 0);
  EXPECT_EQ(logged("kov: INFO: inc_device_user: 1," + std::to_string(agent.pid()) + ",qelagent", 6), 2u);

  auto listed = [&] {
    mark_ = klog_mark();
    kprint_device_users(dev_);
    return lines_with("kov: INFO: DEVICE USER");
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{device_user_line(agent, 2), device_user_line(reader, 1)}));
  EXPECT_EQ(atomic_read(&device_users_count), 3);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_qel), 1);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 1);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(2)->users_qel), 1);

  agent.close(a1);
  EXPECT_EQ(listed(), (std::vector<std::string>{device_user_line(agent, 1), device_user_line(reader, 1)}));
  reader.close(b1);
  agent.close(a2);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(device_users_head, nullptr);
  EXPECT_EQ(atomic_read(&device_users_count), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
  EXPECT_EQ(atomic_read(&get_blkdev_replica(2)->users_qel), 0);
}

TEST_F(ReplicaTest, IoctlDoesNothing) {
  ASSERT_EQ(clone(), 1);
  struct block_device *bdev = bdget(MKDEV(CLONE_MAJOR, 1));
  ASSERT_NE(bdev, nullptr);
  const unsigned cmds[] = {0, 0x1260 /* BLKGETSIZE */, 0x80081272 /* BLKGETSIZE64 */, ~0u};
  for (unsigned cmd : cmds) EXPECT_EQ(clone_ioctl(bdev, FMODE_READ, cmd, 0xdeadbeef), 0) << cmd;
  bdput(bdev);
  EXPECT_TRUE(log_since_mark().empty());
}

}  // namespace
