// `kov version` (and `kov --version`): the tool's version and the driver's,
// as the driver itself reports it once loaded.
#include <cstdio>
#include <string>

#include "tools/kov_command_line.h"
#include "tools/kov_commands.h"
#include "tools/kov_machine.h"
#include "tools/kov_options.h"

#ifndef KOV_TOOL_VERSION
#define KOV_TOOL_VERSION "unknown"
#endif

const char kVersionUsage[] =
    "usage: kov version\n"
    "\n"
    "Shows the version of kov and of the snapshot driver it runs (asked of the\n"
    "driver itself, with its build number).\n";

int cmd_version(int argc, char **argv) {
  command_line cl("kov version");
  if (!cl.parse(argc, argv)) {
    fputs(kVersionUsage, stdout);
    return 0;
  }
  machine m;
  version_info v = kov_agent_version(m.agent());
  printf("kov %s\n", KOV_TOOL_VERSION);
  printf("driver %llu.%llu.%llu build %llu\n", v.major, v.minor, v.maint, v.build);
  return 0;
}
