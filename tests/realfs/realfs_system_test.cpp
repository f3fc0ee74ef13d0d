// The host's freeze of a device reaching a real ext4 of the machine: an
// image file stands for the file that shows the host device, a loop device
// over it carries the file system, mounted in a temporary folder. Needs root,
// loop devices and mkfs.ext4; skips saying which is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/fs_external.h"
#include "host/kernel.h"
#include "serve/realfs.h"
#include "tests/host/blk_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Why the machine cannot run these tests, or "" when it can.
std::string missing(void) {
  if (geteuid() != 0) return "needs root (mount, losetup, FIFREEZE)";
  if (access("/dev/loop-control", F_OK)) return "no loop devices (/dev/loop-control)";
  int st;
  run("command -v mkfs.ext4 && command -v losetup && command -v fsfreeze", &st);
  if (st) return "mkfs.ext4, losetup or fsfreeze missing";
  return "";
}

// An ext4 on a loop device over an image file, mounted; everything is
// undone, a freeze left by a failing test included.
struct machine_fs {
  std::string dir, image, loopdev, fsdev, mnt;
  bool mounted = false;

  // How the machine reaches the file system: a loop over the file that is
  // the partition, or the image is a whole disk with partition 1 at sector
  // 2048 (65536 sectors) and the loop sits at the partition's offset over it,
  // or is set up with partitions and the file system is on its partition 1.
  enum kind { own_file, at_offset, partscan };
  // False with *why set on failure; *skip set when the kernel shows no
  // partitions of a loop device.
  bool setup(kind k, std::string *why, bool *skip = nullptr) {
    bool partitioned = k != own_file;
    char tmpl[] = "/tmp/realfs-sys-XXXXXX";
    if (!mkdtemp(tmpl)) return fail(why, "mkdtemp");
    dir = tmpl;
    image = dir + "/disk.img";
    mnt = dir + "/mnt";
    fsys::create_directories(mnt);
    int st;
    std::string out = run("truncate -s 48M " + image, &st);
    if (st) return fail(why, out);
    if (partitioned) {
      out = run("echo 'start=2048, size=65536, type=83' | sfdisk -q " + image, &st);
      if (st) return fail(why, "sfdisk: " + out);
    }
    const char *opts = k == partscan ? "-P " : k == at_offset ? "-o 1048576 --sizelimit 33554432 " : "";
    loopdev = run(std::string("losetup -f --show ") + opts + image, &st);
    if (st) {
      why->assign("losetup: " + loopdev);
      loopdev.clear();
      return false;
    }
    fsdev = k == partscan ? loopdev + "p1" : loopdev;
    for (int i = 0; i < 500 && access(fsdev.c_str(), F_OK); i++) std::this_thread::sleep_for(10ms);
    if (access(fsdev.c_str(), F_OK) && skip) {
      *skip = true;
      return fail(why, "the kernel shows no partitions of " + loopdev + " (no partition-table support?)");
    }
    out = run("mkfs.ext4 -q -F " + fsdev, &st);
    if (st) return fail(why, "mkfs.ext4: " + out);
    if (mount(fsdev.c_str(), mnt.c_str(), "ext4", 0, nullptr))
      return fail(why, "mount: " + std::string(strerror(errno)));
    mounted = true;
    return true;
  }
  static bool fail(std::string *why, const std::string &what) {
    *why = what;
    return false;
  }
  ~machine_fs() {
    if (mounted) {
      int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd >= 0) {
        ioctl(fd, FITHAW, 0);
        close(fd);
      }
      umount(mnt.c_str());
    }
    int st;
    if (!loopdev.empty()) run("losetup -d " + loopdev, &st);
    if (!dir.empty()) fsys::remove_all(dir);
  }
  void unmount() {
    if (mounted && umount(mnt.c_str()) == 0) mounted = false;
  }
  bool image_holds(const std::string &marker) {
    std::ifstream in(image, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return data.find(marker) != std::string::npos;
  }
};

// A write to the mounted file system from a thread of its own.
struct writer {
  std::atomic<bool> done{false};
  std::thread t;
  explicit writer(const std::string &path) {
    t = std::thread([this, path] {
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!write(fd, "after", 5);
        close(fd);
      }
      done = true;
    });
  }
  bool finishes_within(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done;
  }
  ~writer() {
    if (t.joinable()) t.join();
  }
};

struct realfs_system : testing::Test {
  disk_ptr disk;
  bool installed = false;
  void SetUp() override {
    std::string why = missing();
    if (!why.empty()) GTEST_SKIP() << why;
    disk = make_disk("sdq", 8, {{2048, 65536}}, 48ull << 20);
    ASSERT_TRUE(disk);
  }
  void TearDown() override {
    if (installed) realfs_remove();
    disk.reset();
  }
  // Host partition 1 shows the image itself, or the image is the whole disk
  // whose partition 1 it is.
  void install(bool partitioned, const std::string &image) {
    realfs_config cfg;
    dev_t part = host_disk_devt(disk.get(), 1), whole = host_disk_devt(disk.get(), 0);
    cfg.device_file = [=](dev_t dev) -> std::string {
      return dev == (partitioned ? whole : part) ? image : std::string();
    };
    ASSERT_EQ(0, realfs_install_config(cfg));
    installed = true;
  }
  void freeze_case(machine_fs::kind k);
};

