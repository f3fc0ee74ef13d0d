// `kov backup`: full and incremental backups of a disk image file or of one
// of its partitions (MBR, logical or GPT), optionally under a built-in workload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "host/disk.h"
#include "host/klog.h"
#include "host/partitions.h"
#include "tools/kov_backup_args.h"
#include "tools/kov_commands.h"
#include "tools/kov_machine.h"
#include "tools/kov_options.h"
#include "tools/kov_output.h"
#include "tools/kov_report.h"
#include "tools/kov_run.h"
#include "tools/kov_signals.h"

const char kBackupUsage[] =
    "usage: kov backup --image FILE --out FILE [options]\n"
    "       kov backup --from DISK --out FILE [options]   (see below)\n"
    "\n"
    "Backs up a disk image file (the whole disk, or one partition of its MBR or\n"
    "GPT) through a snapshot taken by the driver. The snapshot is taken with the\n"
    "file-system stand-in mounted on the device; the image file changes only\n"
    "when a workload writes to it.\n"
    "\n"
    "options:\n"
    "  -i, --image FILE         disk image to back up (required)\n"
    "  --partition N            back up partition N instead of the whole disk, as\n"
    "                           Linux numbers them: MBR primaries 1-4, logical\n"
    "                           partitions from 5, GPT entries from 1\n"
    "  -o, --out FILE           where the backup image goes (required); written as\n"
    "                           FILE.partial and renamed when complete (and verified,\n"
    "                           with --verify). Only one run at a time may write FILE.\n"
    "                           \"-\": the image goes to stdout (no --verify, --json\n"
    "                           or --cycles; the summary goes to stderr)\n"
    "  --no-sparse              write every byte: by default blocks of zeros become\n"
    "                           holes of FILE, which then takes only the room its\n"
    "                           data needs\n"
    "  --threads N              I/O threads lent to the driver, 1 to 64 (default 4)\n"
    "  --backing-dir DIR        folder for the driver's backing files (default: a\n"
    "                           temporary folder); they are removed afterwards\n"
    "  --buffer SIZE            staging buffer of each I/O thread, 4K to 1G (default 1M)\n"
    "  --quota-blocks N         end the snapshot (\"USER QUOTA REACHED\") when the\n"
    "                           backing folder's file system has fewer than N free blocks\n"
    "  --workload SPEC          write while backing up, through the stand-in:\n"
    "                             random4k:RATE[:THREADS]  RATE random 4 KiB pattern\n"
    "                               blocks per second (in total) for the whole run\n"
    "                             burst4k:COUNT  COUNT random 4 KiB pattern blocks\n"
    "                               right after each snapshot is taken, written back\n"
    "                               at once\n"
    "                           It OVERWRITES data of the image: use scratch images only\n"
    "  --fs-cache SIZE          write-back cache of the file-system stand-in that the\n"
    "                           workload writes through, 0 to 1G (default 256K; 0 writes\n"
    "                           every block through at once)\n"
    "  --workload-partition N   where the workload writes (default: the backed-up device);\n"
    "                           must be another partition when --partition is given\n"
    "  --seed N                 seed of the workload's random places (default: the\n"
    "                           process id; the summary shows it)\n"
    "  --verify                 compare each backup, before it replaces FILE, with the\n"
    "                           device at its freeze: without a workload on the device,\n"
    "                           with the image file as it is after the backup (the image\n"
    "                           is attached read-only, and a change to it by another\n"
    "                           program during the run fails the run); with one, with\n"
    "                           the device's contents from before the workload plus the\n"
    "                           workload's logged writes up to the freeze. That needs a\n"
    "                           copy of the device in the temporary folder, made first:\n"
    "                           as much room as the device, and its time (no room and no\n"
    "                           time where the file system can share blocks)\n"
    "  --incremental-from FILE  an incremental on a previous backup FILE of this device.\n"
    "                           A new driver instance has no change records of FILE's\n"
    "                           snapshot, so a full backup is made (and said so)\n"
    "  --cycles N               N backups with one driver instance: a full one, then\n"
    "                           N-1 incremental ones from the change records; outputs\n"
    "                           FILE.1 ... FILE.N, each a complete image, each started\n"
    "                           from a copy of the one before (shared blocks where the\n"
    "                           file system can) with the changed ranges written over\n"
    "                           it (default 1: FILE)\n"
    "  --interval T             time from one cycle's start to the next (default 0), up\n"
    "                           to a day, such as 2, 1.5s, 500ms, 5m or 1h\n"
    "  --json                   print one JSON document on stdout, whatever the outcome\n"
    "  -q, --quiet              no progress and no summary table\n"
    "  -p, --progress           progress lines on stderr even when it is no terminal\n"
    "  --log                    show the kernel log of the run, and the agent's own\n"
    "                           account of a failure\n"
    "  -h, --help               show this text\n"
    "\n"
    "SIGINT or SIGTERM stops the backup: the snapshot is ended, the backing files\n"
    "and FILE.partial are removed, backups already complete stay. A run that was\n"
    "killed outright leaves them; the next run removes them and says so.\n"
    "\n"
    "exit status: 0 on success, 1 when the backup or its verification failed,\n"
    "2 for a bad command line, 128 + the signal when interrupted.\n";

