// One snapshot session as the agent drives it: start, backing file, lent
// threads, replica, stop. Internal to the agent.
//
// Every step throws kov_agent_error when it fails, after taking the session
// down (abort): the replica is closed, the session is stopped (with the
// no-thread shutdown when no thread was lent), the lent threads are joined
// and the backing files removed. The error's action says what was done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_internal.h"

namespace kov_agent_impl {

// One lent thread. Shared with the thread itself, which may outlive the
// session object when a stop could not end it.
struct lent_thread {
  enum state_t { launching, running, open_failed, returned };
  int index = 0;
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  state_t state = launching;  // guarded by mu
  int open_errno = 0;         // set before state leaves launching
  long result = -100;         // the run command's result, once returned
  int64_t file_bytes = -1;    // size of the backing file when the thread returned
  std::thread thread;
};

class snapshot_session {
 public:
  snapshot_session(kov_agent *agent, const kov_backup_options &options, bool track);
  ~snapshot_session();  // aborts when not finished; never throws

  // nr 38. Fills the freeze fields of `result`.
  void start(kov_backup_result &result);
  // Opens "<folder>/<base>.<id>" and hands it over (nr 37).
  void set_backing_file();
  // Lends options.threads threads, each confirmed with nr 40.
  void lend_threads();
  // Opens the replica; returns its size in bytes.
  uint64_t open_replica();
  // Reads [offset, offset + len) of the replica into `buf` (user memory).
  void read_replica(void *buf, size_t len, uint64_t offset);
  // The session's summary (nr 33); fails when the session has failed.
  session_list check_healthy();
  // Closes the replica, stops the session (nr 22), joins the threads and
  // checks their results. Fills threads_started and backing_bytes.
  void stop(kov_backup_result &result);
  // Like stop, but a stop the driver refuses (the replica is in use) leaves
  // the session running as it was, replica reopened, and returns false with
  // the driver's text.
  bool try_stop(kov_backup_result &result, std::string *driver_text);
  // Removes the backing files (after stop).
  void remove_files();

  int id() const { return id_; }
  int threads_started() const { return started_threads_; }

  // Takes the session down and throws the error for `command`.
  [[noreturn]] void fail(const std::string &command, const std::string &detail,
                         const std::string &driver_text);

 private:
  std::string abort();  // returns what was done
  bool stop_command(std::string *driver_text);
  void join_threads();

  kov_agent *agent_;
  const kov_backup_options &opt_;
  bool track_;
  int id_ = 0;
  bool running_ = false;  // started and not yet stopped
  bool finished_ = false;
  int session_fd_ = -1;
  std::string session_path_;
  int replica_fd_ = -1;
  int started_threads_ = 0;
  std::vector<std::shared_ptr<lent_thread>> threads_;
};

}  // namespace kov_agent_impl
