// The machine's mount table and loop devices as the daemon reads them, from
// a made-up table and sysfs tree.
#include "serve/machine_mounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

// Owns a fresh directory under /tmp for as long as it lives; the destructor deletes the whole
// tree, so paths under root must not be used after the scope ends.
struct scratch {
  fsys::path root;
  scratch() {
    char tmpl[] = "/tmp/kov_mounts_test_XXXXXX";
    root = mkdtemp(tmpl);
  }
  ~scratch() { fsys::remove_all(root); }
  // Creates missing parent folders first, so one call can lay out a deep path. The text gets a
  // trailing newline, which the expected values further down lack: the readers have to drop it.
  void put(const std::string &rel, const std::string &text) {
    fsys::path p = root / rel;
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }
};

// Flattens an entry to mount point|type|source|major:minor, so that one string comparison covers
// every field checked and a failure prints them together.
std::string describe(const mount_entry &m) {
  return m.mount_point + "|" + m.fstype + "|" + m.source + "|" + std::to_string(m.dev_major) + ":" +
         std::to_string(m.dev_minor);
}

// Each case is a table of a single line. The doubled backslashes reach the file as one: \040 is
// octal for a space, \011 a tab and \134 a backslash, while \9 stays because 9 is no octal digit.
TEST(MachineMounts, ReadsEachLineOfTheTable) {
  struct {
    const char *what, *line, *expect;  // expect "" : the line is skipped
  } cases[] = {
      {"one optional field", "36 1 7:3 / /srv/data rw,relatime shared:1 - ext4 /dev/loop3 rw",
       "/srv/data|ext4|/dev/loop3|7:3"},
      {"no optional field", "36 1 0:52 / /run/kov/dev rw - fuse.kov kov rw,user_id=0",
       "/run/kov/dev|fuse.kov|kov|0:52"},
      {"several optional fields",
       "36 1 259:1 / /mnt/p rw shared:4 master:2 propagate_from:1 - xfs /dev/loop2p1 rw",
       "/mnt/p|xfs|/dev/loop2p1|259:1"},
      {"escaped mount point and source",
       "36 1 7:0 / /mnt/with\\040space\\011tab rw - ext4 /dev/odd\\134name rw",
       "/mnt/with space\ttab|ext4|/dev/odd\\name|7:0"},
      {"a backslash that is no escape stays", "36 1 7:0 / /mnt/a\\9z rw - ext4 /dev/loop0 rw",
       "/mnt/a\\9z|ext4|/dev/loop0|7:0"},
      {"no device number", "36 1 x / /mnt/x rw - ext4 /dev/loop0 rw", ""},
      {"too short", "36 1 7:0 /", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scratch s;
    s.put("mountinfo", c.line);
    std::vector<mount_entry> got;
    ASSERT_TRUE(machine_mounts((s.root / "mountinfo").string(), &got));
    // A skipped line is no failure: the call above still had to return true, with nothing in the
    // list.
    if (!*c.expect) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.expect, describe(got[0]));
  }
  // Starts with one entry in the list, so the empty check proves that a failed read also clears
  // old results.
  std::vector<mount_entry> got{mount_entry{}};
  EXPECT_FALSE(machine_mounts("/nonexistent/mountinfo", &got));
  EXPECT_TRUE(got.empty());
}

TEST(MachineMounts, ListsBoundLoopDevicesWithTheirPartitions) {
  scratch s;
  s.put("block/loop0/dev", "7:0");
  s.put("block/loop0/loop/backing_file", "/run/kov/dev/data1");
  s.put("block/loop2/dev", "7:2");
  s.put("block/loop2/loop/backing_file", "/run/kov/dev/data (deleted)");
  s.put("block/loop2/loop/offset", "1048576");
  s.put("block/loop2/loop/sizelimit", "33554432");
  s.put("block/loop2/loop2p1/dev", "259:0");
  s.put("block/loop2/loop2p12/dev", "259:1");
  s.put("block/loop2/loop2power/dev", "1:1");  // not a partition
  s.put("block/loop5/dev", "7:5");             // unbound: no backing file
  // The loop folder exists here without a backing_file, so the missing file alone has to mark the
  // device as unbound.
  fsys::create_directories(s.root / "block/loop5/loop");
  s.put("block/sda/dev", "8:0");
  std::vector<loop_device> loops = machine_loops((s.root / "block").string());
  std::vector<std::string> each;
  for (const loop_device &l : loops) {
    std::string t = l.name + " " + l.backing_file + " " + std::to_string(l.major) + ":" +
                    std::to_string(l.minor) + " @" + std::to_string(l.offset) + "+" +
                    std::to_string(l.sizelimit);
    std::vector<std::string> parts;
    for (const loop_partition &p : l.partitions)
      parts.push_back(" p" + std::to_string(p.partno) + "=" + p.name + "(" + std::to_string(p.major) + ":" +
                      std::to_string(p.minor) + ")");
    // Sorted as text, not by number: " p12=" comes before " p1=" because '2' sorts before '='.
    std::sort(parts.begin(), parts.end());
    for (auto &p : parts) t += p;
    each.push_back(t);
  }
  // Directory iteration has no fixed order, so sorting makes the indexes below stable.
  std::sort(each.begin(), each.end());
  ASSERT_EQ(2u, each.size());
  // loop0 has no offset or sizelimit file, and both read as 0.
  EXPECT_EQ("loop0 /run/kov/dev/data1 7:0 @0+0", each[0]);
  EXPECT_EQ("loop2 /run/kov/dev/data (deleted) 7:2 @1048576+33554432 p12=loop2p12(259:1) p1=loop2p1(259:0)",
            each[1]);
  EXPECT_TRUE(machine_loops((s.root / "nosuch").string()).empty());
}

}  // namespace
