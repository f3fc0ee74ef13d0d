// The machine's mount table and loop devices.
#include "serve/machine_mounts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit((unsigned char)s[i + 1])) {
      out += (char)std::stoi(s.substr(i + 1, 3), nullptr, 8);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_line(const std::string &path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

}  // namespace

std::vector<mount_entry> machine_mounts() {
  std::vector<mount_entry> out;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream in(line);
    std::string id, parent, devno, root, point, opts, word;
    if (!(in >> id >> parent >> devno >> root >> point >> opts)) continue;
    while (in >> word && word != "-") {
    }
    mount_entry m;
    if (!(in >> m.fstype >> m.source)) continue;
    m.mount_point = unescape(point);
    m.source = unescape(m.source);
    unsigned int ma = 0, mi = 0;
    if (sscanf(devno.c_str(), "%u:%u", &ma, &mi) == 2) m.dev_major = ma, m.dev_minor = mi;
    out.push_back(m);
  }
  return out;
}

bool find_mount(const std::string &path, mount_entry *out) {
  bool found = false;
  for (const mount_entry &m : machine_mounts()) {
    if (m.mount_point == path) {
      *out = m;
      found = true;
    }
  }
  return found;
}

std::vector<stale_loop> loops_over(const std::string &prefix) {
  std::vector<stale_loop> out;
  std::error_code ec;
  std::vector<mount_entry> mounts;
  bool have_mounts = false;
  for (auto &e : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, 4, "loop") != 0) continue;
    std::string backing = read_line(e.path().string() + "/loop/backing_file");
    if (backing.compare(0, prefix.size(), prefix) != 0) continue;
    stale_loop l;
    l.device = "/dev/" + name;
    l.backing_file = backing;
    if (!have_mounts) mounts = machine_mounts(), have_mounts = true;
    // The loop device itself and its partitions (losetup -P).
    for (const mount_entry &m : mounts) {
      if (m.source == l.device || m.source.compare(0, l.device.size() + 1, l.device + "p") == 0)
        l.mount_points += (l.mount_points.empty() ? "" : " ") + m.mount_point;
    }
    out.push_back(l);
  }
  return out;
}
