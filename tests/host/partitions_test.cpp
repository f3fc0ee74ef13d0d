// Partition tables as real tools write them: MBR with logical partitions and
// GPT made by sfdisk, damaged GPT headers and arrays, partitions past the end
// of the image, and the host disk built from the same reader.
#include "host/partitions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/blkdev_internal.h"
#include "host/kernel.h"
#include "tests/host/blk_test_util.h"

namespace {

bool have_sfdisk() { return system("command -v sfdisk >/dev/null 2>&1") == 0; }

#define REQUIRE_SFDISK()                                                            \
  do {                                                                              \
    if (!have_sfdisk()) GTEST_SKIP() << "sfdisk (Debian's fdisk) is not installed"; \
  } while (0)

class PartitionsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kov_partitions_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An image of `mib` MiB with the table sfdisk makes of `script`.
  std::string image(const std::string &name, int mib, const std::string &script) {
    std::string path = dir_ + "/" + name;
    std::string cmd = "truncate -s " + std::to_string(mib) + "M " + path + " && printf '" + script +
                      "' | sfdisk -q --no-reread --no-tell-kernel " + path + " >/dev/null 2>" + dir_ + "/err";
    EXPECT_EQ(0, system(cmd.c_str())) << "sfdisk failed for " << name;
    return path;
  }
  void overwrite(const std::string &path, uint64_t offset, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), (off_t)offset));
    close(fd);
  }
  void shrink(const std::string &path, uint64_t bytes) { ASSERT_EQ(0, truncate(path.c_str(), (off_t)bytes)); }

  struct want {
    int number;
    uint64_t start, nr;
  };
  static void expect_parts(const host_partition_table &t, const std::vector<want> &w) {
    ASSERT_EQ(w.size(), t.parts.size());
    for (size_t i = 0; i < w.size(); i++) {
      SCOPED_TRACE("partition " + std::to_string(w[i].number));
      EXPECT_EQ(w[i].number, t.parts[i].number);
      EXPECT_EQ(w[i].start, t.parts[i].start_sect);
      EXPECT_EQ(w[i].nr, t.parts[i].nr_sects);
    }
  }
  int read(const std::string &path, host_partition_table *t, std::string *why = nullptr) {
    backend_ptr be(disk_backend_file(path, true));
    EXPECT_TRUE(be);
    return host_read_partitions(be.get(), t, why);
  }

  std::string dir_;
};

// Three primaries (the third extended) with three logical partitions in it;
// sfdisk puts each logical partition's extended boot record in the sectors
// before its data.
const char kMbrScript[] =
    "label: dos\\n"
    "start=2048, size=8192, type=83\\n"
    "start=10240, size=4096, type=83\\n"
    "start=14336, size=40960, type=5\\n"
    "start=16384, size=8192, type=83\\n"
    "start=26624, size=4096, type=83\\n"
    "start=32768, size=8192, type=82\\n";

const char kGptScript[] =
    "label: gpt\\n"
    "start=2048, size=8192, name=boot\\n"
    "start=10240, size=16384, name=root\\n"
    "start=26624, size=4096\\n";

TEST_F(PartitionsTest, MbrLogicalPartitionsAreNumberedFromFiveAndTheContainerIsNoPartition) {
  REQUIRE_SFDISK();
  std::string img = image("mbr.raw", 32, kMbrScript);
  host_partition_table t;
  ASSERT_EQ(0, read(img, &t));
  EXPECT_EQ(host_partition_table::kind::mbr, t.type);
  expect_parts(t, {{1, 2048, 8192}, {2, 10240, 4096}, {5, 16384, 8192}, {6, 26624, 4096}, {7, 32768, 8192}});
  EXPECT_EQ(nullptr, host_find_partition(t, 3)) << "the extended container holds no data of its own";
  EXPECT_EQ(0x82, host_find_partition(t, 7)->mbr_type);
  EXPECT_TRUE(t.refused.empty());
}

TEST_F(PartitionsTest, GptIsReadThroughTheProtectiveMbr) {
  REQUIRE_SFDISK();
  std::string img = image("gpt.raw", 32, kGptScript);
  host_partition_table t;
  ASSERT_EQ(0, read(img, &t));
  EXPECT_EQ(host_partition_table::kind::gpt, t.type);
  EXPECT_FALSE(t.used_backup_gpt);
  expect_parts(t, {{1, 2048, 8192}, {2, 10240, 16384}, {3, 26624, 4096}});
  EXPECT_EQ("root", t.parts[1].name);
  // host_read_mbr sees only the protective entry; the old reader's view.
  backend_ptr be(disk_backend_file(img, true));
  EXPECT_EQ(1u, host_read_mbr(be.get()).size());
}

