// The agent's process, its control device and the query commands.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/agent_internal.h"
#include "host/klog.h"
#include "host/user.h"

using namespace kov_agent_impl;

namespace {

// Builds the what() text of an error, leaving out each empty part together with its punctuation.
// With command "stop (nr 22)", session 3, detail "refused by the driver" and no driver text or
// action, the result is "stop (nr 22) failed for session kov3: refused by the driver". A session
// id of 0 or below adds no session part.
std::string join_parts(const std::string &command, int session_id, const std::string &detail,
                       const std::string &driver_text, const std::string &action) {
  std::string s = command + " failed";
  if (session_id > 0) s += " for session kov" + std::to_string(session_id);
  if (!detail.empty()) s += ": " + detail;
  if (!driver_text.empty()) s += " [driver: " + driver_text + "]";
  if (!action.empty()) s += "; " + action;
  return s;
}

}  // namespace

// The base class is initialised before the members, so join_parts reads the strings while they are
// still whole; only afterwards are they moved into the fields.
kov_agent_error::kov_agent_error(std::string command, int session_id, std::string detail,
                                 std::string driver_text, std::string action)
    : std::runtime_error(join_parts(command, session_id, detail, driver_text, action)),
      command_(std::move(command)),
      session_id_(session_id),
      detail_(std::move(detail)),
      driver_text_(std::move(driver_text)),
      action_(std::move(action)) {}

