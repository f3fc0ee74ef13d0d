// `kov backup --from DISK`: a full or incremental backup of a disk of a
// running `kov serve`. This process attaches to the daemon (its user side
// then runs there) and drives the agent library as it would on a machine of
// its own: its own session, its own lent threads, its own backing files.
//
// Incremental backups across runs. The driver's change records live as long
// as the daemon, so each backup leaves, next to its image, what the next one
// needs to build on it: "<image>.kovchain", a JSON object
//   {"format": 1, "daemon": "<daemon run>", "disk": "data1",
//    "major": 8, "minor": 1, "device_bytes": N, "image": "<image path>",
//    "carry": [[start_sector, sectors], ...], "valid": true}
// ("carry": the ranges fetched after this backup's snapshot started, which
// the next backup copies again). An incremental backup from an image whose
// chain file names another daemon run (the daemon restarted) or is missing,
// or whose tracking was lost meanwhile, is made in full, and says why.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "host/user.h"
#include "serve/client.h"
#include "tools/kov_backup_args.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"
#include "tools/kov_progress.h"
#include "tools/kov_report.h"
#include "tools/kov_signals.h"

using nlohmann::json;

const char kBackupFromUsage[] =
    "\n"
    "usage: kov backup --from DISK --out FILE [--incremental-from FILE] [options]\n"
    "\n"
    "Backs up a disk or partition of a running `kov serve` (its name there: data,\n"
    "data1) through a snapshot taken for this backup, while the machine's own\n"
    "programs go on writing to it. The file system on it must be mounted.\n"
    "\n"
    "options:\n"
    "  --from DISK              the daemon's disk or partition (required)\n"
    "  -o, --out FILE           where the backup image goes (required); written as\n"
    "                           FILE.partial and renamed when complete. FILE.kovchain\n"
    "                           records what an incremental backup on FILE needs\n"
    "  --incremental-from FILE  an incremental on the earlier backup FILE, from the\n"
    "                           daemon's change records; made in full (and said so)\n"
    "                           when the daemon has restarted since FILE was made or\n"
    "                           change tracking was lost\n"
    "  --dir DIR                the daemon's folder (default /run/kov)\n"
    "  --threads N, --backing-dir DIR, --buffer SIZE, --quota-blocks N, --json,\n"
    "  --quiet, --log           as above (the backing folder must not be one of the\n"
    "                           daemon's device files)\n"
    "  --verify                 compare the image with the replica it was read from,\n"
    "                           before the snapshot ends\n"
    "  --hold-until FILE        once the image is written, keep the snapshot (its\n"
    "                           replica <dir>/dev/kov<ID>, named on stderr) until FILE\n"
    "                           exists\n";

namespace {

std::string absolute(const std::string &p) {
  if (p.empty() || p[0] == '/') return p;
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return ec ? p : a.lexically_normal().string();
}

std::string chain_path(const std::string &image) { return image + ".kovchain"; }

// The chain an incremental on `image` builds on, or a reason why there is
// none (chain.valid false).
kov_chain read_chain(const std::string &image, const std::string &daemon, std::string *reason) {
  kov_chain c;
  c.image_path = image;
  std::ifstream in(chain_path(image));
  if (!in) {
    *reason = image + " has no chain file " + chain_path(image) + " (it was not made by kov backup --from)";
    return c;
  }
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("format", 0) != 1) {
    *reason = "the chain file " + chain_path(image) + " cannot be read";
    return c;
  }
  try {
    c.major = j.at("major").get<int>();
    c.minor = j.at("minor").get<int>();
    c.device_bytes = j.at("device_bytes").get<uint64_t>();
    for (const json &r : j.at("carry")) c.carry.push_back({r.at(0).get<uint64_t>(), r.at(1).get<uint64_t>()});
    c.valid = j.at("valid").get<bool>();
  } catch (const json::exception &) {
    c = kov_chain{};
    c.image_path = image;
    *reason = "the chain file " + chain_path(image) + " cannot be read";
    return c;
  }
  if (j.value("daemon", std::string()) != daemon) {
    *reason = "the change records behind " + image +
              " ended with the daemon run that made it (the daemon has restarted since)";
    c.valid = false;
  } else if (!c.valid) {
    *reason = "change tracking was lost when " + image + " was made";
  }
  return c;
}

void write_chain(const std::string &image, const kov_chain &c, const std::string &daemon,
                 const std::string &disk) {
  json carry = json::array();
  for (const kov_range &r : c.carry) carry.push_back({r.start, r.count});
  json j{{"format", 1},      {"daemon", daemon}, {"disk", disk},
         {"major", c.major}, {"minor", c.minor}, {"device_bytes", c.device_bytes},
         {"image", image},   {"carry", carry},   {"valid", c.valid}};
  std::string tmp = chain_path(image) + ".partial";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(1) << "\n";
    if (!out) throw failure("cannot write " + tmp);
  }
  if (rename(tmp.c_str(), chain_path(image).c_str()) != 0)
    throw failure("cannot rename " + tmp + ": " + strerror(errno));
}

