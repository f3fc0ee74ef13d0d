// A whole snapshot of a partition in use, as the agent takes it: writer
// threads of another process keep writing random data through the mounted
// file system while the agent starts a tracked session, gives it a backing
// file, lends and confirms its I/O threads and reads the whole replica.
//
// What the snapshot must hold is rebuilt from the writers' own logs: the
// image of the partition before the writers started plus every write whose
// sequence number the freeze included, applied in sequence order (the file
// system applies its writes in that order). The replica is never used to
// build it.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "host/timekeeping.h"
#include "support/agent_session.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPartBytes = kSda1Sects * 512;  // 16 MiB: 256 chunks
constexpr uint64_t kChunks = kPartBytes / kChunk;
constexpr int kWriters = 8;
constexpr int kMaxWritesPerWriter = 3000;  // a bound, should the read stall
constexpr size_t kReadSize = 256 * 1024;   // bytes per replica pread

// One accepted write of the file system, as its writer logged it. The data
// is regenerated from `seed`, so the log stays small.
struct logged_write {
  uint64_t seq;
  uint64_t offset;
  uint32_t len;
  uint64_t seed;
};

// Random bytes determined by `seed`.
void fill_random(uint64_t seed, uint8_t *out, size_t len) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < len; i += 8) {
    x += 0x9e3779b97f4a7c15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    memcpy(out + i, &z, std::min<size_t>(8, len - i));
  }
}

// `image` with the writes of `log` up to sequence number `upto` applied in
// sequence order.
std::vector<uint8_t> replay(std::vector<uint8_t> image, std::vector<logged_write> log, uint64_t upto) {
  std::sort(log.begin(), log.end(), [](const logged_write &a, const logged_write &b) { return a.seq < b.seq; });
  for (const logged_write &w : log) {
    if (w.seq > upto) break;
    fill_random(w.seed, &image[w.offset], w.len);
  }
  return image;
}

bool same_chunk(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint64_t c) {
  return memcmp(&a[c * kChunk], &b[c * kChunk], kChunk) == 0;
}

// The first chunk where two images differ, or -1.
long first_bad_chunk(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
  if (got.size() != want.size()) return -2;
  for (uint64_t c = 0; c < kChunks; c++)
    if (!same_chunk(got, want, c)) return (long)c;
  return -1;
}

class SnapshotE2ETest : public TrackedAgentTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TrackedAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // A small write-back cache, so that the writers' data keeps reaching the
    // device (and its chunks keep being copied) while the replica is read.
    ASSERT_EQ(fs_umount(fs_), 0);
    fs_ = nullptr;
    fs_mount_options opts;
    opts.cache_limit_bytes = 256 * 1024;
    ASSERT_NE(mount_fs(kSda1, opts), nullptr);
    writer_proc_ = u_process_create("writer");
  }

  void TearDown() override {
    stop_writers();
    TrackedAgentTest::TearDown();
    if (writer_proc_) u_process_destroy(writer_proc_);
  }

  // Random sector-aligned writes of 512 B to 64 KiB anywhere on the
  // partition, until told to stop.
  void start_writers() {
    logs_.assign(kWriters, {});
    for (int w = 0; w < kWriters; w++) {
      writers_.emplace_back([this, w] {
        u_task_enter(writer_proc_, "writer");
        uint64_t rng = 0x5eedull * (uint64_t)(w + 1) * (uint64_t)(GetParam() + 7);
        auto next = [&rng] {
          rng ^= rng << 13;
          rng ^= rng >> 7;
          rng ^= rng << 17;
          return rng;
        };
        std::vector<uint8_t> buf(kChunk);
        for (int i = 0; i < kMaxWritesPerWriter && !writers_stop_; i++) {
          uint32_t sectors = (uint32_t)(next() % 128) + 1;
          uint64_t offset = (next() % (kSda1Sects - sectors + 1)) * 512;
          uint64_t seed = ((uint64_t)w << 32) | (uint64_t)i;
          fill_random(seed, buf.data(), sectors * 512);
          uint64_t seq = 0;
          ssize_t n = fs_write(fs_, offset, buf.data(), sectors * 512, &seq);
          EXPECT_EQ(n, (ssize_t)sectors * 512);
          if (n == (ssize_t)sectors * 512) logs_[w].push_back({seq, offset, sectors * 512, seed});
          writes_done_++;
          std::this_thread::sleep_for(100us);
        }
        u_task_leave();
      });
    }
  }

  void stop_writers() {
    writers_stop_ = true;
    for (auto &t : writers_)
      if (t.joinable()) t.join();
    writers_.clear();
  }

  std::vector<logged_write> all_writes() const {
    std::vector<logged_write> all;
    for (const auto &l : logs_) all.insert(all.end(), l.begin(), l.end());
    return all;
  }

  long set_backing_file() {
    std::string path = dir_ + "/snap";
    int fd = u_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    auto *scf = (struct set_cow_file *)u_alloc(sizeof(struct set_cow_file));
    scf->id = kSessionId;
    scf->fd = fd;
    snprintf(scf->backing_file, sizeof(scf->backing_file), "%s", path.c_str());
    long ret = u_ioctl(ctl_, KOV_IOC_SET_COW_FILE, (unsigned long)scf);
    u_free(scf);
    return ret;
  }

  // Every copy queued so far has been written to its backing file.
  bool copies_written(int threads) {
    for (int t = 0; t < threads; t++)
      if (atomic_read(&queue(t)->pending_io) || atomic_read(&queue(t)->pending_anon_io)) return false;
    return atomic_read(&cs_->fc_count) == 0;
  }

  host_process *writer_proc_ = nullptr;
  std::vector<std::thread> writers_;
  std::atomic<bool> writers_stop_{false};
  std::atomic<int> writes_done_{0};
  std::vector<std::vector<logged_write>> logs_;
};