std::vector<kov_range> kov_merge_ranges(std::vector<kov_range> ranges) {
  // Empty ranges go first, so that they neither show up in the result nor count as touching a
  // neighbour.
  std::erase_if(ranges, [](const kov_range &r) { return r.count == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const kov_range &a, const kov_range &b) { return a.start < b.start; });
  std::vector<kov_range> out;
  for (const kov_range &r : ranges) {
    // With the input sorted by start, only the last output range can meet the next one. The <=
    // also joins ranges that merely touch: {0,8} and {8,8} become {0,16}.
    if (!out.empty() && r.start <= out.back().start + out.back().count) {
      // The larger end wins because a range may lie wholly inside the previous one: {0,100}
      // followed by {10,5} must stay {0,100}, not shrink to {0,15}.
      uint64_t end = std::max(out.back().start + out.back().count, r.start + r.count);
      out.back().count = end - out.back().start;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

namespace kov_agent_impl {

std::string command_name(unsigned int cmd) {
  switch (cmd) {
    case KOV_IOC_STOP:
      return "stop (nr 22)";
    case KOV_IOC_GET_DEV:
      return "get device (nr 25)";
    case KOV_IOC_GET_DEV_PATH:
      return "device path query (nr 26)";
    case KOV_IOC_GET_BACKING_FILE:
      return "backing file query (nr 27)";
    case KOV_IOC_GET_SESSION_ERROR:
      return "session error query (nr 28)";
    case KOV_IOC_UNBLOCK_CHANGED:
      return "unblock change records (nr 30)";
    case KOV_IOC_GET_VERSION:
      return "version query (nr 32)";
    case KOV_IOC_GET_LIST2:
      return "session list (nr 33)";
    case KOV_IOC_GET_LIST_COUNT:
      return "session count (nr 34)";
    case KOV_IOC_SET_COW_FILE:
      return "set backing file (nr 37)";
    case KOV_IOC_START:
      return "start (nr 38)";
    case KOV_IOC_RUN_IO_THREAD:
      return "run I/O thread (nr 39)";
    case KOV_IOC_THREAD_WAIT:
      return "thread wait (nr 40)";
    case KOV_IOC_NO_THREAD_SHUTDOWN:
      return "no-thread shutdown (nr 41)";
    case KOV_IOC_GET_CHANGED_V2:
      return "fetch change records (nr 42)";
    default:
      return "command nr " + std::to_string(cmd & 0xff);
  }
}

void enter_agent_task(kov_agent *agent) { u_task_enter(agent->proc, "qel-agent"); }
void leave_agent_task() { u_task_leave(); }

// Throws instead of leaving a null buffer, so code that holds a user_buffer can use its pointer
// unchecked.
user_buffer::user_buffer(size_t len) : p_(u_alloc(len)), len_(len) {
  if (!p_)
    throw kov_agent_error("user memory", 0, "cannot allocate " + std::to_string(len) + " bytes", "", "");
}
user_buffer::~user_buffer() { u_free(p_); }

// Hands back the driver's return value unchanged. The error number is fetched right after the
// call, before another call can replace it, and is 0 on success; callers that don't need it pass
// no err.
long control(kov_agent *agent, unsigned int cmd, void *arg, int *err) {
  long r = u_ioctl(agent->ctl, cmd, (unsigned long)arg);
  if (err) *err = r < 0 ? u_errno() : 0;
  return r;
}

// Error 1 is EPERM, whose standard text would read like a missing privilege of the user, so it
// gets wording of its own.
std::string refusal(int err) { return err == 1 ? "refused by the driver" : strerror(err); }

// Joins the log lines since the mark that contain "ERROR" with "; ", without their trailing
// newlines. Lines are chosen by that word alone, not by session or command, so the mark has to be
// taken just before the command being reported on.
std::string driver_errors_since(size_t mark) {
  std::string out;
  for (const klog_line &l : klog_since(mark)) {
    if (l.text.find("ERROR") == std::string::npos) continue;
    std::string t = l.text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// A failed query yields a placeholder text rather than an exception, so a caller that is already
// reporting another failure keeps its own error.
std::string session_error_text(kov_agent *agent, int session_id) {
  user_buffer rec(sizeof(get_string));
  get_string *gs = rec.as<get_string>();
  gs->id = session_id;
  if (control(agent, KOV_IOC_GET_SESSION_ERROR, gs) < 0) return "(session error query failed)";
  // Forces a terminator into the last byte, so the conversion to std::string stops inside the
  // record even when the text fills the field.
  gs->string[sizeof(gs->string) - 1] = 0;
  return gs->string;
}

// Cuts src to fit and always terminates it: with size 8, "kov_backing" is stored as "kov_bac". The
// size must be at least 1, as size - 1 would wrap around for 0.
void copy_field(char *dst, size_t size, const std::string &src) {
  size_t n = std::min(size - 1, src.size());
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

}  // namespace kov_agent_impl

kov_agent *kov_agent_open() {
  auto *agent = new kov_agent;
  agent->proc = u_process_create("qel-agent");
  int err = 0;
  // The open runs on a task of the agent's process so that the descriptor belongs to that process,
  // where the later commands use it. The error number is carried out in err because the throw
  // happens after the task has been left.
  run_as_agent(agent, [&] {
    agent->ctl = u_open("/dev/kovdriver", O_RDWR);
    if (agent->ctl < 0) err = u_errno();
  });
  // The caller gets no pointer when this throws, so the process and the agent are released here.
  if (agent->ctl < 0) {
    u_process_destroy(agent->proc);
    delete agent;
    throw kov_agent_error("open /dev/kovdriver", 0, strerror(err), "", "is the driver loaded?");
  }
  return agent;
}

void kov_agent_close(kov_agent *agent) {
  if (!agent) return;
  bool holds_records = false;
  // A device's entry may exist with an empty list; only actual ranges count as held records.
  for (const auto &[dev, ranges] : agent->pending) holds_records |= !ranges.empty();
  if (agent->ctl >= 0)
    run_as_agent(agent, [&] {
      // The records taken for other devices die with this agent.
      if (holds_records) control(agent, KOV_IOC_ERROR_CTS, nullptr);
      // Must follow the marking command, which goes through this same descriptor.
      u_close(agent->ctl);
    });
  u_process_destroy(agent->proc);
  delete agent;
}

version_info kov_agent_version(kov_agent *agent) {
  return run_as_agent(agent, [&] {
    size_t mark = klog_mark();
    user_buffer rec(sizeof(version_info));
    int err = 0;
    if (control(agent, KOV_IOC_GET_VERSION, rec.get(), &err) < 0)
      throw kov_agent_error(command_name(KOV_IOC_GET_VERSION), 0, refusal(err), driver_errors_since(mark),
                            "");
    // The record is copied into the return value before rec is freed at the end of the lambda.
    return *rec.as<version_info>();
  });
}

int kov_agent_session_count(kov_agent *agent) {
  return run_as_agent(agent, [&] {
    size_t mark = klog_mark();
    user_buffer rec(sizeof(int));
    int err = 0;
    if (control(agent, KOV_IOC_GET_LIST_COUNT, rec.get(), &err) < 0)
      throw kov_agent_error(command_name(KOV_IOC_GET_LIST_COUNT), 0, refusal(err), driver_errors_since(mark),
                            "");
    return *rec.as<int>();
  });
}

namespace {

// Does not enter the agent's task itself; callers must already be on it, since the descriptor is
// only meaningful there.
std::vector<session_list> list_sessions(kov_agent *agent) {
  size_t mark = klog_mark();
  int err = 0;
  user_buffer count(sizeof(int));
  if (control(agent, KOV_IOC_GET_LIST_COUNT, count.get(), &err) < 0)
    throw kov_agent_error(command_name(KOV_IOC_GET_LIST_COUNT), 0, refusal(err), driver_errors_since(mark),
                          "");
  // Sessions may start between the two commands: ask for room to spare and
  // keep only the records the driver filled (ids are 1 and above).
  int want = *count.as<int>() + 4;
  user_buffer rec(sizeof(session_list_request));
  // Must outlive the second command, as the request record only carries a pointer to this array.
  user_buffer arr(sizeof(session_list) * (size_t)want);
  session_list_request *req = rec.as<session_list_request>();
  req->size = want;
  req->sl = arr.as<session_list>();
  if (control(agent, KOV_IOC_GET_LIST2, req, &err) < 0)
    throw kov_agent_error(command_name(KOV_IOC_GET_LIST2), 0, refusal(err), driver_errors_since(mark), "");
  std::vector<session_list> out;
  // Scans all the requested slots, not just the counted ones: a count of 2 asks for 6, so up to 4
  // sessions started in between are still listed.
  for (int i = 0; i < want; i++)
    if (arr.as<session_list>()[i].id > 0) out.push_back(arr.as<session_list>()[i]);
  return out;
}

}  // namespace

namespace kov_agent_impl {
// Gives the library's other sources the listing without a task switch, for code already running on
// the agent's task; kov_agent_sessions is the entry for outside callers.
std::vector<session_list> sessions_now(kov_agent *agent) { return list_sessions(agent); }
}  // namespace kov_agent_impl

std::vector<session_list> kov_agent_sessions(kov_agent *agent) {
  return run_as_agent(agent, [&] { return list_sessions(agent); });
}

std::string kov_agent_session_string(kov_agent *agent, int session_id, kov_session_text which) {
  // The three queries share one record, id in and text out, so only the command number differs.
  unsigned int cmd = which == kov_session_text::device_path    ? KOV_IOC_GET_DEV_PATH
                     : which == kov_session_text::backing_file ? KOV_IOC_GET_BACKING_FILE
                                                               : KOV_IOC_GET_SESSION_ERROR;
  return run_as_agent(agent, [&] {
    size_t mark = klog_mark();
    user_buffer rec(sizeof(get_string));
    get_string *gs = rec.as<get_string>();
    gs->id = session_id;
    int err = 0;
    if (control(agent, cmd, gs, &err) < 0)
      throw kov_agent_error(command_name(cmd), session_id, err == 1 ? "no such session" : refusal(err),
                            driver_errors_since(mark), "");
    gs->string[sizeof(gs->string) - 1] = 0;
    return std::string(gs->string);
  });
}

size_t kov_agent_log_mark() { return klog_mark(); }

// Unlike driver_errors_since, this keeps lines of every level and puts the level in front: a level
// 3 line "abc" becomes "<3>abc".
std::vector<std::string> kov_agent_log_since(size_t mark) {
  std::vector<std::string> out;
  for (const klog_line &l : klog_since(mark)) {
    std::string t = l.text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    out.push_back("<" + std::to_string(l.level) + ">" + t);
  }
  return out;
}
