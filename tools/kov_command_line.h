// The command line of one of kov's commands: read by CLI11, reported in
// kov's own words.
//
// A bad command line throws usage_error with one of these messages:
//   "--threads: missing value"          an option's value is not there
//   "--json: takes no value"            "--json=1"
//   "unknown option --frob"             (or "unknown option '--frob'")
//   "unexpected argument 'x'"           an argument no option takes
// or the message of the value's own parser ("--threads: invalid value 'x'
// (expected 1 to 64)"). Every option is acted on as soon as it is read, so
// that the first fault on the command line is the one reported; unknown
// options and stray arguments are reported once the rest has been read.
//
// The help texts stay the commands' own: parse() says that help was asked
// for, and the command prints its text.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

class command_line {
 public:
  explicit command_line(const std::string &name);

  // An option with a value: "-o FILE", "--out FILE" or "--out=FILE". `take`
  // gets the option's name ("--out", for -o too) and the text as typed; it
  // may throw usage_error. Given twice, the last one counts.
  CLI::Option *value(const std::string &names,
                     std::function<void(const std::string &opt, const std::string &text)> take);
  CLI::Option *value(const std::string &names, std::string *to);
  // An option without a value.
  CLI::Option *flag(const std::string &names, std::function<void()> set);
  CLI::Option *flag(const std::string &names, bool *to);
  // The first argument that is no option ("kov attach NAME").
  CLI::Option *argument(const std::string &name, std::string *to);
  // The message for an unknown option quotes it: "unknown option '-x'".
  void quote_unknown_options() { quote_unknown_ = true; }

  // Reads the arguments that follow the command's name. False when -h or
  // --help was given: nothing after it is read. Throws usage_error.
  bool parse(int argc, char **argv);

  CLI::App &app() { return app_; }

 private:
  CLI::App app_;
  bool quote_unknown_ = false;
};
