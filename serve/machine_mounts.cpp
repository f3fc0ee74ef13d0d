// The machine's mount table and loop devices.
#include "serve/machine_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// A sysfs or procfs file's contents without the trailing newline; false when
// it cannot be read.
bool read_text(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  // The errno is saved before close, which may overwrite it. A read that fails midway gives false
  // and leaves *out untouched, so no caller sees a partial text.
  int err = n < 0 ? errno : 0;
  close(fd);
  if (err) return false;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  *out = text;
  return true;
}

// Parses the whole text as one decimal number: an empty file, trailing characters or a value out
// of range give false. On an unreadable or empty file *v keeps what the caller put there.
bool read_u64(const std::string &path, unsigned long long *v) {
  std::string t;
  if (!read_text(path, &t) || t.empty()) return false;
  // strtoull reports overflow through errno and does not reset it on success, so an old value
  // would look like a failure.
  char *end = nullptr;
  errno = 0;
  *v = strtoull(t.c_str(), &end, 10);
  return !errno && end && *end == '\0';
}

bool read_devnum(const std::string &path, unsigned int *maj, unsigned int *min) {
  std::string t;
  return read_text(path, &t) && sscanf(t.c_str(), "%u:%u", maj, min) == 2;
}

// The mount table escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A first digit of at most 3 keeps the value within one byte (\377 is 255). A backslash
    // without three such digits after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool machine_mounts(const std::string &table, std::vector<mount_entry> *out) {
  out->clear();
  std::string text;
  if (!read_text(table, &text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream in(line);
    // Splitting comes before unescaping: a space inside a mount point is still \040 here, so the
    // path stays one field.
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    mount_entry m;
    if (f.size() < 5 || sscanf(f[2].c_str(), "%u:%u", &m.dev_major, &m.dev_minor) != 2) continue;
    m.mount_point = unescape(f[4]);
    // The number of optional fields varies, so the "-" is searched for, from behind the mount
    // point on. A line without it still yields a mount, with fstype and source empty.
    for (size_t i = 5; i + 2 < f.size(); i++) {
      if (f[i] == "-") {
        m.fstype = f[i + 1];
        m.source = unescape(f[i + 2]);
        break;
      }
    }
    out->push_back(m);
  }
  return true;
}

std::vector<mount_entry> machine_mounts() {
  std::vector<mount_entry> out;
  machine_mounts(kMountTable, &out);
  return out;
}

bool find_mount(const std::string &path, mount_entry *out) {
  bool found = false;
  for (const mount_entry &m : machine_mounts()) {
    // The loop goes on after a match so that a later mount at the same path replaces an earlier
    // one.
    if (m.mount_point == path) {
      *out = m;
      found = true;
    }
  }
  return found;
}

std::vector<loop_device> machine_loops(const std::string &sys_block) {
  std::vector<loop_device> out;
  DIR *d = opendir(sys_block.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    loop_device l;
    l.name = e->d_name;
    if (l.name.compare(0, 4, "loop") != 0) continue;
    std::string base = sys_block + "/" + l.name;
    // An unbound loop device has no backing file.
    if (!read_text(base + "/loop/backing_file", &l.backing_file) || l.backing_file.empty()) continue;
    if (!read_devnum(base + "/dev", &l.major, &l.minor)) continue;
    // If either file cannot be read, the field keeps its initial 0 and the device is still listed.
    read_u64(base + "/loop/offset", &l.offset);
    read_u64(base + "/loop/sizelimit", &l.sizelimit);
    // Its partitions, present when it scans them: loop3p1, loop3p2, ...
    if (DIR *pd = opendir(base.c_str())) {
      while (struct dirent *pe = readdir(pd)) {
        loop_partition p;
        p.name = pe->d_name;
        // At least one character must follow the "p": for loop3, "loop3p1" passes, while "loop"
        // and "loop3p" do not.
        if (p.name.size() <= l.name.size() + 1 || p.name.compare(0, l.name.size() + 1, l.name + "p") != 0)
          continue;
        std::string num = p.name.substr(l.name.size() + 1);
        if (num.find_first_not_of("0123456789") != std::string::npos) continue;
        p.partno = atoi(num.c_str());
        if (read_devnum(base + "/" + p.name + "/dev", &p.major, &p.minor)) l.partitions.push_back(p);
      }
      closedir(pd);
    }
    out.push_back(l);
  }
  closedir(d);
  return out;
}

// The prefix is compared as text with the start of the path, so a backing file shown with "
// (deleted)" at its end still matches.
std::vector<stale_loop> loops_over(const std::string &prefix) {
  std::vector<stale_loop> out;
  std::vector<mount_entry> mounts;
  bool have_mounts = false;
  for (const loop_device &d : machine_loops()) {
    if (d.backing_file.compare(0, prefix.size(), prefix) != 0) continue;
    stale_loop l;
    l.device = "/dev/" + d.name;
    l.backing_file = d.backing_file;
    // The mount table is read at the first matching device and reused for the later ones.
    if (!have_mounts) mounts = machine_mounts(), have_mounts = true;
    // The loop device itself and its partitions (losetup -P).
    for (const mount_entry &m : mounts) {
      // The "p" keeps /dev/loop1 from claiming the mounts of /dev/loop10, which a bare prefix
      // would match.
      if (m.source == l.device || m.source.compare(0, l.device.size() + 1, l.device + "p") == 0)
        l.mount_points += (l.mount_points.empty() ? "" : " ") + m.mount_point;
    }
    out.push_back(l);
  }
  return out;
}
