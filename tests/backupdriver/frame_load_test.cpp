// Module load, unload and exit: the log they produce, what a failing load
// releases, the object caches and their fallback, the watchdog's start and
// stop, and the lifetime rules of the control device.
#include <fcntl.h>

#include <algorithm>

#include "tests/backupdriver/frame_fixture.h"

extern struct module __this_module;

namespace {

const char kLoaded[] = "kov: INFO: kov driver loaded: 4.6.0 270, NR_CPUS: 5120";
const char kWatchdogStarted[] = "kov: INFO: kov_watchdog: started.";
const char kWatchdogStopped[] = "kov: INFO: kov_watchdog: stopped.";
const char kShutdown[] = "kov: INFO: kov driver has been shutdown.";
const char kUnloaded[] = "kov: INFO: driver unloaded.";

class ModuleLoad : public FrameTest {
 protected:
  ModuleLoad() { load_in_setup_ = false; }

  size_t index_of(const std::string &text) const {
    std::vector<std::string> l = log();
    return std::find(l.begin(), l.end(), text) - l.begin();
  }
};

TEST_F(ModuleLoad, LoadAndRemoveLogTheirStepsInOrder) {
  ASSERT_EQ(u_insmod("kov"), 0);
  EXPECT_STREQ(__this_module.version, "4.6.0 build 270");
  EXPECT_STREQ(__this_module.description, "Linux Kovanet Driver");
  EXPECT_EQ(atomic_read(&global_shutdown), 0);
  EXPECT_EQ(atomic_read(&shutdown_requested), 0);
  EXPECT_EQ(u_rmmod("kov"), 0);
  EXPECT_FALSE(u_module_loaded("kov"));

  const char *order[] = {kLoaded, kWatchdogStarted, kWatchdogStopped, kShutdown, kUnloaded};
  size_t prev = 0;
  for (const char *line : order) {
    SCOPED_TRACE(line);
    EXPECT_EQ(count(line), 1u);
    size_t at = index_of(line);
    EXPECT_GE(at, prev);
    prev = at;
  }
  EXPECT_EQ(count_prefix("kov: ERROR:"), 0u);
}

// A cache that cannot be created is logged and tolerated; its objects then
// come from the general allocator through the same helper.
TEST_F(ModuleLoad, MissingCacheFallsBackToTheGeneralAllocator) {
  struct cow_session cs;
  memset(&cs, 0, sizeof(cs));
  struct {
    const char *name;
    const char *message;
    kmem_cache_z9 **cache;
    void *(*alloc)(struct cow_session *);
    void (*release)(void *, struct cow_session *);
  } const table[] = {
      {"qel_record_cache", "kov: ERROR: Could not create qel record cache.", &record_cache,
       [](struct cow_session *) -> void * { return alloc_change_record(); },
       [](void *p, struct cow_session *) { put_change_record((struct change_record *)p); }},
      {"qel_saved_cache", "kov: ERROR: Could not create qel saved cache.", &saved_cache,
       [](struct cow_session *) -> void * { return alloc_saved_info(); },
       [](void *p, struct cow_session *) { put_saved_info((struct saved_info *)p); }},
      {"qel_chunk_list_cache", "kov: ERROR: Could not create qel cunk list cache.", &cl_cache,
       [](struct cow_session *) -> void * { return alloc_chunk_list(); },
       [](void *p, struct cow_session *) { put_chunk_list((struct chunk_list *)p); }},
      {"qel_fc_cache", "kov: ERROR: Could not create qle fc cache.", &fc_cache,
       [](struct cow_session *s) -> void * { return alloc_file_copy(s); },
       [](void *p, struct cow_session *s) { put_file_copy((struct file_copy *)p, s); }},
      {"qel_rb_cache", "kov: ERROR: Could not create qel rb cache.", &rb_cache,
       [](struct cow_session *) -> void * { return alloc_rb_cache(); },
       [](void *p, struct cow_session *) { put_rb_cache((struct rb_cache *)p); }},
  };
  kmem_cache_z9 **all[] = {&record_cache, &saved_cache, &cl_cache, &fc_cache, &rb_cache};

  for (const auto &t : table) {
    SCOPED_TRACE(t.name);
    since_now();
    fault_inject((std::string("kmem_cache_create:") + t.name).c_str(), 1);
    ASSERT_EQ(u_insmod("kov"), 0);
    EXPECT_EQ(count(t.message), 1u);
    EXPECT_EQ(count_prefix("kov: ERROR:"), 1u);
    EXPECT_EQ(count(kWatchdogStarted), 1u);
    for (kmem_cache_z9 **c : all) EXPECT_EQ(*c == nullptr, c == t.cache);

    long before = host_kmalloc_live();
    void *obj = t.alloc(&cs);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(host_kmalloc_live(), before + 1) << "not taken from the general allocator";
    if (t.cache == &fc_cache) {
      EXPECT_EQ(atomic_read(&cs.fc_count), 1);
    }
    t.release(obj, &cs);
    EXPECT_EQ(host_kmalloc_live(), before);
    EXPECT_EQ(atomic_read(&cs.fc_count), 0);

    ASSERT_EQ(u_rmmod("kov"), 0);
    fault_clear_all();
  }
}

// With every cache present, objects come from their cache, not from kmalloc.
TEST_F(ModuleLoad, ObjectsComeFromTheirCaches) {
  ASSERT_EQ(u_insmod("kov"), 0);
  long before = host_kmalloc_live();
  struct change_record *cr = alloc_change_record();
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(kmem_cache_live(record_cache), 1);
  EXPECT_EQ(host_kmalloc_live(), before);
  put_change_record(cr);
  EXPECT_EQ(kmem_cache_live(record_cache), 0);
}

// A single failed attempt is retried at once; only a second failure is
// reported to the caller.
TEST_F(ModuleLoad, AllocationIsRetriedOnce) {
  ASSERT_EQ(u_insmod("kov"), 0);
  fault_inject("kmem_cache_alloc:qel_chunk_list_cache", 1);
  struct chunk_list *cl = alloc_chunk_list();
  EXPECT_NE(cl, nullptr);
  put_chunk_list(cl);

  fault_inject("kmem_cache_alloc:qel_chunk_list_cache", 1, true);
  EXPECT_EQ(alloc_chunk_list(), nullptr);
  fault_clear_all();

  fault_inject("kmalloc", 1);
  struct rb_wl *rbwl = alloc_rb_wl();
  EXPECT_NE(rbwl, nullptr);
  put_rbwl(rbwl);

  fault_inject("alloc_page", 1);
  struct page *page = alloc_one_page();
  EXPECT_NE(page, nullptr);
  if (page) __free_page(page);
  fault_inject("alloc_page", 1, true);
  EXPECT_EQ(alloc_one_page(), nullptr);
}

// A failing load releases what it made, in any of its fatal steps.
TEST_F(ModuleLoad, FailedLoadReleasesEverything) {
  struct {
    const char *point;
    const char *message;
  } const table[] = {
      // The mapping table is the first thing the load allocates.
      {"kmalloc", "kov: ERROR: Could not init mrf hash!"},
      {"mempool_create", "kov: ERROR: Could not create qel bp cache."},
      {"register_chrdev", "kov: ERROR: Could not register char device."},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.point);
    since_now();
    long kmalloc_before = host_kmalloc_live();
    fault_inject(t.point, 1);
    EXPECT_EQ(u_insmod("kov"), -1);
    fault_clear_all();
    EXPECT_FALSE(u_module_loaded("kov"));
    EXPECT_EQ(count(t.message), 1u);
    EXPECT_EQ(count(kLoaded), 0u);
    EXPECT_EQ(count(kWatchdogStarted), 0u);
    EXPECT_EQ(host_kmalloc_live(), kmalloc_before);
    for (kmem_cache_z9 *c : {record_cache, saved_cache, cl_cache, fc_cache, rb_cache}) EXPECT_EQ(c, nullptr);
    EXPECT_EQ(qel_bp_cache, nullptr);
    EXPECT_EQ(mrf_hash, nullptr);
    EXPECT_LT(u_open("/dev/kovdriver", O_RDWR), 0);
  }
  // The failures left nothing behind that keeps a later load from working.
  since_now();
  ASSERT_EQ(u_insmod("kov"), 0);
  EXPECT_EQ(count(kLoaded), 1u);
}