json ask(const std::string &dir, const json &req) {
  std::string reply, error;
  if (kovd_request(dir, req.dump(), &reply, &error) != 0)
    throw failure(error.empty() ? "cannot reach the kov daemon at " + dir + "/control" : error);
  json j = json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw failure("the daemon sent a reply that is not JSON");
  if (!j.value("ok", false)) throw failure(j.value("message", std::string("the daemon refused the request")));
  return j;
}

// Compares the image with the replica of session `id`, from the agent's
// task (the replica is a device of the daemon). Empty when equal.
std::string compare_with_replica(int id, const std::string &image, uint64_t bytes) {
  std::string replica = "/dev/kov" + std::to_string(id);
  int rfd = u_open(replica.c_str(), O_RDONLY);
  if (rfd < 0) return "cannot open " + replica + ": " + strerror(u_errno());
  int ifd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (ifd < 0) {
    u_close(rfd);
    return "cannot open " + image + ": " + strerror(errno);
  }
  const size_t step = 1u << 20;
  void *rbuf = u_alloc(step);
  std::vector<char> ibuf(step);
  std::string why;
  for (uint64_t off = 0; off < bytes && why.empty(); off += step) {
    size_t n = (size_t)std::min<uint64_t>(step, bytes - off);
    if (u_pread(rfd, rbuf, n, off) != (ssize_t)n)
      why = "read of " + replica + " at " + std::to_string(off) + " failed";
    else if (pread(ifd, ibuf.data(), n, (off_t)off) != (ssize_t)n)
      why = "read of " + image + " at " + std::to_string(off) + " failed";
    else if (memcmp(rbuf, ibuf.data(), n) != 0)
      for (size_t i = 0; i < n; i++)
        if (static_cast<char *>(rbuf)[i] != ibuf[i]) {
          why = "the image differs from " + replica + " at byte " + std::to_string(off + i);
          break;
        }
  }
  u_free(rbuf);
  close(ifd);
  u_close(rfd);
  return why;
}

}  // namespace