std::string marker_text(const char *tag) {
  return std::string("realfs-marker-") + tag + "-" + std::to_string(getpid());
}

// Found, frozen with its data on the device, its writers held until the
// last nested thaw, a freeze by somebody else refused, and gone once
// unmounted.
void realfs_system::freeze_case(machine_fs::kind k) {
  {
    bool partitioned = k != machine_fs::own_file;
    machine_fs m;
    std::string why;
    bool skip = false;
    if (!m.setup(k, &why, &skip)) {
      if (skip) GTEST_SKIP() << why;
      FAIL() << why;
    }
    install(partitioned, m.image);
    bdev_ref b(host_disk_devt(disk.get(), 1));
    ASSERT_NE(nullptr, b.bdev);

    struct super_block *sb = get_super(b.bdev);
    ASSERT_NE(nullptr, sb) << "the mounted file system was not found";
    EXPECT_NE(nullptr, sb->s_external);
    drop_super(sb);
    EXPECT_TRUE(realfs_path_is_served(m.mnt + "/backing/not-yet", m.image));
    EXPECT_FALSE(realfs_path_is_served(m.dir, m.image));
    {
      bdev_ref whole(host_disk_devt(disk.get(), 0));
      EXPECT_EQ(nullptr, get_super(whole.bdev)) << "the whole disk is not mounted, its partition is";
    }

    // Written but not synced: only the freeze's write-back puts it in the image.
    std::string marker = marker_text(k == machine_fs::own_file    ? "f"
                                     : k == machine_fs::at_offset ? "o"
                                                                  : "p");
    { std::ofstream(m.mnt + "/before") << marker; }
    sb = freeze_bdev(b.bdev);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb)) << (IS_ERR(sb) ? PTR_ERR(sb) : 0);
    EXPECT_TRUE(m.image_holds(marker)) << "the frozen file system's data is not on the device";

    writer w(m.mnt + "/after");
    EXPECT_FALSE(w.finishes_within(300ms)) << "a write went on while the file system was frozen";
    EXPECT_EQ(sb, freeze_bdev(b.bdev));
    EXPECT_EQ(2, b.bdev->bd_fsfreeze_count);
    EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
    EXPECT_FALSE(w.finishes_within(200ms)) << "the nested thaw ended the freeze";
    EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
    EXPECT_TRUE(w.finishes_within(10s)) << "the writer still waits after the thaw";
    EXPECT_EQ(0, fsync_bdev(b.bdev));

    // Frozen by somebody else: the freeze fails and ends nothing.
    int st;
    std::string out = run("fsfreeze -f " + m.mnt, &st);
    ASSERT_EQ(0, st) << out;
    sb = freeze_bdev(b.bdev);
    EXPECT_TRUE(IS_ERR(sb));
    EXPECT_EQ(-EBUSY, IS_ERR(sb) ? PTR_ERR(sb) : 0);
    EXPECT_EQ(0, b.bdev->bd_fsfreeze_count);
    EXPECT_EQ(-EINVAL, thaw_bdev(b.bdev, sb));
    out = run("fsfreeze -u " + m.mnt, &st);
    EXPECT_EQ(0, st) << out << " (the failed freeze thawed the other's freeze)";

    // A freeze left by a daemon that was killed is found and ended.
    EXPECT_TRUE(realfs_thaw_over(m.image).empty()) << "nothing was frozen";
    out = run("fsfreeze -f " + m.mnt, &st);
    ASSERT_EQ(0, st) << out;
    EXPECT_TRUE(realfs_thaw_over("/nonexistent/").empty());
    EXPECT_EQ(std::vector<std::string>{m.mnt}, realfs_thaw_over(m.image));
    writer w2(m.mnt + "/after-stale");
    EXPECT_TRUE(w2.finishes_within(10s)) << "still frozen";

    m.unmount();
    EXPECT_FALSE(m.mounted);
    EXPECT_EQ(nullptr, get_super(b.bdev)) << "an unmounted file system is still found";
    realfs_remove();
    installed = false;
  }
}

TEST_F(realfs_system, FreezeOfALoopOverTheDevicesOwnFile) { freeze_case(machine_fs::own_file); }
TEST_F(realfs_system, FreezeOfALoopAtThePartitionsOffsetInTheWholeDisk) {
  freeze_case(machine_fs::at_offset);
}
TEST_F(realfs_system, FreezeOfPartitionOneOfALoopWithPartitions) { freeze_case(machine_fs::partscan); }

TEST_F(realfs_system, RemovalThawsWhatIsStillFrozen) {
  machine_fs m;
  std::string why;
  ASSERT_TRUE(m.setup(machine_fs::own_file, &why)) << why;
  install(false, m.image);
  bdev_ref b(host_disk_devt(disk.get(), 1));
  struct super_block *sb = freeze_bdev(b.bdev);
  ASSERT_FALSE(IS_ERR_OR_NULL(sb));
  writer w(m.mnt + "/after");
  EXPECT_FALSE(w.finishes_within(300ms));
  realfs_remove();
  installed = false;
  EXPECT_TRUE(w.finishes_within(10s)) << "the machine's file system was left frozen";
  EXPECT_EQ(0, thaw_bdev(b.bdev, sb));
  EXPECT_EQ(0, b.bdev->bd_fsfreeze_count);
  EXPECT_EQ(nullptr, get_super(b.bdev));
}

}  // namespace
