// Pieces shared by the agent's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/agent.h"

namespace kov_agent_impl {

// Name of a command for messages: "start (nr 38)".
std::string command_name(unsigned int cmd);

// Binds the calling thread to the agent's process as "qel-agent" / leaves.
void enter_agent_task(kov_agent *agent);
void leave_agent_task();

// Runs `fn` on a new task "qel-agent" of the agent's process and returns its
// result; an exception thrown by `fn` comes back to the caller.
template <class F>
auto run_as_agent(kov_agent *agent, F &&fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, int, std::optional<R>> out{};
  std::thread t([&] {
    enter_agent_task(agent);
    try {
      if constexpr (std::is_void_v<R>)
        fn();
      else
        out = fn();
    } catch (...) {
      error = std::current_exception();
    }
    leave_agent_task();
  });
  t.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// Memory of the calling task's process (what a command's record or a read
// buffer must be). Freed when it goes out of scope.
class user_buffer {
 public:
  explicit user_buffer(size_t len);
  ~user_buffer();
  user_buffer(const user_buffer &) = delete;
  user_buffer &operator=(const user_buffer &) = delete;
  void *get() const { return p_; }
  template <class T>
  T *as() const {
    return static_cast<T *>(p_);
  }
  size_t size() const { return len_; }

 private:
  void *p_;
  size_t len_;
};

// One command on the control device: the ioctl's result (-1 with the error
// number in *err).
long control(kov_agent *agent, unsigned int cmd, void *arg, int *err = nullptr);

// Why a command failed: the driver answers -1 for every refusal, which
// arrives as error number 1; anything else is the host's own error.
std::string refusal(int err);

// The driver's error lines logged since `mark`, joined with "; ".
std::string driver_errors_since(size_t mark);

// The session's error text (nr 28); empty while the session is healthy.
std::string session_error_text(kov_agent *agent, int session_id);

// The session summaries (nr 34, then nr 33), from the calling agent task.
std::vector<session_list> sessions_now(kov_agent *agent);

// Copies a string into a fixed array, always terminated.
void copy_field(char *dst, size_t size, const std::string &src);

// Change records fetched in one drain of the driver's queue.
struct drained_records {
  uint64_t fetched = 0;
  bool tracking_intact = true;
  std::vector<kov_range> mine;  // ranges of the device asked for
};

// Takes every queued change record off the driver's queue (an unblock
// before each fetch, so no fetch waits). Records of the device (major,
// minor) are returned; those of other devices go to agent->pending; those
// of replica devices are dropped. Raises agent->tracking_losses when a
// reply says that tracking is not intact.
drained_records drain_change_records(kov_agent *agent, int major, int minor);

}  // namespace kov_agent_impl
