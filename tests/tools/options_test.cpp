// Parsing of option values: what is accepted, and the message for what is
// not (it names the option and the value).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kov_backup_args.h"
#include "tools/kov_commands.h"
#include "tools/kov_options.h"

namespace {

// Checks option parsing at two levels. The value parsers are called directly with an option name
// and explicit bounds, then whole command lines go through a small wrapper that builds the argv
// for parse_backup_args. Accepted input is compared by the resulting value or fields, and refused
// input must throw usage_error, in many cases with a checked message. Tables of cases carry a
// trace, so a failure names the input that caused it, and the tests share no state.
struct size_case {
  const char *text;
  uint64_t want;  // 0: rejected
};

// The bounds are 4096 and 1 GiB, both inclusive: "4096" and "1G" pass, while "4095", "1K" (1024)
// and "2G" fall outside.
TEST(ParseSize, Table) {
  // Suffixes count in powers of 1024 and ignore case; "4KiB" is accepted but "4KB" is not. The
  // last two rows are about overflow: twenty nines exceed 64 bits before any suffix applies, and
  // 17179869184G is 2^34 times 2^30, which is 2^64, one more than uint64_t can hold.
  const size_case cases[] = {
      {"4096", 4096},
      {"4K", 4096},
      {"4k", 4096},
      {"4KiB", 4096},
      {"1M", 1u << 20},
      {"1MiB", 1u << 20},
      {"1G", 1u << 30},
      {"1g", 1u << 30},
      {"1gib", 1u << 30},
      {"512m", 512u << 20},
      {"4096B", 4096},
      {"1T", 0},
      {"4095", 0},
      {"1K", 0},
      {"2G", 0},
      {"", 0},
      {"K", 0},
      {"-4K", 0},
      {"4 K", 0},
      {"4KB", 0},
      {"1.5M", 0},
      {"99999999999999999999", 0},
      {"17179869184G", 0},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.text);
    // Zero can mark a rejected row because the lower bound of 4096 rules it out as an accepted
    // result.
    if (c.want) {
      EXPECT_EQ(parse_size("--buffer", c.text, 4096, 1u << 30), c.want);
    } else {
      try {
        parse_size("--buffer", c.text, 4096, 1u << 30);
        // Reached only when nothing was thrown; it records the failure and the loop goes on with
        // the next row.
        ADD_FAILURE() << "accepted";
      } catch (const usage_error &e) {
        // Calling rfind with position 0 tests for a prefix, so the wording after the quoted value
        // is left open. For "4095" the message must begin with "--buffer: invalid value '4095'".
        EXPECT_EQ(std::string(e.what()).rfind(std::string("--buffer: invalid value '") + c.text + "'", 0), 0u)
            << e.what();
      }
    }
  }
}

TEST(ParseSize, TerabytesWhereTheRangeAllowsThem) {
  // The T suffix is valid in itself; the table above refuses "1T" only because its maximum is 1
  // GiB. Here the maximum is 4 TiB, so 2T passes and 5T does not.
  EXPECT_EQ(parse_size("--size", "2T", 0, 4ull << 40), 2ull << 40);
  EXPECT_EQ(parse_size("--size", "1tib", 0, 4ull << 40), 1ull << 40);
  EXPECT_THROW(parse_size("--size", "5T", 0, 4ull << 40), usage_error);
}

TEST(ParseUint, RangeAndMessage) {
  EXPECT_EQ(parse_uint("--threads", "1", 1, 64), 1u);
  EXPECT_EQ(parse_uint("--threads", "64", 1, 64), 64u);
  // Covers a value just outside each end, text, an empty value, explicit signs, trailing
  // characters and 2^64, which does not fit in 64 bits.
  for (const char *bad : {"0", "65", "x", "", "+3", "-1", "3x", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    try {
      parse_uint("--threads", bad, 1, 64);
      ADD_FAILURE() << "accepted";
    } catch (const usage_error &e) {
      // The whole message is compared here, including the range built from the two bounds.
      EXPECT_EQ(std::string(e.what()),
                std::string("--threads: invalid value '") + bad + "' (expected 1 to 64)");
    }
  }
}

TEST(ParseDuration, Units) {
  // Results are in seconds and a bare number counts as seconds, so "250ms" gives 0.25. "1m" equals
  // the maximum of 60 and is still accepted.
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "2", 0, 60), 2.0);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1.5s", 0, 60), 1.5);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "250ms", 0, 60), 0.25);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1m", 0, 60), 60.0);
  // "2h" fails on range, being 7200 seconds against a maximum of 60. "nan" deserves its own case
  // because it compares false with both bounds, so a plain check for too small or too large would
  // let it through.
  for (const char *bad : {"", "s", "2h", "-1", "61", "nan", "inf", "1e9", "1d"})
    EXPECT_THROW(parse_duration("--interval", bad, 0, 60), usage_error) << bad;
  // --interval's own range: up to a day.
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1h", 0, 86400), 3600.0);
  // 24h is exactly 86400 seconds, the maximum, and 25h is 90000.
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "24h", 0, 86400), 86400.0);
  EXPECT_THROW(parse_duration("--interval", "25h", 0, 86400), usage_error);
}