namespace {

// Reads errno at the moment of the call, so no other call that may set errno should come between
// the failure and this.
std::string errno_text() { return strerror(errno); }

// Device and inode together identify a file, so hard links match too, and so do symbolic links,
// because stat follows them.
bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An output path must not be the origin image (or a link to it), must not
// be a folder, and its folder must take new files.
void check_out_path(const std::string &opt, const std::string &path, const struct stat &image_st) {
  struct stat st;
  // A failing stat is no error here: normally the output does not exist yet, and the folder test
  // below still applies.
  if (stat(path.c_str(), &st) == 0) {
    if (same_file(st, image_st)) throw failure(opt + ": '" + path + "' is the image being backed up");
    if (S_ISDIR(st.st_mode)) throw failure(opt + ": '" + path + "' is a folder");
  }
  // The trailing slash is kept so that a file in the root folder works: "/b.img" gives "/",
  // "x/b.img" gives "x/", and a bare "b.img" gives ".".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  // Creating and renaming entries in a folder takes both write and search permission.
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    throw failure(opt + ": cannot write to folder '" + dir + "': " + errno_text());
}

// The paths come in cycle order, and cmd_backup indexes them by cycle: with --out b.img and three
// cycles they are b.img.1, b.img.2 and b.img.3. For stdout the list is empty, so there is nothing
// to check, lock or index.
std::vector<std::string> out_paths(const backup_args &a) {
  std::vector<std::string> v;
  if (a.to_stdout()) return {};
  if (a.cycles == 1) return {a.out};
  for (int i = 1; i <= a.cycles; i++) v.push_back(a.out + "." + std::to_string(i));
  return v;
}

// Everything that can be checked before the driver is touched; throws
// failure with the option and value at fault.
void check_inputs(const backup_args &a, bool needs_write, uint64_t *image_bytes,
                  std::vector<std::string> *notes) {
  // Opened only to prove that the needed access is granted and to get the file's status; the
  // descriptor is closed again before the partition table is read.
  int fd = open(a.image.c_str(), (needs_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0)
    throw failure("--image: cannot open '" + a.image + "'" +
                  (needs_write ? " for writing (the workload writes to it)" : "") + ": " + errno_text());
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    throw failure("--image: cannot stat '" + a.image + "': " + errno_text());
  }
  close(fd);
  if (!S_ISREG(st.st_mode)) throw failure("--image: '" + a.image + "' is not a regular file");
  // The first test also catches an empty file, for which the remainder is 0. A file of 1000 bytes
  // fails the second, with 488 left over.
  if (st.st_size < 512 || st.st_size % 512)
    throw failure("--image: '" + a.image + "' has " + std::to_string((long long)st.st_size) +
                  " bytes; a disk image is a non-empty multiple of 512 bytes");
  *image_bytes = (uint64_t)st.st_size;

  disk_backend *be = disk_backend_file(a.image, true);
  if (!be) throw failure("--image: cannot read '" + a.image + "'");
  host_partition_table table;
  std::string table_problem;
  // The result is kept because its weight depends on the options: -EIO always fails the run, while
  // any other problem matters only if a partition was asked for. A disk without a partition table
  // can thus still be backed up whole.
  int tr = host_read_partitions(be, &table, &table_problem);
  delete be;
  if (tr == -EIO) throw failure("--image: cannot read the partition table of '" + a.image + "'");
  if (table.used_backup_gpt && notes)
    notes->push_back("the primary GPT of " + a.image + " is damaged (" + table.primary_gpt_problem +
                     "): its backup was used");
  // Numbers of 0 or less mean that the option was not given. The tests go from the table as a
  // whole to the single partition, so the message names the broadest cause that applies.
  auto check_part = [&](const char *opt, int n) {
    if (n <= 0) return;
    if (tr != 0) throw failure(std::string(opt) + ": '" + a.image + "': " + table_problem);
    // Asked before the plain lookup, so that a partition that is listed but refused is reported
    // with its reason and not as missing.
    if (const host_refused_partition *r = host_find_refused(table, n))
      throw failure(std::string(opt) + ": partition " + std::to_string(n) + " of '" + a.image + "' " +
                    r->why + "; it is not backed up in part");
    // The message lists what could have been chosen, such as "partitions: 1, 2, 5" for a table
    // holding those three.
    if (!host_find_partition(table, n)) {
      std::string have;
      for (const host_partition &p : table.parts)
        have += (have.empty() ? "" : ", ") + std::to_string(p.number);
      throw failure(std::string(opt) + ": '" + a.image + "' has no partition " + std::to_string(n) +
                    (have.empty() ? " (no MBR partition table)" : " (partitions: " + have + ")"));
    }
  };
  check_part("--partition", a.partition);
  check_part("--workload-partition", a.workload_partition);

  // The .partial name is checked as well because the data is written there first: if it were a
  // link to the image, the backup would overwrite its own source.
  for (const std::string &p : out_paths(a)) {
    check_out_path("--out", p, st);
    check_out_path("--out", p + ".partial", st);
  }
  if (!a.backing_dir.empty()) {
    struct stat bs;
    if (stat(a.backing_dir.c_str(), &bs) != 0)
      throw failure("--backing-dir: cannot use '" + a.backing_dir + "': " + errno_text());
    if (!S_ISDIR(bs.st_mode)) throw failure("--backing-dir: '" + a.backing_dir + "' is not a folder");
    if (access(a.backing_dir.c_str(), W_OK | X_OK) != 0)
      throw failure("--backing-dir: cannot write to '" + a.backing_dir + "': " + errno_text());
  }
  // Only tests that the file can be read; nothing in it is looked at here.
  if (!a.incremental_from.empty()) {
    int pf = open(a.incremental_from.c_str(), O_RDONLY | O_CLOEXEC);
    if (pf < 0)
      throw failure("--incremental-from: cannot open '" + a.incremental_from + "': " + errno_text());
    close(pf);
  }
}

// The driver's reason for a failed session, turned into advice.
std::string hint_for(const std::string &text, const backup_args &a) {
  // The driver's message is matched as text, so these strings must stay equal to what the driver
  // reports. The first match wins.
  if (text.find("USER QUOTA REACHED") != std::string::npos)
    return "the backing folder's file system has fewer free blocks than --quota-blocks " +
           std::to_string(a.quota_blocks) + " allows";
  if (text.find("FILE IO ERROR") != std::string::npos)
    return "writing the backing files failed: is there room in " +
           (a.backing_dir.empty() ? std::string("the temporary folder") : "'" + a.backing_dir + "'") + "?";
  // An empty hint tells the caller to add nothing to the error.
  return "";
}

}  // namespace

