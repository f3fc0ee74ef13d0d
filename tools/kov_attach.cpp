// kov attach: a loop device of the machine over one of the daemon's files,
// so that the machine's kernel can put a file system on it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/kov_command_line.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"

// Turns a daemon file name into an absolute path, then finds, creates or removes the loop devices
// bound to it. Sysfs is the only record of what is bound: loops_of reads it afresh on each run, so
// nothing is stored between attach and detach. Attaching looks there first and calls losetup only
// when nothing is found; detaching calls it once for each device found. Bad arguments and failed
// steps leave as exceptions.
const char kAttachUsage[] =
    "usage: kov attach [--dir DIR] NAME\n"
    "       kov attach --detach [--dir DIR] NAME\n"
    "\n"
    "Sets up a loop device of this machine over the file DIR/dev/NAME of a\n"
    "running `kov serve` (a disk \"data\", a partition \"data1\" or a replica\n"
    "\"kov1\"), with direct I/O, and prints the loop device (/dev/loopN). When\n"
    "one is set up over that file already, prints that one. With --detach,\n"
    "detaches the loop devices over the file (once their last user closes them).\n"
    "\n"
    "options:\n"
    "  --dir DIR      the daemon's folder (default /run/kov)\n"
    "  --detach       detach instead of attach\n"
    "  --help         this text\n";

namespace {

// A file that is empty or cannot be opened gives an empty string, not an error.
std::string first_line(const std::string &path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// Loop devices whose backing file is `file`.
std::vector<std::string> loops_of(const std::string &file) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a folder that cannot be opened yields no entries instead of an exception.
  for (auto &e : std::filesystem::directory_iterator("/sys/block", ec)) {
    std::string name = e.path().filename().string();
    if (name.compare(0, 4, "loop") != 0) continue;
    // An unbound loop device has no backing_file, so its empty line never matches. Paths are
    // compared as text, so `file` must be absolute.
    if (first_line(e.path().string() + "/loop/backing_file") == file) out.push_back("/dev/" + name);
  }
  return out;
}

// Runs losetup with `args`; its first line of output in *out. The exit
// status, or -1 when it could not be run.
int run_losetup(const std::vector<std::string> &args, std::string *out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on descriptor 1, so losetup keeps its stdout while the original
    // pipe ends close at exec.
    dup2(pipefd[1], 1);
    std::vector<char *> argv;
    argv.push_back((char *)"losetup");
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    execvp("losetup", argv.data());
    // Reached only when execvp failed, for instance because PATH lacks the sbin folders.
    execv("/sbin/losetup", argv.data());
    fprintf(stderr, "kov: cannot run losetup: %s\n", strerror(errno));
    // _exit leaves alone the stdio buffers copied from the parent, which exit would write out a
    // second time.
    _exit(127);
  }
  // If the parent kept its write end open, the read loop would never see the end of the output.
  close(pipefd[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text.substr(0, text.find('\n'));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int cmd_attach(int argc, char **argv) {
  std::string dir = "/run/kov", name;
  bool detach = false;
  command_line cl("kov attach");
  cl.quote_unknown_options();
  cl.value("--dir", &dir);
  cl.flag("--detach", &detach);
  cl.argument("NAME", &name);
  if (!cl.parse(argc, argv)) return fputs(kAttachUsage, stdout), 0;
  if (name.empty()) throw usage_error("which file? (kov attach NAME)");
  if (name.find('/') != std::string::npos || name == "." || name == "..")
    throw usage_error("NAME is a file name of the daemon (data, data1, kov1), not a path");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  // The kernel reports backing files by absolute path, so a relative DIR would never match in
  // loops_of.
  if (dir[0] != '/') dir = std::filesystem::absolute(dir, ec).string();
  std::string file = dir + "/dev/" + name;

  if (detach) {
    std::vector<std::string> loops = loops_of(file);
    if (loops.empty()) throw failure("no loop device is set up over " + file);
    for (const std::string &l : loops) {
      // The first failure ends the loop; devices printed before it have already been given to
      // losetup -d.
      if (run_losetup({"-d", l}, nullptr) != 0) throw failure("losetup -d " + l + " failed");
      printf("%s\n", l.c_str());
    }
    return 0;
  }
  if (access(file.c_str(), F_OK) != 0)
    throw failure("no file " + file + " (" + strerror(errno) + "): is `kov serve --dir " + dir +
                  "` running, and does it serve " + name + "?");
  if (std::vector<std::string> loops = loops_of(file); !loops.empty()) {
    printf("%s\n", loops.front().c_str());
    return 0;
  }
  std::string loop;
  int st = run_losetup({"--direct-io=on", "--find", "--show", file}, &loop);
  if (st != 0 || loop.empty()) throw failure("losetup --direct-io=on --find --show " + file + " failed");
  printf("%s\n", loop.c_str());
  return 0;
}
