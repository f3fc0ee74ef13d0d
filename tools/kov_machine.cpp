/*
 * Builds the test host step by step: the constructor claims a scratch folder and loads the driver,
 * then callers add disks, mount partitions, start workloads and open the agent. Each piece goes
 * into a list of the machine, which the destructor walks backwards for mounts and disks. A
 * workload shares one writers object between its steady threads, its bursts and the completeness
 * check on the log. Setup errors surface as failure, while teardown reports or ignores them.
 */
#include "tools/kov_machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "host/disk.h"
#include "host/fs_standin.h"
#include "host/klog.h"
#include "host/partitions.h"
#include "host/user.h"

bool workload::log_complete_upto(uint64_t seq, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Sequence numbers of accepted writes are dense; a writer logs its
    // write right after the file system returns it.
    uint64_t have = 0;
    // Counting is enough because the numbers have no gaps: for seq 3, a log holding 1 and 3 gives
    // 2, so the wait goes on until 2 is logged too. A seq of 0 succeeds at once.
    for (const auto &e : writers->log())
      if (e.seq <= seq) have++;
    if (have >= seq) return true;
    // Tested after the count, so a log that is already long enough succeeds even when some write
    // has failed.
    if (failed_writes() > 0 || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void workload::burst() {
  if (spec.type != workload_spec::kind::burst) return;
  uint64_t n = bursts++;
  // Capturing by reference is sound only because the thread is joined before this function
  // returns. The join also makes burst_errors readable by the caller without a lock.
  std::thread t([&] {
    u_task_enter(u_process_default(), "app");
    // The burst number is mixed into the seed, so successive bursts pick different blocks while a
    // run with the same seed repeats them.
    std::mt19937_64 rng(seed * 7919 + n);
    // The upper bound is inclusive: 1 MiB gives blocks 0 to 255. The device must hold at least one
    // 4096-byte block, or the subtraction wraps.
    std::uniform_int_distribution<uint64_t> pick(0, device_bytes / 4096 - 1);
    for (uint64_t i = 0; i < spec.count; i++)
      if (!writers->write_block(pick(rng) * 4096)) burst_errors++;
    if (fs_sync(fs) != 0) burst_errors++;
    u_task_leave();
  });
  t.join();
}

machine::machine() {
  const char *tmp = getenv("TMPDIR");
  const std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
  // Done before this run makes its own folder, so the scan cannot come across it.
  leftovers_ = remove_stale_scratch(tmpdir);
  std::string tmpl = tmpdir + "/kov.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw failure("cannot make a scratch folder " + tmpl + ": " + strerror(errno));
  scratch_ = buf.data();
  try {
    owner_ = std::make_unique<scratch_owner>(scratch_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the folder has to be removed here.
    std::filesystem::remove_all(scratch_);
    throw;
  }
  if (int r = u_insmod("kov"); r != 0) {
    std::filesystem::remove_all(scratch_);
    throw failure("loading the driver failed (" + std::to_string(r) + ")");
  }
  driver_loaded_ = true;
}

machine::~machine() {
  stop_workloads();
  if (agent_) kov_agent_close(agent_);
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) fs_umount(*it);
  if (driver_loaded_ && u_rmmod("kov") != 0) fprintf(stderr, "kov: removing the driver failed\n");
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) kov_env_destroy_disk(**it);
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

kov_env_disk &machine::add_memory_disk(const kov_env_disk_params &params) {
  try {
    // The list holds pointers, so references handed out earlier stay valid when it grows.
    disks_.push_back(std::make_unique<kov_env_disk>(kov_env_make_disk(params)));
  } catch (const std::runtime_error &e) {
    throw failure(e.what());
  }
  return *disks_.back();
}

kov_env_disk &machine::add_image_disk(const std::string &path, bool read_only) {
  auto d = std::make_unique<kov_env_disk>();
  d->name = "sda";
  d->major = 8;
  d->first_minor = 0;
  host_disk_params p;
  p.name = d->name;
  p.major = d->major;
  p.first_minor = d->first_minor;
  p.image_path = path;
  p.read_only = read_only;
  // The same reader the host uses; the disk gets minors enough for its
  // highest partition number (it is the only disk of its major here, so a
  // GPT entry above 15 keeps its own number).
  std::unique_ptr<disk_backend> be(disk_backend_file(path, true));
  host_partition_table table;
  if (be) host_read_partitions(be.get(), &table);
  be.reset();
  p.partitions = host_partition_layout(table);
  // One minor is for the whole disk and the rest for partitions: 20 entries need 21 minors, while
  // 15 or fewer get 16.
  p.minors = std::max<int>(16, (int)p.partitions.size() + 1);
  d->disk = host_disk_create(p);
  if (!d->disk) throw failure("cannot attach image " + path);
  for (const disk_partition &part : p.partitions) d->parts.push_back({part.start_sect, part.nr_sects});
  disks_.push_back(std::move(d));
  return *disks_.back();
}

fs_standin *machine::mount(const kov_env_disk &disk, int partno, size_t cache_limit) {
  fs_mount_options o;
  o.cache_limit_bytes = cache_limit;
  int err = 0;
  fs_standin *fs = fs_mount(disk.path(partno).c_str(), o, &err);
  if (!fs) throw failure("cannot mount " + disk.path(partno) + ": " + strerror(-err));
  mounts_.push_back(fs);
  return fs;
}

workload &machine::start_workload(fs_standin *fs, uint64_t bytes, const workload_spec &spec, uint64_t seed) {
  auto w = std::make_unique<workload>();
  w->fs = fs;
  w->device_bytes = bytes;
  w->spec = spec;
  w->seed = seed;
  // A burst workload gets zero writer threads, so its writes come only from burst(). Otherwise the
  // total rate is shared out: 1000 per second over 4 threads is 250 each.
  if (spec.type == workload_spec::kind::burst)
    w->writers = std::make_unique<kov_env_writers>(fs, bytes, 0, 0, seed);
  else
    w->writers = std::make_unique<kov_env_writers>(fs, bytes, spec.threads, spec.rate / spec.threads, seed);
  workloads_.push_back(std::move(w));
  return *workloads_.back();
}

void machine::stop_workloads() {
  for (auto &w : workloads_) w->writers->stop();
}

kov_agent *machine::agent() {
  // Opened on first use and then reused; a failed open leaves the pointer null, so a later call
  // tries again.
  if (!agent_) {
    try {
      agent_ = kov_agent_open();
    } catch (const std::exception &e) {
      throw failure(std::string("cannot open the agent: ") + e.what());
    }
  }
  return agent_;
}

uint64_t device_bytes(const kov_env_disk &disk, int partno) {
  if (partno > 0) return disk.part_bytes(partno);
  return host_disk_backend(disk.disk)->size_bytes();
}
