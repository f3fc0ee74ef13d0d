// Draining the driver's change-record queue.
#include <cstring>

#include "agent/agent_internal.h"
#include "host/klog.h"
#include "host/user.h"

namespace kov_agent_impl {

namespace {

constexpr int kBatch = 4096;        // records per fetch
constexpr int kReplicaMajor = 121;  // records of writes to replicas

}  // namespace

drained_records drain_change_records(kov_agent *agent, int major, int minor) {
  drained_records out;
  user_buffer rec(sizeof(change_recrod_request_v2));
  user_buffer arr(sizeof(change_record_usr_v2) * kBatch);
  change_recrod_request_v2 *req = rec.as<change_recrod_request_v2>();
  for (;;) {
    size_t mark = klog_mark();
    // An unblock first: the fetch then returns at once with what is queued
    // instead of waiting for a full batch.
    control(agent, KOV_IOC_UNBLOCK_CHANGED, nullptr);
    memset(req, 0, sizeof(*req));
    req->size = kBatch;
    req->cru = arr.as<change_record_usr_v2>();
    int err = 0;
    long n = control(agent, KOV_IOC_GET_CHANGED_V2, req, &err);
    if (n < 0) {
      // The records moved by a failed fetch are lost to us.
      agent->tracking_losses++;
      throw kov_agent_error(command_name(KOV_IOC_GET_CHANGED_V2), 0, refusal(err), driver_errors_since(mark),
                            "change tracking is no longer trusted: the next backup is full");
    }
    if (!req->tracking) {
      out.tracking_intact = false;
      agent->tracking_losses++;
    }
    out.fetched += (uint64_t)n;
    const change_record_usr_v2 *cr = arr.as<change_record_usr_v2>();
    for (long i = 0; i < n; i++) {
      kov_range r{cr[i].start_sector, cr[i].num_sectors};
      if ((int)cr[i].major == major && (int)cr[i].minor == minor)
        out.mine.push_back(r);
      else if (cr[i].major != kReplicaMajor)
        agent->pending[{(int)cr[i].major, (int)cr[i].minor}].push_back(r);
    }
    if (n < kBatch || req->inqueue == 0) break;
  }
  out.mine = kov_merge_ranges(std::move(out.mine));
  return out;
}

}  // namespace kov_agent_impl
