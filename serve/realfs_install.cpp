// realfs for the daemon: the FUSE files of its devices.
#include "serve/realfs.h"

#if __has_include("serve/daemon.h")
#include <climits>
#include <cstdlib>

#include "serve/daemon.h"

namespace {

// The loop driver records its backing file by its resolved path. The
// daemon's folder is resolved once here, up to the FUSE mount itself, which
// is not entered: a look-up inside it would be served by the daemon.
std::string resolved_dir(const std::string &dir) {
  size_t slash = dir.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : slash ? dir.substr(0, slash) : "/";
  char buf[PATH_MAX];
  if (!realpath(parent.c_str(), buf)) return dir;
  std::string p = buf;
  if (p != "/") p += "/";
  return p + dir.substr(slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

int realfs_install(void) {
  std::string dir = serve_dir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string resolved = resolved_dir(dir);
  realfs_config cfg;
  cfg.device_file = [dir, resolved](dev_t dev) -> std::string {
    std::string f = serve_device_file(dev);
    if (f.compare(0, dir.size(), dir) == 0) return resolved + f.substr(dir.size());
    return f;
  };
  return realfs_install_config(cfg);
}
#endif
