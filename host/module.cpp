// Modules: registration, loading and removal by name, and references.
//
// A module may be removed only while no reference is held. try_module_get
// counts first and then checks that the module is live; removal marks the
// module going first and then checks the count. With both steps sequentially
// consistent, either the getter sees the module going (and backs out) or the
// removal sees the reference (and is refused).
#include "host/module.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "host/debug.h"
#include "host/user.h"

static std::mutex module_list_lock;  // guards the registration chain
static struct module *module_list;   // chained through next_registered
static std::mutex module_load_lock;  // serialises insmod and rmmod

static int mod_state(struct module *m) { return __atomic_load_n(&m->state, __ATOMIC_SEQ_CST); }
static void set_mod_state(struct module *m, int s) { __atomic_store_n(&m->state, s, __ATOMIC_SEQ_CST); }

int host_register_module(struct module *mod) {
  std::lock_guard<std::mutex> g(module_list_lock);
  mod->next_registered = module_list;
  module_list = mod;
  return 0;
}

static struct module *find_module(const char *name) {
  std::lock_guard<std::mutex> g(module_list_lock);
  for (struct module *m = module_list; m; m = m->next_registered)
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

bool try_module_get(struct module *mod) {
  if (!mod) return true;
  atomic_inc(&mod->refcnt);
  int s = mod_state(mod);
  if (s == MODULE_STATE_LIVE || s == MODULE_STATE_COMING) return true;
  atomic_dec(&mod->refcnt);
  return false;
}

void module_put(struct module *mod) {
  if (!mod) return;
  if (atomic_dec_return(&mod->refcnt) < 0) host_bug("module_put of %s without a reference", mod->name);
}

int module_refcount(struct module *mod) { return mod ? atomic_read(&mod->refcnt) : 0; }

int u_insmod(const char *name) {
  struct module *m = find_module(name);
  if (!m) return -ENOENT;
  std::lock_guard<std::mutex> g(module_load_lock);
  if (mod_state(m) == MODULE_STATE_LIVE) return -EEXIST;
  set_mod_state(m, MODULE_STATE_COMING);
  int ret = m->init ? m->init() : 0;
  set_mod_state(m, ret == 0 ? MODULE_STATE_LIVE : MODULE_STATE_UNLOADED);
  return ret;
}

int u_rmmod(const char *name) {
  struct module *m = find_module(name);
  if (!m) return -ENOENT;
  std::lock_guard<std::mutex> g(module_load_lock);
  if (mod_state(m) != MODULE_STATE_LIVE) return -ENOENT;
  set_mod_state(m, MODULE_STATE_GOING);
  if (atomic_read(&m->refcnt) > 0) {
    set_mod_state(m, MODULE_STATE_LIVE);
    return -EBUSY;
  }
  if (m->exit) m->exit();
  set_mod_state(m, MODULE_STATE_UNLOADED);
  return 0;
}

bool u_module_loaded(const char *name) {
  struct module *m = find_module(name);
  return m && mod_state(m) == MODULE_STATE_LIVE;
}
