// The daemon-level requests (see requests.h).
#include "serve/requests.h"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/types.h"
#include "serve/daemon.h"

using nlohmann::json;

namespace {

// Guards the catalog and its flag while they are filled or copied. Requests work on their own copy
// afterwards, so no request holds this lock while it talks to the driver.
std::mutex g_catalog_mu;
serve_catalog g_catalog;  // guarded by g_catalog_mu
bool g_catalog_set = false;

// Partition 0 is the whole disk and adds no suffix. For partition 2 of a disk "data" with
// first_minor 16, the result is "data2" with minor 18, and the file is looked up by that number.
serve_device device_of(const serve_disk &d, int partno) {
  serve_device v;
  v.name = d.name + (partno ? std::to_string(partno) : "");
  v.host_name = d.host_name + (partno ? std::to_string(partno) : "");
  v.major = d.major;
  v.minor = d.first_minor + partno;
  v.file = serve_device_file(MKDEV(v.major, v.minor));
  return v;
}

serve_catalog daemon_catalog() {
  serve_catalog c;
  // The look-ups ask the daemon at each call instead of keeping a list, so a catalog built once
  // does not freeze the set of disks.
  c.find = [](const std::string &name, serve_device *out) {
    const serve_disk *d = nullptr;
    int partno = 0;
    if (!serve_find_device(name, &d, &partno) || !d) return false;
    *out = device_of(*d, partno);
    return true;
  };
  c.devices = [] {
    std::vector<serve_device> all;
    for (const serve_disk &d : serve_disks()) {
      all.push_back(device_of(d, 0));
      for (int p : d.partitions) all.push_back(device_of(d, p));
    }
    return all;
  };
  c.dir = serve_dir();
  c.backing_dir = serve_backing_dir();
  c.hooks.release_replica = [](int id) { serve_replica_release(id); };
  // The line goes through "%s" because its text may hold percent signs.
  c.hooks.log = [](const std::string &line) { serve_log("%s", line.c_str()); };
  return c;
}

// The catalog in use, or false when the daemon has none to give.
bool catalog(serve_catalog *out) {
  std::lock_guard<std::mutex> g(g_catalog_mu);
  if (!g_catalog_set) {
    g_catalog = daemon_catalog();
    g_catalog_set = true;
  }
  if (!g_catalog_set) return false;
  *out = g_catalog;
  return true;
}

// Carries an error code and text up to serve_handle_request. It does not derive from
// std::exception, so it needs the catch clause of its own there.
struct request_error {
  serve_error e;
};

[[noreturn]] void fail(const std::string &code, const std::string &message) {
  throw request_error{{code, message}};
}

json snapshot_json(const serve_snapshot &s) {
  return json{{"id", s.id},
              {"daemon", s.daemon},
              {"disk", s.disk},
              {"host_device", s.host_device},
              {"replica_file", s.replica_file},
              {"backing_dir", s.backing_dir},
              {"threads", s.threads},
              {"device_bytes", s.device_bytes},
              {"freeze_time", s.freeze_time},
              {"seconds_to_freeze", s.seconds_to_freeze},
              {"seconds_frozen", s.seconds_frozen},
              {"chunks_preserved", s.chunks_preserved},
              {"backing_bytes", s.backing_bytes},
              {"error", s.error},
              {"requested_by", s.requested_by}};
}

// Opens the device to learn its size. A device that cannot be opened or measured is reported with
// 0 bytes instead of failing the request, so one bad device does not spoil a whole disk.list.
json device_json(const serve_device &d) {
  int64_t bytes = serve_device_bytes(d);
  return json{{"name", d.name},
              {"host_name", d.host_name},
              {"host_path", d.host_path()},
              {"major", d.major},
              {"minor", d.minor},
              {"file", d.file},
              {"bytes", bytes < 0 ? 0 : bytes},
              {"mounted", serve_device_mounted(d.major, d.minor)}};
}

// The field is required: a missing one, a null and an empty string are all refused. The limit of
// 255 counts bytes, not characters of UTF-8.
std::string text_field(const json &req, const char *name) {
  auto it = req.find(name);
  if (it == req.end()) fail("bad_request", std::string("the request has no \"") + name + "\"");
  if (!it->is_string()) fail("bad_request", std::string("\"") + name + "\" must be a string");
  std::string v = it->get<std::string>();
  if (v.empty() || v.size() > 255)
    fail("bad_request", std::string("\"") + name + "\" must be 1 to 255 characters");
  return v;
}

// A null counts as a missing field: it gives *fallback, or an error when fallback is nullptr. A
// number written as 4.0 is refused, since JSON parsing makes it a float.
int int_field(const json &req, const char *name, int min, int max, const int *fallback) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) {
    if (fallback) return *fallback;
    fail("bad_request", std::string("the request has no \"") + name + "\"");
  }
  if (!it->is_number_integer()) fail("bad_request", std::string("\"") + name + "\" must be an integer");
  long long v = it->get<long long>();
  // The range is checked before the value is narrowed to int. An unsigned number too big for long
  // long turns negative here, so a min of 1 still refuses it.
  if (v < min || v > max)
    fail("bad_request",
         std::string("\"") + name + "\" must be " + std::to_string(min) + " to " + std::to_string(max));
  return (int)v;
}

