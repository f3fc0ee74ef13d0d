// Full and incremental backups of a mounted partition under live writers:
// every image must equal, byte for byte, the partition at its freeze.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "host/faults.h"
#include "tests/agent/agent_env_fixture.h"

namespace {

class FullBackupTest : public AgentEnvTest, public testing::WithParamInterface<int> {};

TEST_P(FullBackupTest, ImageIsThePartitionAtTheFreeze) {
  const int threads = GetParam();
  // A small write-back cache: writes after the freeze reach the device in
  // bursts while the replica is read, so chunks must be preserved.
  mount(256 << 10);
  start_writers(4, 3000);
  ASSERT_TRUE(wait_writes(200));
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  kov_backup_options o = options("full.img", threads);
  o.read_bytes = 256 << 10;
  o.progress = [&](uint64_t done, uint64_t total) { progress.push_back({done, total}); };
  kov_backup_result r = kov_full_backup(agent_, o);
  uint64_t freeze_seq = fs_freeze_seq(fs_);
  writers_->stop();
  ASSERT_EQ(writers_->errors(), 0);

  EXPECT_TRUE(same_image(read_file(o.image_path), writers_->image_at(initial_, freeze_seq)));
  // Writes went on during the backup, so the snapshot had to preserve.
  EXPECT_GT(writers_->writes(), freeze_seq);
  EXPECT_GT(r.chunks_preserved, 0u);
  // A lent thread's staging buffer reaches its file only when full, and a
  // leaving thread does not write out a partial window (the files are
  // worthless once the session ends): with fewer copies than a buffer per
  // thread the files may stay empty. With twice that many on average, some
  // thread has filled its buffer at least once.
  if (r.chunks_preserved >= (uint64_t)threads * (o.staging_bytes / 65536) * 2) {
    EXPECT_GT(r.backing_bytes, 0u);
  }
  EXPECT_EQ(r.threads_started, threads);
  EXPECT_EQ(r.device_bytes, kPartBytes);
  EXPECT_EQ(r.bytes_copied, kPartBytes);
  EXPECT_GT(r.session_id, 0);
  EXPECT_FALSE(r.incremental);
  ASSERT_EQ(progress.size(), kPartBytes / o.read_bytes);
  EXPECT_EQ(progress.back(), std::make_pair(kPartBytes, kPartBytes));
  // Nothing left behind: no session, no backing file.
  EXPECT_EQ(kov_agent_session_count(agent_), 0);
  EXPECT_TRUE(leftover_backing_files().empty());
  printf(
      "full backup, %d threads: %llu writes after the freeze, %llu chunks preserved, %llu backing bytes, "
      "%.1f MiB/s, frozen %lu.%09lu s\n",
      threads, (unsigned long long)(writers_->writes() - freeze_seq), (unsigned long long)r.chunks_preserved,
      (unsigned long long)r.backing_bytes, r.mib_per_second, r.sec_froze, r.nsec_froze);
}

INSTANTIATE_TEST_SUITE_P(Threads, FullBackupTest, testing::Values(1, 4, 16));

class IncrementalBackupTest : public AgentEnvTest {
 protected:
  // Writes 8 logged blocks from a thread of the machine (not the agent's),
  // while the agent waits in its snapshot_taken hook: right after a freeze,
  // before the agent's first fetch of change records.
  void write_in_window() {
    std::thread t([this] {
      u_task_enter(u_process_default(), "app");
      for (int i = 0; i < 8; i++) {
        uint64_t off = ((window_next_++ * 613 + 11) % (kPartBytes / 4096)) * 4096;
        EXPECT_TRUE(writers_->write_block(off));
      }
      u_task_leave();
    });
    t.join();
  }
  uint64_t window_next_ = 0;
};

// Three backups in a chain under write-through writers; the third updates
// the second image in place.
TEST_F(IncrementalBackupTest, ChainOfImagesMatchesEachFreeze) {
  mount(0);
  start_writers(4, 1500);
  ASSERT_TRUE(wait_writes(200));
  kov_chain chain;
  std::vector<uint64_t> seqs;
  std::vector<kov_backup_result> results;
  for (int i = 0; i < 3; i++) {
    kov_backup_options o = options(i == 0 ? "b1.img" : "b2.img");
    o.snapshot_taken = [this](int) { write_in_window(); };
    results.push_back(i == 0 ? kov_full_backup(agent_, o, &chain) : kov_incremental_backup(agent_, o, chain));
    seqs.push_back(fs_freeze_seq(fs_));
    if (i == 1) {
      // Keep the second image as it was for the check below.
      std::filesystem::copy_file(o.image_path, dir_ + "/b2.saved");
    }
    ASSERT_TRUE(chain.valid);
    ASSERT_TRUE(wait_writes(writers_->writes() + 300));
  }
  writers_->stop();
  ASSERT_EQ(writers_->errors(), 0);

  EXPECT_TRUE(same_image(read_file(dir_ + "/b1.img"), writers_->image_at(initial_, seqs[0])));
  EXPECT_TRUE(same_image(read_file(dir_ + "/b2.saved"), writers_->image_at(initial_, seqs[1])));
  EXPECT_TRUE(same_image(read_file(dir_ + "/b2.img"), writers_->image_at(initial_, seqs[2])));
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  for (int i = 1; i < 3; i++) {
    const kov_backup_result &r = results[(size_t)i];
    EXPECT_TRUE(r.incremental) << r.fallback_reason;
    uint64_t changed = writers_->blocks_written(seqs[(size_t)i - 1], seqs[(size_t)i]) * 4096;
    // Every changed block is copied; the extra is what was written between
    // a freeze and the fetch after it, copied by two backups.
    EXPECT_GE(r.bytes_copied, changed);
    EXPECT_LE(r.bytes_copied, changed + changed / 2 + (1u << 20));
    EXPECT_LT(r.bytes_copied, kPartBytes);
    EXPECT_GT(r.records_fetched, 0u);
    printf("incremental %d: %llu bytes changed, %llu copied in %llu ranges (%.2fx), %llu records\n", i,
           (unsigned long long)changed, (unsigned long long)r.bytes_copied,
           (unsigned long long)r.ranges_copied, changed ? (double)r.bytes_copied / (double)changed : 0.0,
           (unsigned long long)r.records_fetched);
  }
  EXPECT_TRUE(leftover_backing_files().empty());
}

// An in-place update that fails half-way leaves an image that is neither
// backup: the chain must not build on it.
TEST_F(IncrementalBackupTest, FailedInPlaceUpdateMakesTheNextBackupFull) {
  mount(0);
  start_writers(2, 1500);
  ASSERT_TRUE(wait_writes(100));
  kov_chain chain;
  kov_full_backup(agent_, options("b.img"), &chain);
  ASSERT_TRUE(wait_writes(writers_->writes() + 300));
  kov_backup_options o = options("b.img");
  // After the first changed range is in place, every file write fails.
  o.progress = [](uint64_t, uint64_t) { fault_inject("file_write", 1, true, -28); };
  EXPECT_THROW(kov_incremental_backup(agent_, o, chain), kov_agent_error);
  fault_clear_all();
  EXPECT_FALSE(chain.valid);

  kov_backup_result r = kov_incremental_backup(agent_, options("b.img"), chain);
  uint64_t seq = fs_freeze_seq(fs_);
  writers_->stop();
  EXPECT_FALSE(r.incremental);
  EXPECT_NE(r.fallback_reason.find("no valid earlier backup"), std::string::npos) << r.fallback_reason;
  EXPECT_TRUE(same_image(read_file(dir_ + "/b.img"), writers_->image_at(initial_, seq)));
  EXPECT_TRUE(leftover_backing_files().empty());
}

// Sparse images: zeros become holes, in a full image, in an incremental
// that starts from a copy of the previous image, and in one updated in
// place, where data that became zeros must read as zeros.
class SparseImageTest : public AgentEnvTest {
 protected:
  // Writes [off, off + len) through the file system from a thread of the
  // machine, zeros or a pattern of generation `gen`, and writes it back.
  void put(uint64_t off, uint64_t len, uint64_t gen) {
    std::thread t([&] {
      u_task_enter(u_process_default(), "app");
      std::vector<uint8_t> data = gen ? kov_env_pattern(off, len, gen) : std::vector<uint8_t>(len, 0);
      EXPECT_EQ((ssize_t)len, fs_write(fs_, off, data.data(), len));
      EXPECT_EQ(0, fs_sync(fs_));
      u_task_leave();
    });
    t.join();
    std::vector<uint8_t> data = gen ? kov_env_pattern(off, len, gen) : std::vector<uint8_t>(len, 0);
    std::copy(data.begin(), data.end(), device_.begin() + (ptrdiff_t)off);
  }
  static uint64_t allocated(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_blocks * 512 : 0;
  }
  std::vector<uint8_t> device_;
};

TEST_F(SparseImageTest, ZerosBecomeHolesAndChangedDataStaysExact) {
  mount(0);
  device_ = initial_;
  put(0, 8 << 20, 0);  // the first half of the partition: zeros
  kov_chain chain;
  kov_backup_options o = options("s1.img");
  o.sparse = true;
  kov_backup_result r = kov_full_backup(agent_, o, &chain);
  EXPECT_EQ(r.bytes_copied, kPartBytes) << "every byte is read from the snapshot";
  EXPECT_TRUE(same_image(read_file(o.image_path), device_));
  EXPECT_EQ(std::filesystem::file_size(o.image_path), kPartBytes);
  EXPECT_LE(allocated(o.image_path), (8u << 20) + (1u << 20)) << "the zeros take no room";

  // Data into the zeros, zeros over data: a new image, then in place.
  for (const char *name : {"s2.img", "s2.img"}) {
    SCOPED_TRACE(name);
    put(1 << 20, 4096, 7);
    put(12 << 20, 2 << 20, 0);
    put(15 << 20, 4096, 0);
    kov_backup_options i = options(name);
    i.sparse = true;
    kov_backup_result ri = kov_incremental_backup(agent_, i, chain);
    EXPECT_TRUE(ri.incremental) << ri.fallback_reason;
    EXPECT_LT(ri.bytes_copied, kPartBytes);
    EXPECT_TRUE(same_image(read_file(i.image_path), device_));
    EXPECT_EQ(std::filesystem::file_size(i.image_path), kPartBytes);
    EXPECT_LE(allocated(i.image_path), (6u << 20) + (1u << 20));
  }
  // The first image is untouched by the copy made of it.
  std::vector<uint8_t> first = initial_;
  std::fill(first.begin(), first.begin() + (8 << 20), 0);
  EXPECT_TRUE(same_image(read_file(dir_ + "/s1.img"), first));
  EXPECT_TRUE(leftover_backing_files().empty());
}

TEST(MergeRanges, SortsAndJoinsOverlappingAndAdjacentRanges) {
  struct {
    std::vector<kov_range> in, out;
  } cases[] = {
      {{}, {}},
      {{{8, 8}, {0, 8}}, {{0, 16}}},                      // adjacent, unsorted
      {{{0, 10}, {5, 2}}, {{0, 10}}},                     // contained
      {{{0, 10}, {5, 10}, {30, 1}}, {{0, 15}, {30, 1}}},  // overlapping, gap kept
      {{{4, 0}, {100, 8}}, {{100, 8}}},                   // empty ranges dropped
  };
  for (auto &c : cases) EXPECT_EQ(kov_merge_ranges(c.in), c.out);
}

// An incremental that cannot trust the record stream is made in full, says
// why, and is exact all the same; the chain then goes on incrementally.
struct fallback_case {
  const char *name;
  std::function<void(AgentEnvTest *, kov_chain &)> between;  // runs between backups 1 and 2
  const char *reason;                                        // part of the fallback reason
};
void PrintTo(const fallback_case &c, std::ostream *os) { *os << c.name; }

class FallbackTest : public IncrementalBackupTest, public testing::WithParamInterface<fallback_case> {
 public:
  kov_agent *&agent() { return agent_; }
  std::string dir() const { return dir_; }
};

TEST_P(FallbackTest, FallsBackToAFullImage) {
  mount(0);
  start_writers(2, 1500);
  ASSERT_TRUE(wait_writes(100));
  kov_chain chain;
  kov_full_backup(agent_, options("b1.img"), &chain);
  ASSERT_TRUE(chain.valid);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  GetParam().between(this, chain);

  kov_backup_result r2 = kov_incremental_backup(agent_, options("b2.img"), chain);
  uint64_t seq2 = fs_freeze_seq(fs_);
  EXPECT_FALSE(r2.incremental);
  EXPECT_NE(r2.fallback_reason.find(GetParam().reason), std::string::npos) << r2.fallback_reason;
  EXPECT_EQ(r2.bytes_copied, kPartBytes);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("making a full backup"), std::string::npos) << messages_[0];

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kov_backup_result r3 = kov_incremental_backup(agent_, options("b3.img"), chain);
  uint64_t seq3 = fs_freeze_seq(fs_);
  EXPECT_TRUE(r3.incremental) << r3.fallback_reason;
  writers_->stop();
  EXPECT_TRUE(same_image(read_file(dir_ + "/b2.img"), writers_->image_at(initial_, seq2)));
  EXPECT_TRUE(same_image(read_file(dir_ + "/b3.img"), writers_->image_at(initial_, seq3)));
}

void error_all_tracking(AgentEnvTest *, kov_chain &) {
  // The error-all command from another process of the machine.
  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_ERROR_CTS, 0), 0);
  u_close(fd);
}

void reopen_agent(AgentEnvTest *t, kov_chain &) {
  // The last close of the control device drops the queued records.
  auto *f = static_cast<FallbackTest *>(t);
  kov_agent_close(f->agent());
  f->agent() = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f->agent() = kov_agent_open();
}

void remove_image(AgentEnvTest *t, kov_chain &chain) {
  (void)t;
  std::filesystem::remove(chain.image_path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    testing::Values(fallback_case{"ErrorAllTracking", error_all_tracking, "change tracking was lost"},
                    fallback_case{"ControlDeviceClosed", reopen_agent, "change tracking was lost"},
                    fallback_case{"EarlierImageGone", remove_image, "missing"}),
    [](const testing::TestParamInfo<fallback_case> &i) { return std::string(i.param.name); });

}  // namespace
