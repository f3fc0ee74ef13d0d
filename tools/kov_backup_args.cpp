/*
 * Turns the arguments after "kov backup" into a backup_args, or throws usage_error. A scan of argv
 * settles the source before any option is read, because the option handlers consult it: those for
 * a disk image refuse to act with --from, those for a daemon's disk refuse without it. Checks that
 * involve several options wait until the whole line has been read, so the order of the options
 * does not matter to them.
 */
#include "tools/kov_backup_args.h"

#include <unistd.h>

#include <cstring>

#include "tools/kov_command_line.h"

namespace {

// The highest partition number a table can have: GPT entries of an entry
// array of at most 1 MiB.
constexpr uint64_t kMaxPartition = 8192;

// The checks that need the whole command line, image source.
void check_image_args(backup_args &a) {
  if (a.image.empty()) throw usage_error("--image is required");
  if (a.out.empty()) throw usage_error("--out is required");
  if (a.workload_partition > 0 && !a.load.enabled) throw usage_error("--workload-partition needs --workload");
  if (a.workload_partition > 0 && a.partition == 0)
    throw usage_error(
        "--workload-partition: the workload would write inside the backed-up whole disk; "
        "give --partition too, or leave --workload-partition out");
  // Naming the backed-up partition itself gives the field the value it has when the option is
  // absent: --partition 2 --workload-partition 2 ends as -1. This must follow the two checks
  // above, which tell by a value over 0 that the option was given.
  if (a.workload_partition > 0 && a.workload_partition == a.partition) a.workload_partition = -1;
  if (a.to_stdout()) {
    if (a.json) throw usage_error("--json: with --out - the image goes to stdout; leave --json out");
    if (a.verify) throw usage_error("--verify: with --out - there is no file to check; write to a file");
    if (a.cycles > 1) throw usage_error("--cycles: with --out - only one backup can go to stdout");
    if (isatty(STDOUT_FILENO))
      throw usage_error("--out -: stdout is a terminal; redirect it to a file or a pipe");
  }
  if (a.progress && a.quiet) throw usage_error("--progress and --quiet ask for opposite things");
}

}  // namespace

backup_args parse_backup_args(int argc, char **argv) {
  backup_args a;
  // Which source decides what the other options may be, wherever --from
  // stands on the line.
  for (int i = 0; i < argc; i++)
    if (strcmp(argv[i], "--from") == 0 || strncmp(argv[i], "--from=", 7) == 0) a.from_daemon = true;

  using take_fn = std::function<void(const std::string &, const std::string &)>;
  command_line cl("kov backup");

  // Both sources.
  cl.value("-o,--out", &a.out);
  cl.value("--incremental-from", &a.incremental_from);
  cl.value("--threads", [&](auto &o, auto &t) { a.threads = (int)parse_uint(o, t, 1, 64); });
  cl.value("--backing-dir", &a.backing_dir);
  cl.value("--buffer", [&](auto &o, auto &t) { a.buffer = (size_t)parse_size(o, t, 4096, 1ull << 30); });
  cl.value("--quota-blocks", [&](auto &o, auto &t) { a.quota_blocks = parse_uint(o, t, 0, 1ull << 50); });
  cl.flag("--verify", &a.verify);
  cl.flag("--json", &a.json);
  cl.flag("-q,--quiet", &a.quiet);
  cl.flag("--log", &a.log);

  // A disk image file only. The workload and its kin make no sense for a
  // daemon's disk, which the machine's own programs write.
  const std::string written = " (the daemon's disk is written by the machine's own programs)";
  // The handler runs during cl.parse(), after image_value has returned, so it holds copies of why
  // and take; a is held by reference and outlives the parse. The source is tested before take
  // reads the text: with --from, --seed x is refused for its source, not for its number.
  auto image_value = [&](const std::string &names, const std::string &why, take_fn take) {
    cl.value(names, [&a, why, take](const std::string &o, const std::string &t) {
      if (a.from_daemon) throw usage_error(o + ": not with --from" + why);
      take(o, t);
    });
  };
  image_value("-i,--image", written, [&](auto &, auto &t) { a.image = t; });
  // Counting from 1 leaves the default 0 free to mean that no partition was given, hence the whole
  // disk.
  image_value("--partition", written,
              [&](auto &o, auto &t) { a.partition = (int)parse_uint(o, t, 1, kMaxPartition); });
  image_value("--workload-partition", written,
              [&](auto &o, auto &t) { a.workload_partition = (int)parse_uint(o, t, 1, kMaxPartition); });
  image_value("--fs-cache", written,
              [&](auto &o, auto &t) { a.fs_cache = (size_t)parse_size(o, t, 0, 1ull << 30); });
  image_value("--workload", written, [&](auto &o, auto &t) { a.load = parse_workload(o, t); });
  // 0 is refused because in backup_args it stands for a seed taken from the process id.
  image_value("--seed", written, [&](auto &o, auto &t) { a.seed = parse_uint(o, t, 1, UINT32_MAX); });
  image_value("--cycles", written, [&](auto &o, auto &t) { a.cycles = (int)parse_uint(o, t, 1, 1000); });
  image_value("--interval", written, [&](auto &o, auto &t) { a.interval = parse_duration(o, t, 0, 86400); });
  cl.flag("--no-sparse", [&] {
    if (a.from_daemon) throw usage_error("--no-sparse: not with --from");
    a.sparse = false;
  });
  cl.flag("-p,--progress", [&] {
    if (a.from_daemon) throw usage_error("--progress: not with --from");
    a.progress = true;
  });

  // A disk of the daemon only.
  auto daemon_value = [&](const std::string &names, std::string *to) {
    // The parameter to is gone when the handler runs, so the pointer itself is copied; the string
    // it points to lives in a.
    cl.value(names, [&a, to](const std::string &o, const std::string &t) {
      if (!a.from_daemon) throw usage_error(o + ": only with --from (a disk of a running kov serve)");
      *to = t;
    });
  };
  cl.value("--from", &a.disk);
  daemon_value("--dir", &a.dir);
  daemon_value("--hold-until", &a.hold_until);

  if (!cl.parse(argc, argv)) {
    a.help = true;
    return a;
  }
  if (!a.from_daemon) {
    check_image_args(a);
  } else {
    // from_daemon was set by the scan of argv, which does not look at the disk's name, so the name
    // is checked here.
    if (a.disk.empty()) throw usage_error("--from: missing value");
    if (a.out.empty()) throw usage_error("--out is required");
  }
  return a;
}