serve_device find_disk(const serve_catalog &c, const std::string &name) {
  serve_device d;
  if (c.find(name, &d)) return d;
  std::string known;
  // Only a failed look-up walks all devices, to list the names the client could have used.
  for (const serve_device &x : c.devices()) known += (known.empty() ? "" : ", ") + x.name;
  fail("no_disk",
       "the daemon serves no disk '" + name + "'" + (known.empty() ? "" : " (it serves: " + known + ")"));
}

void ensure_open(const serve_catalog &c) {
  if (serve_snapshots_is_open()) return;
  // The default backing folder is the daemon's own; made on first use.
  mkdir(c.backing_dir.c_str(), 0700);
  std::string why;
  // Two requests may both find the device closed and get here; the second call sees it open and
  // returns 0. Once serve_snapshots_stop_all has begun, this variant refuses to open, so a late
  // request cannot bring the control device back during shutdown.
  if (serve_snapshots_open_first(c.dir, c.backing_dir, c.hooks, &why) != 0)
    fail(why == "the daemon is shutting down" ? "closing" : "driver",
         "cannot open the control device: " + why);
}

// Every operation, even an unknown one, first passes the same steps: op is read, the control
// device opened, dead leaseholders swept. Failures leave by exception, so the reply built here is
// always a successful one.
json handle(const json &req, const control_peer &peer) {
  if (!req.is_object()) fail("bad_request", "a request is a JSON object");
  std::string op = text_field(req, "op");
  serve_catalog c;
  if (!catalog(&c)) fail("internal", "the daemon has not set up its disks");
  ensure_open(c);
  // A backup client that died with change records taken is dealt with
  // before anything else, so that no backup starts on a stream with holes.
  serve_tracking_sweep();
  json out{{"ok", true}, {"instance", serve_instance()}};
  serve_error err;
  if (op == "disk.info") {
    out["disk"] = device_json(find_disk(c, text_field(req, "disk")));
  } else if (op == "disk.list") {
    json all = json::array();
    for (const serve_device &d : c.devices()) all.push_back(device_json(d));
    out["disks"] = all;
  } else if (op == "snapshot.start") {
    serve_device d = find_disk(c, text_field(req, "disk"));
    const int four = 4;
    int threads = int_field(req, "threads", 1, 64, &four);
    std::string backing;
    // An empty backing makes serve_snapshot_start take the default folder, so a null or missing
    // field means the default.
    if (req.contains("backing_dir") && !req["backing_dir"].is_null())
      backing = text_field(req, "backing_dir");
    serve_snapshot s;
    if (serve_snapshot_start(d, threads, backing, peer.pid, &s, &err) != 0) throw request_error{err};
    out["snapshot"] = snapshot_json(s);
  } else if (op == "snapshot.stop") {
    serve_snapshot s;
    if (serve_snapshot_stop(int_field(req, "id", 1, 1 << 20, nullptr), &s, &err) != 0)
      throw request_error{err};
    out["snapshot"] = snapshot_json(s);
  } else if (op == "snapshot.list" || op == "snapshot.status") {
    // The list has no use for an id, so only status demands one.
    int id = op == "snapshot.status" ? int_field(req, "id", 1, 1 << 20, nullptr) : 0;
    std::vector<serve_snapshot> all;
    if (serve_snapshot_list(c.devices(), &all, &err) != 0) throw request_error{err};
    if (op == "snapshot.list") {
      json list = json::array();
      for (const serve_snapshot &s : all) list.push_back(snapshot_json(s));
      out["snapshots"] = list;
    } else {
      // Status fetches the full list and picks its id from it, so it also finds sessions that
      // belong to other agents.
      for (const serve_snapshot &s : all)
        if (s.id == id) out["snapshot"] = snapshot_json(s);
      if (!out.contains("snapshot")) fail("no_session", "no snapshot " + std::to_string(id));
    }
  } else if (op == "tracking.lease") {
    // The lease is keyed by the peer's pid, not by a field of the request. Asking again from the
    // same process just renews its entry.
    if (serve_tracking_lease(peer.pid, &err) != 0) throw request_error{err};
  } else if (op == "tracking.release") {
    if (!serve_tracking_release(peer.pid))
      fail("no_lease", "process " + std::to_string(peer.pid) + " holds no lease");
  } else {
    fail("bad_request", "unknown request '" + op + "'");
  }
  return out;
}

}  // namespace

// Call it before the first request: once the control device is open, ensure_open returns early and
// new folders or hooks no longer reach the snapshot code.
void serve_requests_setup(const serve_catalog &c) {
  std::lock_guard<std::mutex> g(g_catalog_mu);
  g_catalog = c;
  g_catalog_set = true;
}

// json::exception derives from std::exception, so its clause must come first for malformed input
// to be reported as bad_request and not as internal.
std::string serve_handle_request(const std::string &request, const control_peer &peer) {
  json reply;
  try {
    json req = json::parse(request);
    reply = handle(req, peer);
  } catch (const request_error &e) {
    reply = json{{"ok", false}, {"error", e.e.code}, {"message", e.e.message}};
  } catch (const json::exception &e) {
    reply = json{{"ok", false},
                 {"error", "bad_request"},
                 {"message", std::string("not a valid request: ") + e.what()}};
  } catch (const std::exception &e) {
    reply = json{{"ok", false}, {"error", "internal"}, {"message", e.what()}};
  }
  // Set here as well so that error replies carry it too.
  reply["instance"] = serve_instance();
  // Paths and driver texts may not be valid UTF-8. By default dump would throw on them, outside
  // the try block; replace substitutes the bad bytes instead.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}