// A damaged primary header or primary array: the backup is used and gives
// the same partitions; both damaged: no partitions, and why.
TEST_F(PartitionsTest, DamagedPrimaryGptFallsBackToTheBackup) {
  REQUIRE_SFDISK();
  struct {
    const char *what;
    uint64_t offset;  // a byte to damage
    bool backup_too;
    const char *problem;
  } cases[] = {
      {"header field", 512 + 40, false, "the header in sector 1 fails its CRC32 check"},
      {"signature", 512, false, "no GPT header in sector 1"},
      {"entry array", 1024 + 128 + 60, false,
       "the entry array of the header in sector 1 fails its CRC32 check"},
      {"both headers", 512 + 40, true, "no sound GPT"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = image(
        std::string("gpt_") + std::to_string(c.offset) + (c.backup_too ? "b" : "") + ".raw", 32, kGptScript);
    overwrite(img, c.offset, "\x5a");
    if (c.backup_too) overwrite(img, (32ull << 20) - 512 + 40, "\x5a");
    host_partition_table t;
    std::string why;
    int r = read(img, &t, &why);
    if (c.backup_too) {
      EXPECT_EQ(-EINVAL, r);
      EXPECT_NE(std::string::npos, why.find(c.problem)) << why;
      EXPECT_TRUE(t.parts.empty());
      continue;
    }
    ASSERT_EQ(0, r);
    EXPECT_TRUE(t.used_backup_gpt);
    EXPECT_EQ(c.problem, t.primary_gpt_problem);
    expect_parts(t, {{1, 2048, 8192}, {2, 10240, 16384}, {3, 26624, 4096}});
  }
}

TEST_F(PartitionsTest, APartitionPastTheEndOfTheImageIsRefusedNotCut) {
  REQUIRE_SFDISK();
  struct {
    const char *what;
    const char *script;
    int number;
  } cases[] = {
      {"mbr primary", kMbrScript, 2},
      {"mbr logical", kMbrScript, 7},
      {"gpt", kGptScript, 3},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string img =
        image(std::string("short_") + std::to_string(c.number) + c.what[0] + ".raw", 32, c.script);
    host_partition_table full;
    ASSERT_EQ(0, read(img, &full));
    const host_partition *p = host_find_partition(full, c.number);
    ASSERT_NE(nullptr, p);
    // The image ends one sector before the partition does. (GPT: the
    // backup header goes with the cut, the primary is intact.)
    shrink(img, (p->start_sect + p->nr_sects - 1) * 512);
    host_partition_table t;
    ASSERT_EQ(0, read(img, &t));
    EXPECT_EQ(nullptr, host_find_partition(t, c.number));
    const host_refused_partition *r = host_find_refused(t, c.number);
    ASSERT_NE(nullptr, r);
    EXPECT_NE(std::string::npos, r->why.find("reaches past the end of the disk")) << r->why;
    EXPECT_FALSE(host_find_partition(t, 1) == nullptr) << "the partitions that fit stay";
  }
}

// host_disk_create reads the same table: logical and GPT numbers are the
// disk's partition numbers; one numbered past the disk's minors gets none.
TEST_F(PartitionsTest, HostDiskTakesItsPartitionsFromTheReader) {
  REQUIRE_SFDISK();
  std::string mbr = image("disk_mbr.raw", 32, kMbrScript);
  host_disk_params p;
  p.name = "sdp";
  p.major = 8;
  p.first_minor = 160;
  p.image_path = mbr;
  {
    disk_ptr disk = make_disk(p);
    ASSERT_TRUE(disk);
    for (int n : {1, 2, 5, 6, 7})
      EXPECT_TRUE(host_blkdev_path_exists(("/dev/sdp" + std::to_string(n)).c_str())) << n;
    EXPECT_FALSE(host_blkdev_path_exists("/dev/sdp3")) << "the extended container";
    bdev_ref p6(host_disk_devt(disk.get(), 6));
    ASSERT_NE(nullptr, p6.bdev);
    EXPECT_EQ(26624u, p6.bdev->bd_part->start_sect);
    EXPECT_EQ(4096u, p6.bdev->bd_part->nr_sects);
  }
  // GPT entry 20 on a disk of 16 minors has no device number; with 32 it has.
  std::string gpt =
      image("disk_gpt.raw", 32, "label: gpt\\nx1 : start=2048, size=4096\\nx20 : start=8192, size=4096\\n");
  for (int minors : {16, 32}) {
    SCOPED_TRACE(minors);
    host_disk_params g = p;
    g.name = "sdq";
    g.first_minor = 192;
    g.minors = minors;
    g.image_path = gpt;
    disk_ptr disk = make_disk(g);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(host_blkdev_path_exists("/dev/sdq1"));
    EXPECT_EQ(minors > 20, host_blkdev_path_exists("/dev/sdq20"));
  }
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(0u, host_crc32(0, "", 0));
  EXPECT_EQ(0xcbf43926u, host_crc32(0, "123456789", 9));
  EXPECT_EQ(0xcbf43926u, host_crc32(host_crc32(0, "1234", 4), "56789", 5)) << "continued";
}

}  // namespace
