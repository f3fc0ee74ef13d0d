// From a host device to the machine's mounted loop devices over the file
// that shows it, on a made-up sysfs tree and mount table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serve/realfs.h"

namespace {

namespace fsys = std::filesystem;

// One loop device to lay out in the made-up sysfs tree. offset and sizelimit are bytes, as sysfs
// shows them, while host_part() counts in 512-byte sectors. devnum and the partition numbers are
// "major:minor" text and must agree with the numbers given to line(), or the mount table will not
// match the device.
struct loop_spec {
  const char *name;
  const char *backing;  // nullptr: unbound
  unsigned long long offset, sizelimit;
  const char *devnum;
  std::vector<std::pair<int, const char *>> parts;  // partition number, "259:1"
};

// A temporary folder standing in for the machine, with a cfg that points into it. The constructor
// makes only an empty sys/block: loops come from loop(), and the mountinfo file does not exist
// until mounts() is called, which the error test relies on. The destructor deletes the whole tree.
struct fake_machine {
  fsys::path root;
  realfs_config cfg;

  fake_machine() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/realfs-find-XXXXXX";
    root = mkdtemp(tmpl);
    fsys::create_directories(root / "sys/block");
    cfg.sys_block = (root / "sys/block").string();
    cfg.mountinfo = (root / "mountinfo").string();
    // Host disk 8:0 (kernel numbering) is "/srv/dev/data", its partitions
    // "/srv/dev/dataN".
    cfg.device_file = [](dev_t dev) -> std::string {
      // The kernel's own dev_t keeps the minor in the low 20 bits and the major above them, unlike
      // the C library's encoding, so major() and minor() would not fit here. 8:1 is 0x800001 and
      // gives "/srv/dev/data1"; any other major, or a minor above 15, gives "", meaning no file.
      unsigned int minor = (unsigned int)(dev & 0xfffff);
      if ((dev >> 20) != 8 || minor > 15) return "";
      return minor ? "/srv/dev/data" + std::to_string(minor) : "/srv/dev/data";
    };
  }
  ~fake_machine() { fsys::remove_all(root); }

  // Makes missing parent folders and ends the text with a newline, as sysfs attributes do, so the
  // reader under test has to strip it.
  static void put(const fsys::path &p, const std::string &text) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }
  void loop(const loop_spec &s) {
    fsys::path base = root / "sys/block" / s.name;
    fsys::create_directories(base / "loop");
    put(base / "dev", s.devnum);
    // An unbound loop keeps its dev file and an empty loop folder, but has no backing_file to
    // read.
    if (s.backing) {
      put(base / "loop/backing_file", s.backing);
      put(base / "loop/offset", std::to_string(s.offset));
      put(base / "loop/sizelimit", std::to_string(s.sizelimit));
    }
    // Partitions sit inside the disk's folder, as in sysfs: partition 1 of loop2 gets
    // loop2/loop2p1/dev.
    for (auto &p : s.parts)
      put(base / (std::string(s.name) + "p" + std::to_string(p.first)) / "dev", p.second);
  }
  // Writes the whole table anew, so a second call replaces the first. An empty list still creates
  // the file, which differs from having no table.
  void mounts(const std::vector<std::string> &lines) {
    std::string text;
    for (auto &l : lines) text += l + "\n";
    std::ofstream(root / "mountinfo") << text;
  }
};

// One mountinfo line: the device number is the third field, the mount point the fifth, and the
// type and source follow the lone "-". The mount point is written as given, so a caller must pass
// a space already escaped as \040.
std::string line(const char *majmin, const char *where, const char *source, const char *type = "ext4") {
  return std::string("40 1 ") + majmin + " / " + where + " rw,relatime shared:1 - " + type + " " + source +
         " rw";
}

// The host device to look for, in the kernel's dev_t layout that device_file decodes. Partition 0
// is the whole disk of 32768 sectors; any other number starts at sector 2048, which is byte
// 1048576, and is 8192 sectors or 4194304 bytes long. The cases with a loop offset depend on these
// values.
fs_external_dev host_part(int partno) {
  fs_external_dev d{};
  d.disk = (dev_t)8 << 20;
  d.dev = d.disk | (dev_t)partno;
  d.partno = partno;
  d.start_sect = partno ? 2048 : 0;
  d.nr_sects = partno ? 8192 : 32768;
  return d;
}

