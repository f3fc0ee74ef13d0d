// The backup check: an image equal to base + the writes up to the freeze
// passes, and every way a snapshot can be wrong is caught and named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tools/kov_verify.h"

namespace {

constexpr uint64_t kSize = 3ull << 20;  // three comparison pieces
constexpr uint64_t kBlock = 4096;

// Puts the pattern block of a generation at `off`.
void put(std::vector<uint8_t> &img, uint64_t off, uint64_t gen) {
  std::vector<uint8_t> b = kov_env_pattern(off, kBlock, gen);
  memcpy(&img[off], b.data(), kBlock);
}

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kov_verify_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_.resize(kSize);
    for (size_t i = 0; i < kSize; i++) base_[i] = (uint8_t)(i * 7 + 3);
    write(dir_ + "/base", base_);
    // Writes 1..4; 5 comes after the freeze (seq 4). Block 8192 is written
    // twice, so the later generation must win; the block at 2 MiB - 4 KiB is
    // the last of a comparison piece.
    writes_ = {{1, 8192, 10}, {2, 1ull << 20, 11}, {3, 8192, 12}, {4, (2ull << 20) - kBlock, 13}, {5, 0, 14}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const std::string &path, const std::vector<uint8_t> &data) {
    std::ofstream(path, std::ios::binary).write((const char *)data.data(), (std::streamsize)data.size());
  }
  // The image of the freeze at seq 4, built by hand.
  std::vector<uint8_t> at_freeze() const {
    std::vector<uint8_t> img = base_;
    put(img, 8192, 12);
    put(img, 1ull << 20, 11);
    put(img, (2ull << 20) - kBlock, 13);
    return img;
  }
  verify_outcome check(const std::vector<uint8_t> &img, const image_base &base) {
    write(dir_ + "/img", img);
    return verify_image(dir_ + "/img", kSize, base, writes_, 4);
  }

  std::string dir_;
  std::vector<uint8_t> base_;
  std::vector<kov_env_writers::entry> writes_;
};

TEST_F(VerifyTest, ImageOfTheFreezePasses) {
  verify_outcome v = check(at_freeze(), {dir_ + "/base", 0});
  EXPECT_TRUE(v.ok) << v.detail;
  EXPECT_EQ(v.pattern_blocks, 3u);
}

TEST_F(VerifyTest, BaseIsReadFromItsOffset) {
  // The device starts 512 bytes into the base file, as a partition does.
  std::vector<uint8_t> shifted(512 + kSize, 0xee);
  memcpy(&shifted[512], base_.data(), kSize);
  write(dir_ + "/disk", shifted);
  verify_outcome v = check(at_freeze(), {dir_ + "/disk", 512});
  EXPECT_TRUE(v.ok) << v.detail;
}

TEST_F(VerifyTest, ZeroBase) {
  base_.assign(kSize, 0);
  verify_outcome v = check(at_freeze(), {});
  EXPECT_TRUE(v.ok) << v.detail;
}

struct damage_case {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *detail;  // part of the message
};

void PrintTo(const damage_case &c, std::ostream *os) { *os << c.name; }

class VerifyDamageTest : public VerifyTest, public testing::WithParamInterface<damage_case> {};

TEST_P(VerifyDamageTest, IsCaughtAndNamed) {
  std::vector<uint8_t> img = at_freeze();
  GetParam().damage(img);
  verify_outcome v = check(img, {dir_ + "/base", 0});
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.detail.find(GetParam().detail), std::string::npos) << v.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDamageTest,
    testing::Values(
        // The snapshot kept the first of two writes before the freeze.
        damage_case{
            "StaleGeneration", [](auto &img) { put(img, 8192, 10); },
            "at offset 8192 differ: the backup holds pattern of offset 8192 generation 10, the device at the "
            "freeze held pattern of offset 8192 generation 12"},
        // A write after the freeze leaked into the snapshot.
        damage_case{"WriteAfterFreeze", [](auto &img) { put(img, 0, 14); },
                    "at offset 0 differ: the backup holds pattern of offset 0 generation 14"},
        // A block landed one block too far.
        damage_case{"ShiftedBlock",
                    [](auto &img) {
                      std::vector<uint8_t> b = kov_env_pattern(1ull << 20, kBlock, 11);
                      memcpy(&img[(1ull << 20) + kBlock], b.data(), kBlock);
                    },
                    "holds pattern of offset 1048576 generation 11"},
        // The last block of a piece lost its write.
        damage_case{"LostWriteAtPieceEnd", [](auto &img) { memset(&img[(2ull << 20) - kBlock], 0, kBlock); },
                    "at offset 2093056 differ: the backup holds zeros"},
        // One byte in untouched data, in the last piece.
        damage_case{"FlippedByte", [](auto &img) { img[kSize - 1] ^= 1; }, "at offset 3145720 differ"},
        damage_case{"Truncated", [](auto &img) { img.resize(kSize - 512); },
                    "has 3145216 bytes, the device 3145728"}),
    [](const testing::TestParamInfo<damage_case> &i) { return std::string(i.param.name); });

// Without workload data the bytes are of unknown origin: the check tells how
// many differ and where the first is, and names no pattern even when a word
// happens to decode as one.
TEST_F(VerifyTest, DataOfUnknownOriginIsToldAsBytes) {
  std::vector<uint8_t> img = base_;
  uint64_t word = (5ull << 40) | 1;  // decodes as "offset 8, generation 5"
  memcpy(&img[4096], &word, 8);
  img[kSize - 1] ^= 0xff;
  write(dir_ + "/img", img);
  verify_outcome v = verify_image(dir_ + "/img", kSize, {dir_ + "/base", 0}, {}, 0, false);
  EXPECT_FALSE(v.ok);
  uint64_t differ = 1;
  for (int i = 0; i < 8; i++) differ += img[4096 + i] != base_[4096 + i];
  EXPECT_NE(v.detail.find(std::to_string(differ) + " bytes differ, the first at offset 409"),
            std::string::npos)
      << v.detail;
  EXPECT_EQ(v.detail.find("pattern"), std::string::npos) << v.detail;
  EXPECT_NE(v.detail.find("the backup holds other data (0x0000050000000001), the image file held other data"),
            std::string::npos)
      << v.detail;
}

TEST_F(VerifyTest, MissingImageFails) {
  verify_outcome v = verify_image(dir_ + "/none", kSize, {}, {}, 0);
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.detail.find("cannot open"), std::string::npos) << v.detail;
}

}  // namespace