TEST_F(ModuleLoad, DriverRunsWithoutAWatchdogThatCannotStart) {
  fault_inject("kthread_create", 1);
  ASSERT_EQ(u_insmod("kov"), 0);
  EXPECT_EQ(count("kov: ERROR: kov watchdog failed to start!"), 1u);
  EXPECT_EQ(lock_debug_thread_task, nullptr);
  EXPECT_EQ(count(kWatchdogStarted), 0u);

  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_UNLOAD, 0), 0);
  u_close(fd);
  // Instrumented acquisitions still count up, unconsumed.
  EXPECT_GE(atomic_read(&lock_wait_count), 1);

  EXPECT_EQ(u_rmmod("kov"), 0);
  EXPECT_EQ(count(kWatchdogStopped), 0u);
  EXPECT_EQ(count(kUnloaded), 1u);
}

// The unload command shuts the driver down for good but leaves the module
// loaded; repeating it, and removing the module afterwards, is harmless.
TEST_F(ModuleLoad, UnloadCommandTwiceThenRemoval) {
  ASSERT_EQ(u_insmod("kov"), 0);
  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_UNLOAD, 0), 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_UNLOAD, 0), 0);
  EXPECT_EQ(count(kShutdown), 2u);
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
  EXPECT_EQ(mrf_hash, nullptr);

  // Other commands keep working after the shutdown.
  void *vi = u_alloc(sizeof(version_info));
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_GET_VERSION, reinterpret_cast<unsigned long>(vi)), 0);
  u_free(vi);
  u_close(fd);

  EXPECT_EQ(u_rmmod("kov"), 0);
  EXPECT_EQ(count(kShutdown), 3u);
  EXPECT_EQ(count(kUnloaded), 1u);
  EXPECT_EQ(count_prefix("kov: ERROR:"), 0u);
}