TEST_P(SnapshotE2ETest, ReplicaHoldsTheFrozenImageWhileTheOriginIsWritten) {
  const int threads = GetParam();
  // Idle I/O threads wake within 0.5 s instead of 5 s.
  host_set_time_scale(0.1);
  const std::vector<uint8_t> initial = read_origin_raw(0, kPartBytes);

  // The freeze must fall among the writes: some before it, some after.
  start_writers();
  ASSERT_TRUE(eventually([&] { return writes_done_ >= 4 * kWriters; }));
  start_tracked();
  const uint64_t freeze_seq = fs_freeze_seq(fs_);
  EXPECT_EQ(ssr_->mode & KOV_MODE_STARTED, KOV_MODE_STARTED);
  ASSERT_EQ(set_backing_file(), 0);
  lend_started(threads);
  ASSERT_EQ(atomic_read(&cs_->thread_info->io_threads_started), threads);

  std::vector<uint8_t> replica_image(kPartBytes);
  for (uint64_t off = 0; off < kPartBytes; off += kReadSize) {
    ASSERT_EQ(upread(replica(), &replica_image[off], kReadSize, off), (ssize_t)kReadSize) << off;
  }
  const int writes_during_read = writes_done_;
  stop_writers();
  ASSERT_EQ(fs_sync(fs_), 0);

  const std::vector<logged_write> log = all_writes();
  const std::vector<uint8_t> frozen = replay(initial, log, freeze_seq);
  const std::vector<uint8_t> last = replay(initial, log, UINT64_MAX);
  const size_t after_freeze = (size_t)std::count_if(log.begin(), log.end(), [&](const logged_write &w) {
    return w.seq > freeze_seq;
  });
  ASSERT_GT(freeze_seq, 0u);
  ASSERT_GT(after_freeze, 0u);

  EXPECT_EQ(first_bad_chunk(replica_image, frozen), -1) << "replica differs from the frozen image";

  // Where each preserved chunk lives is known only to the chunk table; the
  // slot must hold the chunk as it was frozen. Every chunk written since the
  // freeze must have been preserved (a write that ends on a chunk boundary
  // also preserves the chunk after it, so the converse does not hold).
  ASSERT_TRUE(eventually([&] { return copies_written(threads); }, 20000));
  std::set<std::pair<int, sector_t>> slots;
  size_t preserved = 0, changed = 0;
  for (uint64_t c = 0; c < kChunks; c++) {
    SCOPED_TRACE(testing::Message() << "chunk " << c);
    const bool was_changed = !same_chunk(frozen, last, c);
    changed += was_changed;
    struct cow_chunk cc = chunk_of(c);
    if (cc.thread == -2) {
      EXPECT_FALSE(was_changed) << "written after the freeze but not preserved";
      continue;
    }
    preserved++;
    ASSERT_GE(cc.thread, 0);
    ASSERT_LT(cc.thread, threads);
    EXPECT_TRUE(slots.insert({cc.thread, cc.new_chunk}).second) << "slot used twice";
    // A thread's staging buffer reaches the file a whole buffer at a time; a
    // read-ahead refill can leave its last window off the slot grid, so up
    // to one buffer (64 KiB here: at most the last two slots) of a thread's
    // file may still be in its staging buffer. Everything else is in the file.
    const uint64_t file_size = backing_size(cc.thread);
    const uint64_t slot_start = cc.new_chunk * kChunk;
    const uint64_t in_file = file_size > slot_start ? std::min<uint64_t>(kChunk, file_size - slot_start) : 0;
    const uint64_t thread_slots = cs_->thread_info->io_threads[cc.thread]->thread_pos;
    if (in_file < kChunk) {
      EXPECT_GE(cc.new_chunk + 2, thread_slots) << "slot " << cc.new_chunk << " missing from thread "
                                                << cc.thread << "'s file";
    }
    if (in_file == 0) continue;
    std::vector<uint8_t> slot = read_backing(cc.thread, slot_start, in_file);
    EXPECT_EQ(memcmp(slot.data(), &frozen[c * kChunk], in_file), 0) << "thread " << cc.thread << " slot "
                                                                     << cc.new_chunk;
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(error_text(), "");

  stop();
  for (auto &t : threads_) {
    EXPECT_TRUE(t->done);
    EXPECT_EQ(t->result, 0);
  }
  EXPECT_EQ(first_bad_chunk(read_origin_raw(0, kPartBytes), last), -1) << "origin lost a write";

  RecordProperty("writes", (int)log.size());
  RecordProperty("writes_after_freeze", (int)after_freeze);
  RecordProperty("writes_during_read", writes_during_read);
  RecordProperty("chunks_preserved", (int)preserved);
  printf("[ info ] %d threads: %zu writes (%zu after the freeze, %d by the end of the read), %zu chunks "
         "preserved, %zu changed\n",
         threads, log.size(), after_freeze, writes_during_read, preserved, changed);
}

INSTANTIATE_TEST_SUITE_P(LentThreads, SnapshotE2ETest, testing::Values(1, 4, 16),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::to_string(info.param) + "_threads";
                         });

}  // namespace
