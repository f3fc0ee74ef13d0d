// Modules: a loadable unit with an init and an exit function and a reference
// count. Objects owned by a module (file and block-device operations) take a
// reference while they are open, and the host refuses to remove a module
// while references are held.
//
// A module's source uses module_init/module_exit/MODULE_* as in the kernel;
// the build defines KBUILD_MODNAME. The host user side loads and removes
// modules by name (u_insmod, u_rmmod in host/user.h).
#pragma once

#include "host/atomic.h"

struct module {
  const char *name;
  int (*init)(void);
  void (*exit)(void);
  const char *version;
  const char *description;
  const char *license;
  atomic_t refcnt;
  int state;  // MODULE_STATE_*
  struct module *next_registered;
};

#define MODULE_STATE_UNLOADED 0
#define MODULE_STATE_LIVE 1
#define MODULE_STATE_COMING 2
#define MODULE_STATE_GOING 3

// Registers a module's descriptor with the host (done by module_init).
int host_register_module(struct module *mod);

bool try_module_get(struct module *mod);
void module_put(struct module *mod);
int module_refcount(struct module *mod);

#ifdef KBUILD_MODNAME
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define module_init(fn)                                                           \
  struct module __this_module = {KBUILD_MODNAME, nullptr, nullptr, nullptr, nullptr, nullptr, \
                                 ATOMIC_INIT(0), MODULE_STATE_UNLOADED, nullptr};  \
  static const int __host_module_init_reg = (__this_module.init = (fn), host_register_module(&__this_module))
#define module_exit(fn) static const int __host_module_exit_reg = (__this_module.exit = (fn), 0)
#define MODULE_VERSION(v) static const int __host_module_version = (__this_module.version = (v), 0)
#define MODULE_DESCRIPTION(d) static const int __host_module_description = (__this_module.description = (d), 0)
#define MODULE_LICENSE(l) static const int __host_module_license = (__this_module.license = (l), 0)
#else
#define THIS_MODULE ((struct module *)nullptr)
#endif