int cmd_backup_from(const backup_args &args) {
  // The daemon and this process may see the paths from different folders.
  backup_args a = args;
  a.out = absolute(a.out);
  if (!a.incremental_from.empty()) a.incremental_from = absolute(a.incremental_from);
  if (!a.backing_dir.empty()) a.backing_dir = absolute(a.backing_dir);
  if (!a.hold_until.empty()) a.hold_until = absolute(a.hold_until);
  run_summary s;
  s.command = "backup";

  // What the daemon calls the disk; asking also makes sure the daemon keeps
  // its change records between this backup and the next.
  json reply = ask(a.dir, {{"op", "disk.info"}, {"disk", a.disk}});
  json info = reply["disk"];
  std::string daemon = reply.value("instance", std::string());
  const std::string host_path = info.value("host_path", std::string());
  s.device = a.disk + " (" + host_path + ")";
  s.device_bytes = info.value("bytes", 0ull);
  if (!info.value("mounted", false))
    throw failure("disk " + s.device +
                  " is not mounted: the driver snapshots mounted file systems only (mount it through a loop "
                  "device over " +
                  info.value("file", std::string("its device file")) + " first)");
  if (!a.backing_dir.empty()) {
    std::string devs = absolute(a.dir) + "/dev";
    if (a.backing_dir == devs || a.backing_dir.rfind(devs + "/", 0) == 0)
      throw failure("--backing-dir: '" + a.backing_dir + "' is inside the daemon's device files");
  }

  kov_chain chain;
  bool incremental = !a.incremental_from.empty();
  if (incremental) {
    std::string reason;
    chain = read_chain(a.incremental_from, daemon, &reason);
    if (!reason.empty()) {
      s.notes.push_back(reason + ": a full backup is made");
      if (!a.quiet) fprintf(stderr, "kov: %s\n", s.notes.back().c_str());
    }
  }

  std::string scratch;
  if (a.backing_dir.empty()) {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kov.XXXXXX";
    if (!mkdtemp(tmpl.data()))
      throw failure("cannot make a temporary folder: " + std::string(strerror(errno)));
    scratch = tmpl;
  }
  const std::string partial = a.out + ".partial";
  // The records this backup takes off the driver's queue die with this
  // process; should it be killed, the daemon learns it from the lease and
  // marks change tracking as lost.
  ask(a.dir, {{"op", "tracking.lease"}});
  std::string attach_error;
  if (kovd_attach(a.dir, &attach_error) != 0) {
    if (!scratch.empty()) rmdir(scratch.c_str());
    std::string ignored;
    kovd_request(a.dir, json{{"op", "tracking.release"}}.dump(), &ignored, &ignored);
    throw failure(attach_error);
  }

  backup_row row;
  row.label = incremental ? "incremental" : "full";
  row.out = a.out;
  const size_t log_mark = kov_agent_log_mark();
  std::vector<std::string> klog;
  std::vector<std::string> lost_devices;
  kov_agent *agent = nullptr;
  try {
    agent = kov_agent_open();
    kov_backup_options o;
    o.major = info.value("major", 0);
    o.minor = info.value("minor", 0);
    o.device_path = host_path;
    o.device_name = info.value("host_name", std::string());
    o.backing_folder = scratch.empty() ? a.backing_dir : scratch;
    o.backing_dev = "machine";
    o.bfree = a.quota_blocks;
    o.image_path = partial;
    o.threads = a.threads;
    o.staging_bytes = a.buffer;
    progress_meter meter(
        a.json && !isatty(STDERR_FILENO) ? progress_meter::style::none : progress_meter::for_stderr(a.quiet),
        row.label);
    o.progress = [&meter](uint64_t done, uint64_t total) {
      interrupt_check();
      meter.update(done, total);
    };
    o.message = [&](const std::string &m) {
      s.notes.push_back(m);
      if (!a.quiet) fprintf(stderr, "kov: %s\n", m.c_str());
    };
    uint64_t bytes = s.device_bytes;
    o.image_written = [&](int id) {
      if (a.verify) {
        row.verify_requested = true;
        row.verify_detail = compare_with_replica(id, partial, bytes);
        row.verified = row.verify_detail.empty();
        if (row.verified) row.verify_detail = "equal to the replica /dev/kov" + std::to_string(id);
      }
      if (a.hold_until.empty()) return;
      fprintf(stderr, "kov: held: snapshot %d, replica %s/dev/kov%d, image %s; waiting for %s\n", id,
              a.dir.c_str(), id, partial.c_str(), a.hold_until.c_str());
      struct stat st;
      while (stat(a.hold_until.c_str(), &st) != 0) {
        interrupt_check();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    row.result = incremental ? kov_incremental_backup(agent, o, chain) : kov_full_backup(agent, o, &chain);
    meter.finish();
    for (const auto &[dev, ranges] : agent->pending)
      if (!ranges.empty())
        lost_devices.push_back("(" + std::to_string(dev.first) + "," + std::to_string(dev.second) + ")");
    if (rename(partial.c_str(), a.out.c_str()) != 0)
      throw failure("cannot rename " + partial + " to " + a.out + ": " + strerror(errno));
    chain.image_path = a.out;
    write_chain(a.out, chain, daemon, a.disk);
    if (!row.result.fallback_reason.empty() && incremental) {
      s.notes.push_back("incremental backup not possible (" + row.result.fallback_reason + "): made in full");
    }
    row.label = row.result.incremental ? "incremental" : "full";
    s.rows.push_back(row);
    s.ok = !row.verify_requested || row.verified;
    if (!s.ok) s.error = "verification failed: " + row.verify_detail;
  } catch (const kov_agent_error &e) {
    s.error = "backup of " + s.device + " failed: " + describe_agent_error(e);
  } catch (const std::exception &e) {
    s.error = e.what();
  }
  unlink(partial.c_str());
  klog = kov_agent_log_since(log_mark);
  kov_agent_close(agent);
  kovd_detach();
  try {
    ask(a.dir, {{"op", "tracking.release"}});
  } catch (const failure &e) {
    fprintf(stderr, "kov: releasing the lease on change records: %s\n", e.what());
  }
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  if (!lost_devices.empty()) {
    std::string list;
    for (const std::string &d : lost_devices) list += (list.empty() ? "" : ", ") + d;
    s.notes.push_back(
        "change records of other devices " + list +
        " were fetched by this backup and end with it: their next incremental backups are full");
    if (!a.quiet) fprintf(stderr, "kov: %s\n", s.notes.back().c_str());
  }

  if (!s.error.empty()) fprintf(stderr, "kov: %s\n", s.error.c_str());
  if (a.json) {
    print_json(s, a.log ? &klog : nullptr);
  } else {
    if (!a.quiet && !s.rows.empty()) print_table(s);
    if (a.log) print_kernel_log(klog, stdout);
  }
  if (interrupt_signal()) return interrupt_status();
  return s.ok ? 0 : 1;
}
