// Session start and change-record fetches as the agent issues them: the
// records live in the calling task's process memory (the task must belong to
// the agent's process, whose descriptor `ctl` is the control device). And
// TrackedAgentTest, an AgentTest whose snapshots track their changes.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backupdriver/agent_fixture.h"
#include "backupdriver/kovdriver.h"
#include "host/user.h"

// Starts a session on sda<minor> with the start command, filling `ssr` (user
// memory of the caller's process) as the agent does. Returns the command's
// result; on success `ssr` holds the reply (id, times, mode).
inline long agent_start_session(int ctl, struct snap_shot_request *ssr, int minor, int mode,
                                const std::string &backing, unsigned long long bfree = 0) {
  memset(ssr, 0, sizeof(*ssr));
  ssr->major = 8;
  ssr->minor = minor;
  ssr->mode = mode;
  ssr->bfree = bfree;
  snprintf(ssr->device_name, sizeof(ssr->device_name), "sda%d", minor);
  snprintf(ssr->device_path, sizeof(ssr->device_path), "/dev/sda%d", minor);
  snprintf(ssr->backing_file, sizeof(ssr->backing_file), "%s", backing.c_str());
  return u_ioctl(ctl, KOV_IOC_START, (unsigned long)ssr);
}

inline long agent_stop_session(int ctl, struct snap_shot_request *ssr, int id) {
  memset(ssr, 0, sizeof(*ssr));
  ssr->id = id;
  return u_ioctl(ctl, KOV_IOC_STOP, (unsigned long)ssr);
}

// The reply of one fetch, version 1 records widened to version 2.
struct agent_fetch {
  long ret = -100;
  int tracking = -1;
  int inqueue = -1;
  int size_back = 0;        // `size` as the reply carries it
  bool cru_back = false;    // `cru` came back unchanged
  std::vector<struct change_record_usr_v2> records;  // the first `ret` elements
  bool tail_zero = true;    // the elements past `ret` came back zero
};

// One fetch of version 1 or 2 with an array of `size` elements in the
// caller's process memory (none for a size of 0 or below).
inline agent_fetch agent_fetch_records(int ctl, int version, int size) {
  agent_fetch r;
  const size_t elem = version == 1 ? sizeof(struct change_record_usr) : sizeof(struct change_record_usr_v2);
  // Both request versions share one layout.
  auto *req = (struct change_recrod_request_v2 *)u_alloc(sizeof(struct change_recrod_request_v2));
  void *arr = size > 0 ? u_alloc((size_t)size * elem) : nullptr;
  req->size = size;
  req->cru = (struct change_record_usr_v2 *)arr;
  r.ret = u_ioctl(ctl, version == 1 ? KOV_IOC_GET_CHANGED : KOV_IOC_GET_CHANGED_V2, (unsigned long)req);
  r.tracking = req->tracking;
  r.inqueue = req->inqueue;
  r.size_back = req->size;
  r.cru_back = req->cru == arr;
  for (long i = 0; arr && i < size; i++) {
    struct change_record_usr_v2 w = {};
    if (version == 1) {
      const auto *v1 = (const struct change_record_usr *)arr + i;
      w = {v1->major, v1->minor, v1->start_sector, v1->num_sectors};
    } else {
      w = ((const struct change_record_usr_v2 *)arr)[i];
    }
    if (i < r.ret)
      r.records.push_back(w);
    else if (w.major || w.minor || w.start_sector || w.num_sectors)
      r.tail_zero = false;
  }
  if (arr) u_free(arr);
  u_free(req);
  return r;
}

// Snapshots of sda1 with change tracking. A change-tracking session keeps the
// disk's request function taken over after its snapshots have ended; only
// the unload gives it back, and only while the disk exists: the driver is
// unloaded here, before the fixture removes the disk.
class TrackedAgentTest : public AgentTest {
 protected:
  void TearDown() override {
    if (started_) stop();
    for (auto &t : threads_)
      if (t->thread.joinable()) t->thread.join();
    if (replica_fd_ >= 0) u_close(replica_fd_);
    replica_fd_ = -1;
    if (ctl_ >= 0) u_close(ctl_);
    ctl_ = -1;
    if (u_module_loaded("kov")) {
      EXPECT_EQ(u_rmmod("kov"), 0);
    }
    AgentTest::TearDown();
  }

  // Starts session 1 on sda1 with modes 1 and 4, as AgentTest::start does.
  void start_tracked(unsigned long long bfree = 0) {
    ASSERT_EQ(agent_start_session(ctl_, ssr_, 1, KOV_MODE_TRACK_CHANGES | KOV_MODE_USER_SPACE_FILE,
                                  dir_ + "/snap", bfree),
              0);
    ASSERT_EQ(ssr_->id, kSessionId);
    started_ = true;
    down(&workLock);
    cs_ = get_cow_session_by_id(kSessionId);
    up(&workLock);
    ASSERT_NE(cs_, nullptr);
  }
};