TEST(ParseWorkload, Forms) {
  // The form is a name, a rate and an optional thread count, separated by colons; without the last
  // part the count is 1.
  workload_spec w = parse_workload("--workload", "random4k:500");
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.rate, 500);
  EXPECT_EQ(w.threads, 1);
  w = parse_workload("--workload", "random4k:2000:4");
  EXPECT_EQ(w.rate, 2000);
  EXPECT_EQ(w.threads, 4);
  // A colon promises a value, so an empty part after it is refused rather than replaced by a
  // default. Zero and overly large numbers are refused for both rate and threads.
  for (const char *bad : {"random4k", "random4k:", "random4k:0", "random4k:x",
                          "random4k:10:", "random4k:10:0", "random4k:10:17", "seq:10", "random4k:10000000"})
    EXPECT_THROW(parse_workload("--workload", bad), usage_error) << bad;
}

// The reading of a command line, on the options of `kov backup`: values
// inline or separate, flags that take none, and kov's own messages for what
// CLI11 refuses.
struct parse_case {
  std::vector<std::string> args;
  const char *message;  // how the message of usage_error starts
};

// The argv holds no program name, so the first option sits at index 0, and no closing null, so the
// count alone marks its end. The pointers borrow from args, which must outlive the call.
backup_args parse(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  return parse_backup_args((int)argv.size(), argv.data());
}

std::string joined(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args) s += " " + a;
  return s;
}

