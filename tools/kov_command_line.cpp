#include "tools/kov_command_line.h"

#include <vector>

#include "tools/kov_options.h"

command_line::command_line(const std::string &name) : app_("", name) {
  // CLI11's own help would print its own text and exit; kov's commands
  // print theirs. Arguments no option takes are collected and reported in
  // kov's words after the parse.
  app_.set_help_flag();
  app_.allow_extras();
  CLI::Option *help =
      app_.add_option("-h,--help", [](const CLI::results_t &) -> bool { throw CLI::CallForHelp(); });
  help->expected(0)->trigger_on_parse();
}

CLI::Option *command_line::value(const std::string &names,
                                 std::function<void(const std::string &, const std::string &)> take) {
  CLI::Option *o = app_.add_option(names, CLI::callback_t());
  const std::string opt = o->get_name();
  o->each([take, opt](const std::string &text) { take(opt, text); });
  o->type_size(1)->expected(1)->trigger_on_parse();
  return o;
}

CLI::Option *command_line::value(const std::string &names, std::string *to) {
  return value(names, [to](const std::string &, const std::string &text) { *to = text; });
}

CLI::Option *command_line::flag(const std::string &names, std::function<void()> set) {
  CLI::Option *o = app_.add_option(names, CLI::callback_t());
  const std::string opt = o->get_name();
  // A flag reads as "true"; "--json=1" reads as "1".
  o->each([set, opt](const std::string &text) {
    if (text != "true") throw usage_error(opt + ": takes no value");
    set();
  });
  o->expected(0)->trigger_on_parse();
  return o;
}

CLI::Option *command_line::flag(const std::string &names, bool *to) {
  return flag(names, [to] { *to = true; });
}

CLI::Option *command_line::argument(const std::string &name, std::string *to) {
  return app_.add_option(name, *to);
}

bool command_line::parse(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  // CLI11 takes them last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp &) {
    return false;
  } catch (const CLI::ArgumentMismatch &e) {
    // An option's value is taken from the next argument, whatever it is, so
    // only the last argument can lack its value ("--out" or "--out=").
    const std::string last = args.empty() ? "" : args.back().substr(0, args.back().find('='));
    if (!last.empty() && app_.get_option_no_throw(last)) throw usage_error(last + ": missing value");
    throw usage_error(e.what());
  } catch (const CLI::ParseError &e) {
    throw usage_error(e.what());
  }
  // The first argument left over is the one reported.
  const std::vector<std::string> left = app_.remaining();
  if (left.empty()) return true;
  const std::string &a = left.front();
  if (a.size() < 2 || a[0] != '-') throw usage_error("unexpected argument '" + a + "'");
  std::string name = a.rfind("--", 0) == 0 ? a.substr(0, a.find('=')) : a;
  throw usage_error(quote_unknown_ ? "unknown option '" + a + "'" : "unknown option " + name);
}
