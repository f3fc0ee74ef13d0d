// realfs for the daemon: the FUSE files of its devices.
#include "serve/realfs.h"

#include <climits>
#include <cstdlib>

#include "serve/daemon.h"

int realfs_install(void) {
  // The loop driver records a backing file by its resolved path. The daemon's
  // folder is a directory of the machine (the FUSE files are mounted below
  // it, at dev/), so resolving it once here asks nothing of the daemon.
  std::string dir = serve_dir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  char buf[PATH_MAX];
  std::string resolved = realpath(dir.c_str(), buf) ? std::string(buf) : dir;
  realfs_config cfg;
  cfg.device_file = [dir, resolved](dev_t dev) -> std::string {
    std::string f = serve_device_file(dev);
    if (f.compare(0, dir.size(), dir) == 0) return resolved + f.substr(dir.size());
    return f;
  };
  return realfs_install_config(cfg);
}