// Returns 0, 1 or the interrupt status. Failures before the cycle loop, such as a bad input, are
// not caught here and go to the caller, so in those cases no summary or JSON is printed by this
// function.
int cmd_backup(int argc, char **argv) {
  backup_args a = parse_backup_args(argc, argv);
  if (a.help) {
    if (!a.from_daemon) fputs(kBackupUsage, stdout);
    fputs(kBackupFromUsage, stdout);
    return 0;
  }
  if (a.from_daemon) return cmd_backup_from(a);
  // True when the workload writes to the very device being backed up. That decides whether
  // --verify needs a copy of the device and whether the workload's log is part of the comparison.
  const bool load_here = a.load.enabled && a.workload_partition < 0;
  uint64_t image_bytes = 0;
  std::vector<std::string> input_notes;
  check_inputs(a, a.load.enabled, &image_bytes, &input_notes);

  run_summary s;
  s.command = "backup";
  s.image = a.image;
  for (const std::string &n : input_notes) {
    s.notes.push_back(n);
    if (!a.quiet) fprintf(stderr, "kov: %s\n", n.c_str());
  }
  // Marks the log before the machine exists, so that the lines of its setup are part of what --log
  // shows.
  const size_t log_mark = klog_mark();
  int status = 1;
  // Taken before anything else is made, so that a run that cannot have its
  // outputs changes nothing.
  std::vector<std::string> stale;
  // Declared outside the machine's scope so that the locks outlive it: no other run can claim
  // these outputs while this one is still being taken down.
  std::vector<std::unique_ptr<output_lock>> locks;
  for (const std::string &p : out_paths(a))
    locks.push_back(std::make_unique<output_lock>(p, p + ".partial", &stale));
  // The baseline for origin_changed below. It has to be taken before the first backup reads the
  // image, or an earlier change would go unnoticed.
  const file_state image_before = file_state_of(a.image);
  {
    machine m;
    // Leftovers found by the locks and by the machine go into one list, so the user gets a single
    // note about both.
    for (const std::string &p : m.removed_leftovers()) stale.push_back(p);
    if (!stale.empty()) {
      std::string list;
      for (const std::string &p : stale) list += (list.empty() ? "" : ", ") + p;
      s.notes.push_back("removed what runs that are gone left behind: " + list);
      // Even when quiet: files vanished that the user may look for.
      fprintf(stderr, "kov: %s\n", s.notes.back().c_str());
    }
    // Nothing but the workload writes to the image: without one the disk
    // is attached read-only.
    kov_env_disk &disk = m.add_image_disk(a.image, !a.load.enabled);
    s.device = disk.path(a.partition);
    s.device_bytes = device_bytes(disk, a.partition);
    fs_standin *fs = m.mount(disk, a.partition, a.fs_cache);

    // Shared by all cycles; what is set here and in the workload part below applies to each of
    // them.
    backup_plan plan;
    plan.disk = &disk;
    plan.partno = a.partition;
    plan.fs = fs;
    plan.backing_dir = a.backing_dir.empty() ? m.scratch() : a.backing_dir;
    plan.quota_blocks = a.quota_blocks;
    plan.threads = a.threads;
    plan.staging_bytes = a.buffer;
    plan.verify = a.verify;
    plan.sparse = a.sparse;
    // With --json, progress is dropped unless stderr is a terminal, so that logs stay short. An
    // explicit --progress then turns a style of none back into plain lines, even together with
    // --quiet.
    plan.progress =
        a.json && !isatty(STDERR_FILENO) ? progress_meter::style::none : progress_meter::for_stderr(a.quiet);
    if (a.progress && plan.progress == progress_meter::style::none)
      plan.progress = progress_meter::style::lines;
    plan.quiet = a.quiet;
    // Partition numbers start at 1 and the vector at 0, hence the minus one. check_inputs has
    // already made sure that the partition exists. A start at sector 2048 gives the byte offset
    // 1048576.
    uint64_t dev_offset = a.partition ? disk.parts[(size_t)a.partition - 1].start_sect * 512 : 0;
    // By default the image itself is the reference for --verify, read from the device's offset;
    // this is replaced below when a workload is about to change that device.
    plan.base = image_base{a.image, dev_offset};
    if (!a.load.enabled) {
      // Only another program can write to a read-only attached image, and
      // the snapshot does not see such writes.
      plan.origin_changed = [&]() -> std::string {
        std::string what = file_state_change(image_before, file_state_of(a.image));
        if (what.empty()) return "";
        return "the image '" + a.image + "' was changed by another program during the backup (" + what +
               "): the backup may mix old and new data and was not kept";
      };
    }

    workload *load = nullptr;
    if (a.load.enabled) {
      fs_standin *wfs = fs;
      uint64_t wbytes = s.device_bytes;
      if (!load_here) {
        wfs = m.mount(disk, a.workload_partition, a.fs_cache);
        wbytes = device_bytes(disk, a.workload_partition);
      } else if (a.verify) {
        // The workload rewrites the device: keep its starting contents
        // for the comparison.
        std::string copy = m.scratch() + "/device.before";
        if (plan.progress != progress_meter::style::none)
          fprintf(stderr, "kov: copying the device (%s) into %s for --verify\n",
                  format_bytes(s.device_bytes).c_str(), m.scratch().c_str());
        // This copy has to be complete before start_workload is called; otherwise it would already
        // hold some of the workload's writes and be no valid starting point.
        progress_meter meter(plan.progress, "copy for --verify");
        copy_file_range_to(a.image, dev_offset, s.device_bytes, copy, [&](uint64_t done, uint64_t total) {
          interrupt_check();
          meter.update(done, total);
        });
        meter.finish();
        // The copy holds nothing but the device, so its offset is 0 even when the device is a
        // partition that starts far into the image.
        plan.base = image_base{copy, 0};
      }
      // Seed 0 counts as not given, so --seed 0 also ends up with the process id. The value used
      // is stored in the summary, which lets a run's random places be repeated.
      s.workload_seed = a.seed ? a.seed : (uint64_t)getpid();
      load = &m.start_workload(wfs, wbytes, a.load, s.workload_seed);
      // The plan learns of the workload's writes only when they hit the backed-up device; the
      // burst below is set wherever the workload writes, since it has to be started after each
      // snapshot.
      if (load_here) plan.load = load;
      if (a.load.type == workload_spec::kind::burst) plan.burst = load;
      s.workload = true;
    }

    // Lives across the whole loop, because each incremental cycle builds on what the one before it
    // left in the chain.
    kov_chain chain;
    bool incremental = false;
    if (!a.incremental_from.empty()) {
      // Change records live only in the driver instance that recorded them;
      // the one of this run has none of FILE's snapshot.
      chain.image_path = a.incremental_from;
      // The request stays incremental while the chain is marked invalid, so the first backup comes
      // out full; its label follows the result, not the request.
      chain.valid = false;
      incremental = true;
      s.notes.push_back("the change records behind " + a.incremental_from +
                        " ended with the driver instance that made it: a full backup is made");
      if (!a.quiet) fprintf(stderr, "kov: %s\n", s.notes.back().c_str());
    }
    std::vector<std::string> outs = out_paths(a);
    try {
      // Starting at the present time lets the first cycle begin without a wait.
      auto next_start = std::chrono::steady_clock::now();
      for (int i = 0; i < a.cycles; i++) {
        // Sleeping in slices of 20 ms keeps an interrupt from having to wait for the rest of an
        // interval that may last a day.
        while (std::chrono::steady_clock::now() < next_start) {
          interrupt_check();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        interrupt_check();
        // Counted from the start of this cycle, not its end. With an interval of 10 s, a cycle of
        // 3 s is followed by a wait of 7 s, and one of 12 s by none; lost time is not made up by
        // later cycles.
        next_start = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(a.interval));
        // A single backup is labelled just "full"; in a series the number is added, as in "full 1"
        // and "incremental 2".
        std::string n = a.cycles == 1 ? "" : " " + std::to_string(i + 1);
        // The stdout branch must not touch outs, which is empty then, and it uses no chain, since
        // there is no file that a later cycle could build on.
        backup_row row =
            a.to_stdout() ? run_backup_to_stdout(m, plan, "backup", s.notes)
                          : run_backup(m, plan, chain, incremental, outs[(size_t)i], "backup" + n, s.notes);
        row.label = (row.result.incremental ? "incremental" : "full") + n;
        s.rows.push_back(row);
        // From the second cycle on an incremental is asked for; the first one is full unless
        // --incremental-from was given, and even then it has no valid chain to use.
        incremental = true;
        // An image that failed its check is no base for a further incremental, so the series ends
        // with this row.
        if (row.verify_requested && !row.verified) break;
      }
      // Reached only when no exception ended the series; a failed verification, which is not
      // thrown, still takes the success back below.
      s.ok = true;
      for (const backup_row &r : s.rows)
        if (r.verify_requested && !r.verified) {
          s.ok = false;
          s.error =
              r.label + ": verification failed: " + r.verify_detail + "; " + r.out + " was left as it was";
          s.error_code = "verify_failed";
        }
    } catch (const kov_agent_error &e) {
      // The error is worded for the user, while the agent's full account is kept apart in
      // error_detail and shown only with --log.
      s.error = "backup of " + s.device + " failed: " + describe_agent_error(e);
      s.error_detail = agent_error_detail(e);
      // The driver's reason may stand in either text, so both are searched.
      std::string hint = hint_for(e.driver_text() + " " + e.detail(), a);
      if (!hint.empty()) s.error += " (" + hint + ")";
      s.error_code = "backup_failed";
    } catch (const failure &e) {
      // Rows of cycles that were completed before the failure stay in the summary and are still
      // reported.
      s.error = e.what();
      s.error_code = "backup_failed";
    }
    // The writers have to be at rest before their counters are read, or the totals could still
    // change.
    m.stop_workloads();
    if (load) {
      s.workload_writes = load->writers->writes();
      s.workload_errors = load->failed_writes();
      // The snapshot must never fail the origin's writers.
      if (s.workload_errors > 0 && s.ok) {
        // Applied only to a run that was fine so far, so that an earlier backup or verification
        // error is not replaced by this one.
        s.ok = false;
        s.error = std::to_string(s.workload_errors) + " workload writes to " + s.device + " failed";
        s.error_code = "workload_failed";
      }
    }
    status = s.ok ? 0 : 1;
  }
  // Released only now that the machine, and with it the backup's use of the output files, is gone.
  locks.clear();
  // An interrupt overrides whatever came before, so a run whose backups were all complete still
  // exits with 128 + the signal: 130 for SIGINT.
  if (interrupt_signal()) {
    status = interrupt_status();
    s.ok = false;
    s.error_code = "interrupted";
  }
  s.exit_status = status;
  // After the machine is taken down, so that the unload's lines are in.
  std::vector<std::string> klog = kernel_log_since(log_mark);
  // Errors are printed even with --quiet, and to stderr, so they never mix with JSON or image data
  // on stdout.
  if (!s.error.empty()) fprintf(stderr, "kov: %s\n", s.error.c_str());
  if (a.log && !s.error_detail.empty())
    fprintf(stderr, "kov: the agent's account: %s\n", s.error_detail.c_str());
  if (a.json) {
    print_json(s, a.log ? &klog : nullptr);
  } else {
    // With the image on stdout, what is said goes to stderr.
    FILE *say = a.to_stdout() ? stderr : stdout;
    // The table is shown after a failure too, as long as at least one backup was finished.
    if (!a.quiet && !s.rows.empty()) print_table(s, say);
    if (a.log) print_kernel_log(klog, say);
  }
  return status;
}
