// An incremental backup as the agent makes it, end to end through the
// control device: a full copy of a first snapshot, then only the ranges that
// the change records name, read from a second snapshot, must turn that copy
// into the second snapshot exactly.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>

#include "support/agent_session.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kDevBytes = kSda1Sects * 512;

class Incremental : public TrackedAgentTest {
 protected:
  void TearDown() override {
    if (writers_) {
      u_process_destroy(writers_);
      writers_ = nullptr;
    }
    TrackedAgentTest::TearDown();
  }


  std::vector<uint8_t> read_whole_replica() {
    std::vector<uint8_t> out;
    for (uint64_t off = 0; off < kDevBytes; off += 1 << 20) {
      std::vector<uint8_t> piece = read_replica(off, 1 << 20);
      EXPECT_EQ(piece.size(), 1u << 20) << off;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  // Writers of another process change the origin: three through the block
  // device, one through the mounted file system (written back at the next
  // freeze). Every write carries its own generation.
  void run_writers(uint32_t seed, uint32_t round) {
    if (!writers_) writers_ = u_process_create("dd");
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < 4; w++) {
      threads.emplace_back([this, seed, round, w] {
        u_task_enter(writers_, "dd");
        std::mt19937_64 rng(seed * 31 + round * 7 + w);
        int fd = w < 3 ? u_open_blkdev(kSda1, O_RDWR) : -1;
        EXPECT_TRUE(w == 3 || fd >= 0);
        for (uint32_t i = 0; i < 40; i++) {
          uint64_t sectors = 1 + rng() % 128;
          uint64_t first = rng() % (kSda1Sects - sectors);
          uint32_t gen = round * 1000 + w * 100 + i + 1;
          std::vector<uint8_t> data = pattern(first * 512, sectors * 512, gen);
          ssize_t n = w < 3 ? upwrite(fd, data.data(), data.size(), first * 512)
                            : fs_write(fs_, first * 512, data.data(), data.size());
          EXPECT_EQ(n, (ssize_t)data.size());
          std::lock_guard<std::mutex> g(changed_mu_);
          written_bytes_ += data.size();
          std::fill(changed_.begin() + first, changed_.begin() + first + sectors, true);
        }
        if (fd >= 0) u_close(fd);
        u_task_leave();
      });
    }
    for (auto &t : threads) t.join();
  }

  host_process *writers_ = nullptr;
  std::mutex changed_mu_;
  std::vector<bool> changed_ = std::vector<bool>(kSda1Sects, false);
  uint64_t written_bytes_ = 0;
};

TEST_F(Incremental, RecordedRangesTurnFirstCopyIntoSecondSnapshot) {
  const uint32_t seed = (uint32_t)std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::printf("incremental: seed %u\n", seed);
  host_set_time_scale(0.05);

  // Snapshot 1 and the full backup made from it.
  start_tracked();
  lend_started(2);
  std::vector<uint8_t> backup = read_whole_replica();
  ASSERT_EQ(backup.size(), kDevBytes);

  // Changes during snapshot 1, and after it while nothing is snapshotted.
  run_writers(seed, 1);
  stop();
  run_writers(seed, 2);

  // Snapshot 2: what the incremental backup must arrive at.
  start_tracked();
  lend_started(2);
  std::vector<uint8_t> want = read_whole_replica();
  ASSERT_EQ(want.size(), kDevBytes);
  ASSERT_NE(backup, want);

  // Fetch every record; the last partial batch is released by an unblock
  // from another agent thread once the fetch sleeps.
  std::vector<struct change_record_usr_v2> records;
  std::atomic<bool> fetching{true};
  std::thread unblocker([&] {
    u_task_enter(proc_, "qel_unblock");
    while (fetching) {
      if (atomic_read(&record_list_waiting) > 0) u_ioctl(ctl_, KOV_IOC_UNBLOCK_CHANGED, 0);
      std::this_thread::sleep_for(1ms);
    }
    u_task_leave();
  });
  constexpr int kBatch = 256;
  for (;;) {
    agent_fetch r = agent_fetch_records(ctl_, 2, kBatch);
    ASSERT_GE(r.ret, 0);
    EXPECT_EQ(r.tracking, 1);
    records.insert(records.end(), r.records.begin(), r.records.end());
    if (r.ret < kBatch && r.inqueue == 0) break;
  }
  fetching = false;
  unblocker.join();

  // The ranges named by the records, merged.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first, end) in sectors
  for (const auto &rec : records) {
    EXPECT_EQ(rec.major, 8u);
    EXPECT_EQ(rec.minor, 1u);
    ASSERT_LE(rec.start_sector + rec.num_sectors, kSda1Sects);
    ranges.push_back({rec.start_sector, rec.start_sector + rec.num_sectors});
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto &r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }

  // Every sector a writer changed is named by some record.
  size_t next = 0;
  uint64_t changed_sectors = 0;
  for (uint64_t s = 0; s < kSda1Sects; s++) {
    if (!changed_[s]) continue;
    changed_sectors++;
    while (next < merged.size() && merged[next].second <= s) next++;
    ASSERT_TRUE(next < merged.size() && merged[next].first <= s) << "changed sector " << s << " has no record";
  }

  // Apply: read each range from the second snapshot into the first copy.
  uint64_t copied = 0;
  for (const auto &r : merged) {
    uint64_t off = r.first * 512, len = (r.second - r.first) * 512;
    for (uint64_t done = 0; done < len; done += 1 << 20) {
      uint64_t n = std::min<uint64_t>(1 << 20, len - done);
      std::vector<uint8_t> piece = read_replica(off + done, n);
      ASSERT_EQ(piece.size(), n);
      memcpy(backup.data() + off + done, piece.data(), n);
    }
    copied += len;
  }

  auto diff = std::mismatch(backup.begin(), backup.end(), want.begin());
  if (diff.first != backup.end()) {
    uint64_t at = (uint64_t)(diff.first - backup.begin()) & ~7ull;
    uint64_t got, exp;
    memcpy(&got, backup.data() + at, 8);
    memcpy(&exp, want.data() + at, 8);
    ADD_FAILURE() << "first difference at byte " << at << ": word " << std::hex << got << ", snapshot has " << exp;
  }
  std::printf(
      "incremental: %zu records, %zu merged ranges, %" PRIu64 " bytes copied of %" PRIu64
      "; writers wrote %" PRIu64 " bytes, changing %" PRIu64 " distinct bytes\n",
      records.size(), merged.size(), copied, kDevBytes, written_bytes_, changed_sectors * 512);
  stop();
}

}  // namespace
