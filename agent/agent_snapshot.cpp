// Snapshots held open by the caller (see kov_snapshot_take in agent.h).
#include <memory>

#include "agent/agent_internal.h"
#include "agent/agent_session.h"

using namespace kov_agent_impl;

struct kov_snapshot {
  kov_agent *agent = nullptr;
  // The session keeps a reference to its options: they live here, as long
  // as the session.
  kov_backup_options options;
  std::unique_ptr<snapshot_session> session;
};

namespace {

void check_snapshot_options(const kov_backup_options &o) {
  std::string bad;
  if (o.device_path.empty())
    bad = "no device path";
  else if (o.backing_folder.empty())
    bad = "no backing folder";
  else if (o.threads < 1 || o.threads > 64)
    bad = "threads must be 1 to 64";
  else if (o.staging_bytes < 4096 || o.staging_bytes > (1u << 30))
    bad = "staging buffer must be 4 KiB to 1 GiB";
  if (!bad.empty()) throw kov_agent_error("snapshot options", 0, bad, "", "nothing was started");
}

}  // namespace

kov_snapshot *kov_snapshot_take(kov_agent *agent, const kov_backup_options &options,
                                kov_backup_result *result) {
  check_snapshot_options(options);
  auto snap = std::make_unique<kov_snapshot>();
  snap->agent = agent;
  snap->options = options;
  kov_backup_result r;
  run_as_agent(agent, [&] {
    // A failing step has taken the session down before it throws, so the
    // session object is left finished and its destructor does nothing.
    snap->session = std::make_unique<snapshot_session>(agent, snap->options, snap->options.track_changes);
    snapshot_session &s = *snap->session;
    try {
      s.start(r);
      s.set_backing_file();
      s.lend_threads();
      r.device_bytes = s.open_replica();
      r.threads_started = s.threads_started();
    } catch (...) {
      // Whatever is left is taken down here, on the agent's task.
      snap->session.reset();
      throw;
    }
  });
  if (result) *result = r;
  return snap.release();
}

int kov_snapshot_id(const kov_snapshot *snapshot) {
  return snapshot && snapshot->session ? snapshot->session->id() : 0;
}

namespace {

// Stops and frees the snapshot; with `keep_if_busy`, a refused stop leaves
// it as it was and returns false.
bool release(kov_snapshot *snapshot, kov_backup_result *result, bool keep_if_busy, std::string *why) {
  std::unique_ptr<kov_snapshot> owner(snapshot);
  bool refused = false;
  kov_backup_result r;
  run_as_agent(owner->agent, [&] {
    snapshot_session &s = *owner->session;
    r.session_id = s.id();
    // A failed session is stopped all the same: the summary is only read
    // for the count of preserved chunks.
    try {
      for (const session_list &l : sessions_now(owner->agent))
        if (l.id == s.id()) r.chunks_preserved = l.changed_blocks;
    } catch (const kov_agent_error &) {
    }
    try {
      if (keep_if_busy) {
        std::string text;
        if (!s.try_stop(r, &text)) {
          refused = true;
          if (why)
            *why = "the driver refused the stop (is the replica in use?)" + (text.empty() ? "" : ": " + text);
          return;
        }
      } else {
        s.stop(r);
      }
      s.remove_files();
    } catch (...) {
      owner->session.reset();
      throw;
    }
    owner->session.reset();
  });
  if (refused) {
    owner.release();
    return false;
  }
  if (result) *result = r;
  return true;
}

}  // namespace

void kov_snapshot_release(kov_snapshot *snapshot, kov_backup_result *result) {
  if (snapshot) release(snapshot, result, false, nullptr);
}

bool kov_snapshot_try_release(kov_snapshot *snapshot, kov_backup_result *result, std::string *why) {
  return !snapshot || release(snapshot, result, true, why);
}

void kov_agent_mark_tracking_lost(kov_agent *agent) {
  run_as_agent(agent, [&] {
    size_t mark = kov_agent_log_mark();
    int err = 0;
    if (control(agent, KOV_IOC_ERROR_CTS, nullptr, &err) < 0)
      throw kov_agent_error(command_name(KOV_IOC_ERROR_CTS), 0, refusal(err), driver_errors_since(mark), "");
  });
}
