// Parsing of option values: what is accepted, and the message for what is
// not (it names the option and the value).
#include <gtest/gtest.h>

#include "tools/kov_options.h"

namespace {

struct size_case {
  const char *text;
  uint64_t want;  // 0: rejected
};

TEST(ParseSize, Table) {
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
    if (c.want) {
      EXPECT_EQ(parse_size("--buffer", c.text, 4096, 1u << 30), c.want);
    } else {
      try {
        parse_size("--buffer", c.text, 4096, 1u << 30);
        ADD_FAILURE() << "accepted";
      } catch (const usage_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string("--buffer: invalid value '") + c.text + "'", 0), 0u)
            << e.what();
      }
    }
  }
}

TEST(ParseSize, TerabytesWhereTheRangeAllowsThem) {
  EXPECT_EQ(parse_size("--size", "2T", 0, 4ull << 40), 2ull << 40);
  EXPECT_EQ(parse_size("--size", "1tib", 0, 4ull << 40), 1ull << 40);
  EXPECT_THROW(parse_size("--size", "5T", 0, 4ull << 40), usage_error);
}

TEST(ParseUint, RangeAndMessage) {
  EXPECT_EQ(parse_uint("--threads", "1", 1, 64), 1u);
  EXPECT_EQ(parse_uint("--threads", "64", 1, 64), 64u);
  for (const char *bad : {"0", "65", "x", "", "+3", "-1", "3x", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    try {
      parse_uint("--threads", bad, 1, 64);
      ADD_FAILURE() << "accepted";
    } catch (const usage_error &e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("--threads: invalid value '") + bad + "' (expected 1 to 64)");
    }
  }
}

TEST(ParseDuration, Units) {
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "2", 0, 60), 2.0);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1.5s", 0, 60), 1.5);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "250ms", 0, 60), 0.25);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1m", 0, 60), 60.0);
  for (const char *bad : {"", "s", "2h", "-1", "61", "nan", "inf", "1e9", "1d"})
    EXPECT_THROW(parse_duration("--interval", bad, 0, 60), usage_error) << bad;
  // --interval's own range: up to a day.
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "1h", 0, 86400), 3600.0);
  EXPECT_DOUBLE_EQ(parse_duration("--interval", "24h", 0, 86400), 86400.0);
  EXPECT_THROW(parse_duration("--interval", "25h", 0, 86400), usage_error);
}

TEST(ParseWorkload, Forms) {
  workload_spec w = parse_workload("--workload", "random4k:500");
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.rate, 500);
  EXPECT_EQ(w.threads, 1);
  w = parse_workload("--workload", "random4k:2000:4");
  EXPECT_EQ(w.rate, 2000);
  EXPECT_EQ(w.threads, 4);
  for (const char *bad : {"random4k", "random4k:", "random4k:0", "random4k:x",
                          "random4k:10:", "random4k:10:0", "random4k:10:17", "seq:10", "random4k:10000000"})
    EXPECT_THROW(parse_workload("--workload", bad), usage_error) << bad;
}

TEST(ArgReader, InlineAndSeparateValues) {
  const char *argv[] = {"--out=a.img", "--threads", "3", "--verify", "--json=1"};
  arg_reader r(5, const_cast<char **>(argv));
  EXPECT_EQ(r.next(), "--out");
  EXPECT_EQ(r.value(), "a.img");
  EXPECT_EQ(r.next(), "--threads");
  EXPECT_EQ(r.value(), "3");
  EXPECT_EQ(r.next(), "--verify");
  EXPECT_NO_THROW(r.no_value());
  EXPECT_EQ(r.next(), "--json");
  EXPECT_THROW(r.no_value(), usage_error);
}

TEST(ArgReader, MissingValueAndStrayArgument) {
  const char *a1[] = {"--out"};
  arg_reader r1(1, const_cast<char **>(a1));
  r1.next();
  EXPECT_THROW(r1.value(), usage_error);
  const char *a2[] = {"image.raw"};
  arg_reader r2(1, const_cast<char **>(a2));
  EXPECT_THROW(r2.next(), usage_error);
}

}  // namespace