// Each command line is refused with a message that starts as given.
template <size_t N>
void expect_refused(const parse_case (&cases)[N]) {
  for (const parse_case &c : cases) {
    SCOPED_TRACE(joined(c.args));
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const usage_error &e) {
      // Prefix match, so a case may give just the part of the message it cares about.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(CommandLine, InlineAndSeparateValues) {
  // Mixes "=" values, separate values, short names and flags in one line. --json is left out to
  // show that an absent flag stays false.
  backup_args a = parse({"--out=a.img", "--threads", "3", "--verify", "-i", "d.raw", "--buffer=64k", "-q"});
  EXPECT_EQ(a.out, "a.img");
  EXPECT_EQ(a.threads, 3);
  EXPECT_TRUE(a.verify);
  EXPECT_EQ(a.image, "d.raw");
  EXPECT_EQ(a.buffer, 64u << 10);
  EXPECT_TRUE(a.quiet);
  EXPECT_FALSE(a.json);
  // Given twice, the last one counts; a value may start with '-'.
  a = parse({"-i", "d.raw", "-o", "-x.img", "--threads", "2", "--threads", "5"});
  EXPECT_EQ(a.threads, 5);
  EXPECT_EQ(a.out, "-x.img");
}

TEST(CommandLine, Refusals) {
  // The two cases with a bad value also lack --image and --out, yet the bad value is what gets
  // reported: required options are checked only after the values have been read.
  const parse_case cases[] = {
      {{"-i", "d.raw", "--out"}, "--out: missing value"},
      {{"-i", "d.raw", "-o"}, "-o: missing value"},
      {{"-i", "d.raw", "-o", "x", "--json=1"}, "--json: takes no value"},
      {{"-i", "d.raw", "-o", "x", "image.raw"}, "unexpected argument 'image.raw'"},
      {{"-i", "d.raw", "-o", "x", "--frob=1"}, "unknown option --frob"},
      {{"-i", "d.raw", "-o", "x", "-z"}, "unknown option -z"},
      // The first bad value on the line is the one reported.
      {{"--threads", "x", "--buffer", "1"}, "--threads: invalid value 'x' (expected 1 to 64)"},
      {{"--buffer", "1", "--threads", "x"}, "--buffer: invalid value '1'"},
      {{"-o", "x"}, "--image is required"},
      {{"-i", "d.raw"}, "--out is required"},
  };
  expect_refused(cases);
}

TEST(CommandLine, HelpStopsTheReading) {
  // The invalid thread count after --help is not looked at, and the missing --image and --out are
  // not reported either.
  EXPECT_TRUE(parse({"--help", "--threads", "x"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  // Options read before the help flag keep their effect.
  backup_args a = parse({"--from", "data1", "-h"});
  EXPECT_TRUE(a.help);
  EXPECT_TRUE(a.from_daemon);
  // With the order reversed, the bad value is met first and wins over the help request.
  EXPECT_THROW(parse({"--threads", "x", "--help"}), usage_error);
}

// Both sources read their common options from the one table, alike.
TEST(BackupArgs, CommonOptionsReadAlikeForBothSources) {
  const std::vector<std::string> common = {
      "--out",    "b.img", "--threads",          "7",    "--backing-dir", "bk",
      "--buffer", "2M",    "--quota-blocks",     "99",   "--verify",      "--json",
      "-q",       "--log", "--incremental-from", "a.img"};
  std::vector<std::string> image = {"-i", "d.raw"}, daemon = {"--from", "data1"};
  // The same words are appended to both lines, so any difference in the results would come from
  // the source option.
  image.insert(image.end(), common.begin(), common.end());
  daemon.insert(daemon.end(), common.begin(), common.end());
  for (const backup_args &a : {parse(image), parse(daemon)}) {
    SCOPED_TRACE(a.from_daemon ? "--from" : "--image");
    EXPECT_EQ(a.out, "b.img");
    EXPECT_EQ(a.threads, 7);
    EXPECT_EQ(a.backing_dir, "bk");
    // 2M is 2097152 bytes, well above the small sizes used elsewhere.
    EXPECT_EQ(a.buffer, 2u << 20);
    EXPECT_EQ(a.quota_blocks, 99u);
    EXPECT_TRUE(a.verify && a.json && a.quiet && a.log);
    EXPECT_EQ(a.incremental_from, "a.img");
  }
  // These options belong to the daemon source only; the value of --from ends up in disk.
  backup_args d = parse({"--from=data2", "-o", "x", "--dir", "/srv/kov", "--hold-until", "go"});
  EXPECT_TRUE(d.from_daemon);
  EXPECT_EQ(d.disk, "data2");
  EXPECT_EQ(d.dir, "/srv/kov");
  EXPECT_EQ(d.hold_until, "go");
}

TEST(BackupArgs, OptionsOfOneSourceAreRefusedWithTheOther) {
  // The refusal does not depend on order, as --cycles before --from shows. It uses the long name
  // even when the short one was typed, so -i is reported as --image and -p as --progress. The
  // --threads row shows that a common option keeps its range with --from.
  const parse_case cases[] = {
      {{"--from", "data1", "--out", "x", "--workload", "random4k:5"},
       "--workload: not with --from (the daemon's disk is written by the machine's own programs)"},
      {{"--from", "data1", "--out", "x", "-i", "d.raw"}, "--image: not with --from"},
      {{"--cycles", "2", "--from", "data1", "--out", "x"}, "--cycles: not with --from"},
      {{"--from", "data1", "--out", "x", "--no-sparse"}, "--no-sparse: not with --from"},
      {{"--from", "data1", "--out", "x", "-p"}, "--progress: not with --from"},
      {{"--from", "data1", "--out", "x", "--threads", "65"},
       "--threads: invalid value '65' (expected 1 to 64)"},
      {{"--from", "data1"}, "--out is required"},
      {{"--out", "x", "--from"}, "--from: missing value"},
      {{"-i", "d.raw", "-o", "x", "--dir", "/run/kov"}, "--dir: only with --from"},
      {{"-i", "d.raw", "-o", "x", "--hold-until", "go"}, "--hold-until: only with --from"},
  };
  expect_refused(cases);
}

// Every option the help of `kov backup` names is one the table reads.
TEST(BackupArgs, TheHelpNamesOnlyOptionsTheTableKnows) {
  const std::string help = std::string(kBackupUsage) + kBackupFromUsage;
  int seen = 0;
  // "-o", "--out": a dash after a space, a comma or a line's start, then
  // lowercase letters and dashes.
  for (size_t i = 0; i + 1 < help.size(); i++) {
    // Dashes inside a word, and the second dash of "--out", are passed over because the character
    // before them is none of these.
    if (help[i] != '-' || (i > 0 && help[i - 1] != ' ' && help[i - 1] != ',' && help[i - 1] != '\n'))
      continue;
    // name is the index of the first letter: for "--out" starting at 10 it is 12, for "-o" it is
    // 11.
    size_t start = i, name = help[i + 1] == '-' ? i + 2 : i + 1;
    // The bounds check comes first, since name may point past the end of the text. Dashes not
    // followed by a lowercase letter are not options.
    if (name >= help.size() || help[name] < 'a' || help[name] > 'z') continue;
    size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", name);
    std::string o = help.substr(start, end - start);
    i = end;
    SCOPED_TRACE(o);
    seen++;
    try {
      // The option is given without a value, so it may well be refused as missing one or as not
      // allowed with --from. Only an "unknown option" message counts as a failure.
      parse({"--from", "data1", "-o", "x", o});
    } catch (const usage_error &e) {
      EXPECT_EQ(std::string(e.what()).find("unknown option"), std::string::npos) << e.what();
    }
  }
  // Keeps the test from passing because the scan found little or nothing. Repeated mentions of one
  // option are counted each time.
  EXPECT_GT(seen, 30);
}

}  // namespace