TEST_F(ModuleLoad, OpenControlFileKeepsTheModule) {
  ASSERT_EQ(u_insmod("kov"), 0);
  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(u_rmmod("kov"), -EBUSY);
  EXPECT_TRUE(u_module_loaded("kov"));
  EXPECT_EQ(count(kShutdown), 0u);
  u_close(fd);
  EXPECT_EQ(u_rmmod("kov"), 0);
}

// With no sessions an idle period passes silently, and a listing request
// prints only the two header lines, once per request.
TEST_F(ModuleLoad, WatchdogIdleAndListing) {
  ASSERT_EQ(u_insmod("kov"), 0);
  struct ScaleGuard {
    ScaleGuard() { host_set_time_scale(0.002); }  // the 60 s idle period lasts 120 ms
    ~ScaleGuard() { host_set_time_scale(1.0); }
  } scale;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(log().size(), 2u) << "only the load and start lines";

  int fd = u_open("/dev/kovdriver", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_LIST_LOCKS, 0), 0);
  EXPECT_EQ(u_ioctl(fd, KOV_IOC_LIST_LOCKS, 0), 0);
  EXPECT_TRUE(wait_for_line("kov: ERROR: kov_watchdog: total_cow_pages: 0", 2));
  EXPECT_EQ(count("kov: ERROR: -- listing kov debug info --"), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_prefix("kov: ERROR:"), 4u);
  EXPECT_EQ(atomic_read(&lock_print_count), 0);
  u_close(fd);
}

// The last close runs the last-close actions once, however many opens came
// before it: the queue is flushed and the tracking of live snapshots marked.
TEST_F(ModuleLoad, OnlyTheLastCloseFlushes) {
  ASSERT_EQ(u_insmod("kov"), 0);
  struct ct_session *queued = make_started_cts(MKDEV(8, 0), 8, 0, 0, 1 << 20);
  struct ct_session *of_snapshot = make_started_cts(MKDEV(9, 0), 9, 0, 0, 1 << 20);

  // A live snapshot carrying a change-tracking session, as the registry
  // holds it.
  struct cow_session cs;
  memset(&cs, 0, sizeof(cs));
  cs.cts = of_snapshot;
  down(&session_list_lock);
  list_add_tail(&cs.list, &session_list_head);
  up(&session_list_lock);

  struct block_device bdev;
  memset(&bdev, 0, sizeof(bdev));
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_bdev = &bdev;
  bio->bi_size = 4096;
  for (int i = 0; i < 3; i++) record_change(queued, bio, 0);
  ASSERT_EQ(atomic_read(&record_list_lenght), 3);

  int fds[3];
  for (int &fd : fds) ASSERT_GE(fd = u_open("/dev/kovdriver", O_RDWR), 0);
  int unblock = atomic_read(&record_list_unblock);
  u_close(fds[0]);
  u_close(fds[1]);
  EXPECT_EQ(atomic_read(&users), 1);
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);
  EXPECT_EQ(atomic_read(&queued->missed_write), 0);
  EXPECT_EQ(atomic_read(&of_snapshot->missed_write), 0);

  u_close(fds[2]);
  EXPECT_EQ(atomic_read(&users), 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(queued_records(), 0u);
  EXPECT_EQ(atomic_read(&record_list_unblock), unblock + 1);
  EXPECT_EQ(atomic_read(&queued->missed_write), 1);
  EXPECT_EQ(atomic_read(&of_snapshot->missed_write), 1);
  EXPECT_EQ(count_prefix("kov: INFO: CTS has been disabled"), 0u) << "the marks are silent";

  down(&session_list_lock);
  list_del(&cs.list);
  up(&session_list_lock);
  bio_put(bio);
}

}  // namespace
