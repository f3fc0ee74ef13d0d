// One snapshot session as the agent drives it (see agent_session.h).
#include "agent/agent_session.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/klog.h"
#include "host/user.h"

namespace kov_agent_impl {

namespace {

// Prefix from which the backing file names are built: with folder "/b", base "cow" and session 3,
// the session file is "/b/cow.3" and the first lent thread's file is "/b/cow.3.t0". The start
// command gets the bare prefix, because no id exists yet.
std::string base_path(const kov_backup_options &o) { return o.backing_folder + "/" + o.backing_base; }

// An explicit name wins; otherwise the part after the last slash is used, so "/dev/sdb1" gives
// "sdb1" and a path without a slash is returned whole.
std::string device_name_of(const kov_backup_options &o) {
  if (!o.device_name.empty()) return o.device_name;
  size_t slash = o.device_path.rfind('/');
  return slash == std::string::npos ? o.device_path : o.device_path.substr(slash + 1);
}

// The body of a lent thread: a task of the agent's process with its own
// backing file and staging buffer, inside the run command until the session
// ends.
void lend_body(kov_agent *agent, int session_id, size_t staging, std::shared_ptr<lent_thread> t) {
  char name[32];
  snprintf(name, sizeof(name), "qel_io_%d", t->index);
  u_task_enter(agent->proc, name);
  int fd = u_open(t->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  int open_errno = fd < 0 ? u_errno() : 0;
  void *buf = fd >= 0 ? u_alloc(staging) : nullptr;
  auto *ti = fd >= 0 ? static_cast<z9_thread_info *>(u_alloc(sizeof(z9_thread_info))) : nullptr;
  // Both allocations are skipped when the open failed, so this can't overwrite the open's own
  // error. Any setup failure thus leaves a nonzero open_errno, which the launcher gets together
  // with open_failed.
  if (fd >= 0 && (!buf || !ti)) open_errno = ENOMEM;
  if (open_errno) {
    if (fd >= 0) u_close(fd);
    u_free(buf);
    u_free(ti);
    {
      std::lock_guard<std::mutex> g(t->mu);
      t->open_errno = open_errno;
      t->state = lent_thread::open_failed;
    }
    t->cv.notify_all();
    u_task_leave();
    return;
  }
  ti->id = t->index;
  ti->session_id = session_id;
  ti->file_fd = fd;
  ti->buffer_size = (int)staging;
  ti->user_addr = (unsigned long)buf;
  {
    std::lock_guard<std::mutex> g(t->mu);
    // Published before the run command because that call returns only when the session ends. It
    // therefore says only that the setup worked; lend_threads asks the driver separately whether
    // the thread has arrived.
    t->state = lent_thread::running;
  }
  t->cv.notify_all();
  // The descriptor, the staging buffer and this record are in the driver's hands during the call,
  // so they are released only after it returns.
  long r = u_ioctl(agent->ctl, KOV_IOC_RUN_IO_THREAD, (unsigned long)ti);
  int64_t size = u_size(fd);
  u_close(fd);
  u_free(buf);
  u_free(ti);
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->result = r;
    t->file_bytes = size;
    t->state = lent_thread::returned;
  }
  t->cv.notify_all();
  u_task_leave();
}

}  // namespace

// Only a reference to the options is kept, so they must outlive the session. Nothing reaches the
// driver before start.
snapshot_session::snapshot_session(kov_agent *agent, const kov_backup_options &options, bool track)
    : agent_(agent), opt_(options), track_(track) {}

// A session that was stopped but whose files were not removed still counts as unfinished: abort
// then sends no command and just cleans up. Exceptions are swallowed because one leaving a
// destructor would end the program.
snapshot_session::~snapshot_session() {
  if (finished_) return;
  try {
    abort();
  } catch (...) {
  }
}

void snapshot_session::start(kov_backup_result &result) {
  user_buffer rec(sizeof(snap_shot_request));
  snap_shot_request *ssr = rec.as<snap_shot_request>();
  ssr->major = opt_.major;
  ssr->minor = opt_.minor;
  ssr->mode = KOV_MODE_USER_SPACE_FILE | (track_ ? KOV_MODE_TRACK_CHANGES : 0);
  copy_field(ssr->device_name, sizeof(ssr->device_name), device_name_of(opt_));
  copy_field(ssr->device_path, sizeof(ssr->device_path), opt_.device_path);
  copy_field(ssr->backing_file, sizeof(ssr->backing_file), base_path(opt_));
  copy_field(ssr->backing_dev, sizeof(ssr->backing_dev), opt_.backing_dev);
  ssr->bfree = opt_.bfree;
  // Taken just before the command so that the error quotes only driver lines logged from here on.
  // The other commands follow the same pattern.
  size_t mark = klog_mark();
  int err = 0;
  if (control(agent_, KOV_IOC_START, ssr, &err) < 0) {
    // Set before the throw so that the destructor does not try to take down a session that never
    // existed.
    finished_ = true;
    std::string detail = ssr->id == -2 ? "backing file " + base_path(opt_) + " is in use by another session"
                                       : "device " + opt_.device_path + " (" + std::to_string(opt_.major) +
                                             "," + std::to_string(opt_.minor) + "): " + refusal(err);
    // A refused start leaves no session behind.
    throw kov_agent_error(command_name(KOV_IOC_START), 0, detail, driver_errors_since(mark),
                          "no session was started");
  }
  // From here on a failing step has a driver session to end: fail and abort go by running_ and
  // id_.
  id_ = ssr->id;
  running_ = true;
  result.session_id = id_;
  result.freeze_time = ssr->time;
  result.sec_get_freez = ssr->sec_get_freez;
  result.nsec_get_freez = ssr->nsec_get_freez;
  result.sec_froze = ssr->sec_froze;
  result.nsec_froze = ssr->nsec_froze;
}

// Must follow start, since the file name needs the session id. The path and descriptor go straight
// into members, so abort can close and remove the file whichever step fails.
void snapshot_session::set_backing_file() {
  session_path_ = base_path(opt_) + "." + std::to_string(id_);
  session_fd_ = u_open(session_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (session_fd_ < 0)
    fail(command_name(KOV_IOC_SET_COW_FILE),
         "cannot create backing file " + session_path_ + ": " + strerror(u_errno()), "");
  user_buffer rec(sizeof(set_cow_file));
  set_cow_file *scf = rec.as<set_cow_file>();
  scf->id = id_;
  scf->fd = session_fd_;
  copy_field(scf->backing_file, sizeof(scf->backing_file), session_path_);
  size_t mark = klog_mark();
  int err = 0;
  long r = control(agent_, KOV_IOC_SET_COW_FILE, scf, &err);
  // Any nonzero result is a failure here, not just a negative one. The error number is explained
  // only for a negative result, as a positive one doesn't come with one.
  if (r != 0)
    fail(command_name(KOV_IOC_SET_COW_FILE),
         "the driver refused " + session_path_ + (r < 0 ? ": " + refusal(err) : std::string()),
         driver_errors_since(mark));
}

// Needs set_backing_file first, because the thread files are named after session_path_. Threads
// are lent one at a time: the next is launched only after the driver has confirmed the previous
// one.
void snapshot_session::lend_threads() {
  user_buffer rec(sizeof(snap_shot_request));
  snap_shot_request *ssr = rec.as<snap_shot_request>();
  for (int i = 0; i < opt_.threads; i++) {
    auto t = std::make_shared<lent_thread>();
    t->index = i;
    t->path = session_path_ + ".t" + std::to_string(i);
    // Recorded before the thread is launched, so that a failure at any later point finds it in the
    // list to be joined and its file removed.
    threads_.push_back(t);
    t->thread = std::thread(lend_body, agent_, id_, opt_.staging_bytes, t);
    lent_thread::state_t state;
    int open_errno;
    {
      std::unique_lock<std::mutex> g(t->mu);
      // Waits for any state but launching rather than for running: a thread can fail its setup, or
      // even return from the driver, before this task wakes up. In the latter case the wait
      // command below decides.
      t->cv.wait(g, [&] { return t->state != lent_thread::launching; });
      state = t->state;
      open_errno = t->open_errno;
    }
    if (state == lent_thread::open_failed)
      fail(command_name(KOV_IOC_RUN_IO_THREAD),
           "lent thread " + std::to_string(i) + " cannot create its backing file " + t->path + ": " +
               strerror(open_errno),
           "");
    memset(ssr, 0, sizeof(*ssr));
    ssr->id = id_;
    size_t mark = klog_mark();
    if (control(agent_, KOV_IOC_THREAD_WAIT, ssr) < 0)
      fail(command_name(KOV_IOC_THREAD_WAIT), "lent thread " + std::to_string(i) + " did not start",
           driver_errors_since(mark));
    // Counts confirmed threads only. If the very first one fails, the count is still 0 and abort
    // takes the no-thread shutdown; if the third fails, it is 2 and an ordinary stop is sent.
    started_threads_++;
  }
}

uint64_t snapshot_session::open_replica() {
  std::string path = "/dev/kov" + std::to_string(id_);
  replica_fd_ = u_open(path.c_str(), O_RDONLY);
  if (replica_fd_ < 0) fail("open " + path, strerror(u_errno()), "");
  int64_t size = u_size(replica_fd_);
  if (size < 0) fail("size of " + path, strerror(u_errno()), "");
  return (uint64_t)size;
}

// There is no partial success: a request for 4096 bytes that yields 1024 takes the whole session
// down. Callers must keep offset + len within the size given by open_replica.
void snapshot_session::read_replica(void *buf, size_t len, uint64_t offset) {
  ssize_t n = u_pread(replica_fd_, buf, len, offset);
  if (n == (ssize_t)len) return;
  std::string why = n < 0 ? strerror(u_errno()) : "short read of " + std::to_string(n) + " bytes";
  fail("read of /dev/kov" + std::to_string(id_),
       std::to_string(len) + " bytes at offset " + std::to_string(offset) + ": " + why, "");
}

session_list snapshot_session::check_healthy() {
  std::vector<session_list> all;
  try {
    all = sessions_now(agent_);
  } catch (const kov_agent_error &e) {
    // Passed on through fail, so that the session is taken down and the new error carries its id.
    fail(e.command(), e.detail(), e.driver_text());
  }
  for (const session_list &s : all) {
    if (s.id != id_) continue;
    if (s.error) fail("session check", "the session has failed", "");
    return s;
  }
  fail(command_name(KOV_IOC_GET_LIST2), "the session is no longer listed", "");
}

// Sends a single stop and clears running_ only on success. It touches neither replica nor threads:
// callers close the replica beforehand and join the threads afterwards. The text is written only
// on a refusal.
bool snapshot_session::stop_command(std::string *driver_text) {
  user_buffer rec(sizeof(snap_shot_request));
  snap_shot_request *ssr = rec.as<snap_shot_request>();
  ssr->id = id_;
  size_t mark = klog_mark();
  if (control(agent_, KOV_IOC_STOP, ssr) == 0) {
    running_ = false;
    return true;
  }
  if (driver_text) *driver_text = driver_errors_since(mark);
  return false;
}

// Call only once the session has ended. Until then the lent threads sit in their run command and
// the join would block.
void snapshot_session::join_threads() {
  for (auto &t : threads_)
    if (t->thread.joinable()) t->thread.join();
}

// On a refusal try_stop has reopened the replica; fail then runs abort, which closes it again and
// tries the stop up to twice more before the error is thrown.
void snapshot_session::stop(kov_backup_result &result) {
  std::string text;
  if (!try_stop(result, &text)) fail(command_name(KOV_IOC_STOP), "the session could not be stopped", text);
}

bool snapshot_session::try_stop(kov_backup_result &result, std::string *driver_text) {
  // Remembered because the replica must be closed before the stop, while a refusal has to restore
  // what was there: it is reopened only if it was open.
  bool had_replica = replica_fd_ >= 0;
  if (replica_fd_ >= 0) u_close(replica_fd_);
  replica_fd_ = -1;
  if (!stop_command(driver_text)) {
    if (had_replica) replica_fd_ = u_open(("/dev/kov" + std::to_string(id_)).c_str(), O_RDONLY);
    return false;
  }
  // After the join no lent thread can write its result any more, so the loop below reads the
  // fields without taking the lock.
  join_threads();
  result.threads_started = started_threads_;
  result.backing_bytes = 0;
  for (auto &t : threads_) {
    // A bad thread result is only reported through the message callback; the stop still succeeds.
    if (t->result != 0 && opt_.message)
      opt_.message("lent thread " + std::to_string(t->index) + ": " + command_name(KOV_IOC_RUN_IO_THREAD) +
                   " returned " + std::to_string(t->result));
    // Sizes that could not be read are left out: thread files of 4096 and -1 bytes plus a session
    // file of 8192 give 12288.
    if (t->file_bytes > 0) result.backing_bytes += (uint64_t)t->file_bytes;
  }
  if (session_fd_ >= 0) {
    int64_t size = u_size(session_fd_);
    if (size > 0) result.backing_bytes += (uint64_t)size;
    u_close(session_fd_);
    session_fd_ = -1;
  }
  return true;
}

void snapshot_session::remove_files() {
  std::error_code ec;
  // The error_code form keeps a missing or undeletable file from throwing, so the loop goes on to
  // the other files.
  for (auto &t : threads_) std::filesystem::remove(t->path, ec);
  if (!session_path_.empty()) std::filesystem::remove(session_path_, ec);
  finished_ = true;
}

// Must not call fail, which itself calls abort. The order matters: replica closed, session
// stopped, threads joined, files removed.
std::string snapshot_session::abort() {
  std::vector<std::string> done;
  if (replica_fd_ >= 0) {
    u_close(replica_fd_);
    replica_fd_ = -1;
  }
  // A session that was never started or is already stopped counts as stopped, so its threads are
  // joined rather than detached.
  bool stopped = !running_;
  if (running_) {
    std::string text;
    if (started_threads_ == 0) {
      // No thread serves the session: the no-thread shutdown fails its
      // queued work and stops it; the stop below then finds nothing (or
      // finishes what that could not).
      user_buffer rec(sizeof(snap_shot_request));
      rec.as<snap_shot_request>()->id = id_;
      if (control(agent_, KOV_IOC_NO_THREAD_SHUTDOWN, rec.get()) < 0)
        done.push_back("session kov" + std::to_string(id_) + " shut down with the " +
                       command_name(KOV_IOC_NO_THREAD_SHUTDOWN));
    }
    // The second stop is sent only if the first is refused, and text then holds the driver's words
    // for the last refusal.
    stopped = stop_command(&text) || stop_command(&text);
    if (stopped) {
      if (done.empty()) done.push_back("session kov" + std::to_string(id_) + " stopped");
    } else {
      done.push_back("session kov" + std::to_string(id_) + " could NOT be stopped (" + text + ")");
    }
  }
  if (stopped) {
    join_threads();
    if (!threads_.empty()) done.push_back(std::to_string(threads_.size()) + " lent threads joined");
  } else {
    // The threads stay inside the driver until the session ends; they own
    // their state, so they may outlive this object.
    for (auto &t : threads_)
      if (t->thread.joinable()) t->thread.detach();
    if (!threads_.empty())
      done.push_back(std::to_string(threads_.size()) + " lent threads left in the driver");
  }
  if (session_fd_ >= 0) {
    u_close(session_fd_);
    session_fd_ = -1;
  }
  remove_files();
  done.push_back("backing files removed");
  std::string out;
  for (const std::string &d : done) out += (out.empty() ? "" : ", ") + d;
  return out;
}

void snapshot_session::fail(const std::string &command, const std::string &detail,
                            const std::string &driver_text) {
  std::string text = driver_text;
  // The session's error text is fetched before abort, while the session still exists, and is added
  // only if the driver's log lines don't already contain it.
  if (running_ && id_ > 0) {
    std::string err = session_error_text(agent_, id_);
    if (!err.empty() && text.find(err) == std::string::npos)
      text += (text.empty() ? "" : "; ") + std::string("session error: ") + err;
  }
  // A finished session is not taken down twice; its error then carries an empty action.
  std::string action = finished_ ? std::string() : abort();
  finished_ = true;
  throw kov_agent_error(command, id_, detail, text, action);
}

}  // namespace kov_agent_impl