// Flattens the result to one string so a case can compare it whole, order of targets and mounts
// included; no targets gives "". Each mount prints its own device number beside the target's,
// since the two differ for btrfs: 0:52 on a loop that is 7:0.
std::string describe(const std::vector<realfs_target> &ts) {
  std::string s;
  for (auto &t : ts) {
    s += t.name + "(" + std::to_string(t.major) + ":" + std::to_string(t.minor) + ")";
    for (auto &m : t.mounts)
      s += " " + m.path + "[" + std::to_string(m.major) + ":" + std::to_string(m.minor) + "]";
    s += ";";
  }
  return s;
}

// A loop counts when it shows the same bytes as the host device: over the device's own file, or
// over the whole disk's file either through the partition of the same number or at the partition's
// byte offset. For partition 1 that offset is 2048 * 512 = 1048576, so a loop at 4096 * 512 =
// 2097152 must not match. The backing path has to match in full, as "/srv/dev/data10" begins with
// "/srv/dev/data1" yet is another device.
TEST(realfs_find, FindsEveryMountedLoopDeviceThatShowsTheHostDevice) {
  struct {
    const char *what;
    std::vector<loop_spec> loops;
    std::vector<std::string> table;
    int partno;
    const char *expect;
  } cases[] = {
      {"a loop over the partition's own file, mounted once",
       {{"loop0", "/srv/dev/data1", 0, 0, "7:0", {}}},
       {line("7:0", "/mnt/a", "/dev/loop0")},
       1,
       "loop0(7:0) /mnt/a[7:0];"},
      {"the same file system at two places is one target",
       {{"loop0", "/srv/dev/data1", 0, 0, "7:0", {}}},
       {line("7:0", "/mnt/a", "/dev/loop0"), line("7:0", "/mnt/b", "/dev/loop0")},
       1,
       "loop0(7:0) /mnt/a[7:0] /mnt/b[7:0];"},
      {"partition 1 of a loop set up with partitions over the whole disk",
       {{"loop2", "/srv/dev/data", 0, 0, "7:2", {{1, "259:0"}, {2, "259:1"}}}},
       {line("259:1", "/mnt/other", "/dev/loop2p2"), line("259:0", "/mnt/p1", "/dev/loop2p1")},
       1,
       "loop2p1(259:0) /mnt/p1[259:0];"},
      {"the partition's file and the whole disk's partition, both mounted",
       {{"loop0", "/srv/dev/data1", 0, 0, "7:0", {}},
        {"loop2", "/srv/dev/data", 0, 0, "7:2", {{1, "259:0"}}}},
       {line("7:0", "/mnt/a", "/dev/loop0"), line("259:0", "/mnt/p1", "/dev/loop2p1")},
       1,
       "loop0(7:0) /mnt/a[7:0];loop2p1(259:0) /mnt/p1[259:0];"},
      {"a loop over the whole disk at the partition's offset",
       {{"loop1", "/srv/dev/data", 2048 * 512, 8192 * 512, "7:1", {}}},
       {line("7:1", "/mnt/o", "/dev/loop1")},
       1,
       "loop1(7:1) /mnt/o[7:1];"},
      {"at another offset it shows something else",
       {{"loop1", "/srv/dev/data", 4096 * 512, 0, "7:1", {}}},
       {line("7:1", "/mnt/o", "/dev/loop1")},
       1,
       ""},
      {"the whole disk's loop is not the partition",
       {{"loop2", "/srv/dev/data", 0, 0, "7:2", {}}},
       {line("7:2", "/mnt/d", "/dev/loop2")},
       1,
       ""},
      {"the whole disk itself",
       {{"loop2", "/srv/dev/data", 0, 0, "7:2", {{1, "259:0"}}}},
       {line("7:2", "/mnt/d", "/dev/loop2"), line("259:0", "/mnt/p1", "/dev/loop2p1")},
       0,
       "loop2(7:2) /mnt/d[7:2];"},
      {"a deleted, an unbound and a foreign backing file",
       {{"loop0", "/srv/dev/data1 (deleted)", 0, 0, "7:0", {}},
        {"loop1", nullptr, 0, 0, "7:1", {}},
        {"loop3", "/srv/dev/data10", 0, 0, "7:3", {}}},
       {line("7:0", "/mnt/a", "/dev/loop0"), line("7:1", "/mnt/b", "/dev/loop1"),
        line("7:3", "/mnt/c", "/dev/loop3")},
       1,
       ""},
      {"a loop that is not mounted",
       {{"loop0", "/srv/dev/data1", 0, 0, "7:0", {}}},
       {line("8:1", "/", "/dev/sda1")},
       1,
       ""},
      {"an escaped mount point, and btrfs's own device number",
       {{"loop0", "/srv/dev/data1", 0, 0, "7:0", {}}},
       {line("0:52", "/mnt/with\\040space", "/dev/loop0", "btrfs")},
       1,
       "loop0(7:0) /mnt/with space[0:52];"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each case, so loops of an earlier case cannot be found again.
    fake_machine m;
    for (const loop_spec &l : c.loops) m.loop(l);
    m.mounts(c.table);
    std::vector<realfs_target> found;
    // Finding nothing is a success too: cases that expect "" still need a return of 0.
    ASSERT_EQ(0, realfs_find(m.cfg, host_part(c.partno), &found));
    EXPECT_EQ(c.expect, describe(found));
  }
}

TEST(realfs_find, NoFileNoLoopsOrNoMountTable) {
  fake_machine m;
  std::vector<realfs_target> found;
  // A device the daemon shows no file for is never looked up.
  fs_external_dev other = host_part(1);
  // Major 9 makes device_file return "". The mount table is missing throughout this test, so the 0
  // also shows that the lookup ends before needing it.
  other.dev = other.disk = (dev_t)9 << 20;
  other.partno = 0;
  m.loop({"loop0", "/srv/dev/data1", 0, 0, "7:0", {}});
  EXPECT_EQ(0, realfs_find(m.cfg, other, &found));
  EXPECT_TRUE(found.empty());
  // A loop over the file with no mount table to read is an error, not "not
  // mounted".
  EXPECT_EQ(-EIO, realfs_find(m.cfg, host_part(1), &found));
  // Without a sys/block folder there are no loops to match, so the still missing mount table no
  // longer matters and the result is 0.
  m.cfg.sys_block = (m.root / "nosuch").string();
  EXPECT_EQ(0, realfs_find(m.cfg, host_part(1), &found));
  EXPECT_TRUE(found.empty());
}

// A backing folder on a file system over one of the daemon's files is told
// apart from one on any other file system.
TEST(realfs_find, TellsAFileSystemOverTheDaemonsFiles) {
  fake_machine m;
  m.loop({"loop0", "/srv/dev/data1", 0, 0, "7:0", {}});
  m.loop({"loop2", "/srv/dev/data", 0, 0, "7:2", {{1, "259:0"}}});
  m.loop({"loop3", "/var/images/other.img", 0, 0, "7:3", {}});
  // The btrfs line carries 0:52, which no device in the tree has; only its source, /dev/loop2p1,
  // ties it to a loop.
  m.mounts({line("7:0", "/srv/a", "/dev/loop0"), line("0:52", "/srv/b", "/dev/loop2p1", "btrfs"),
            line("7:3", "/srv/c", "/dev/loop3"), line("8:1", "/", "/dev/sda1")});
  // 259:0 is asked for by the partition's own number, though its mount is listed as 0:52. 8:1 is
  // mounted but is no loop, and 7:9 is neither a loop nor a mount here.
  struct {
    unsigned int major, minor;
    bool served;
  } cases[] = {{7, 0, true}, {259, 0, true}, {0, 52, true}, {7, 3, false}, {8, 1, false}, {7, 9, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    EXPECT_EQ(c.served, realfs_dev_is_served(m.cfg, c.major, c.minor, "/srv/dev/"));
  }
  // 7:0 was served under "/srv/dev/" above; the answer depends on the folder passed in, not on the
  // device being a loop.
  EXPECT_FALSE(realfs_dev_is_served(m.cfg, 7, 0, "/run/kov/dev/")) << "another daemon's files";
}

}  // namespace
