// Read gates: a replica read of an untouched chunk is served by the origin,
// so no origin write may overwrite the chunk until that read has completed.
// A gate counts those reads; writers of the chunk attach to it while it is
// shut and wait until it opens.
//
// A gate lives in write_locks while reads are registered, moves to
// write_locked when the last read completes while writers are attached, and
// is freed once neither reads nor writers are left. Both trees and every
// gate's reads and writes are under the session's write_list_lock, taken with
// interrupts saved: reads complete in completion context.
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

struct rb_wl *rb_serach_wl(struct rb_root *root, u64 value) {
  struct rb_node *node = root->rb_node;
  while (node) {
    struct rb_wl *wl = rb_entry(node, struct rb_wl, node);
    if (wl->n > value)
      node = node->rb_left;
    else if (wl->n < value)
      node = node->rb_right;
    else
      return wl;
  }
  return nullptr;
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *n) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    if (n->n < rb_entry(parent, struct rb_wl, node)->n)
      link = &parent->rb_left;
    else
      link = &parent->rb_right;
  }
  rb_link_node(&n->node, parent, link);
  rb_insert_color(&n->node, root);
}

void wait_for_read(struct rb_wl *rbwl) { wait_event(rbwl->wait, atomic_read(&rbwl->done) != 0); }

void finish_read(struct rb_wl *rbwl) {
  atomic_inc(&rbwl->done);
  wake_up_all(&rbwl->wait);
}

// The gate is allocated outside the lock (the allocation may sleep). The
// caller holds session_work_lock, so no other registration or attachment
// runs meanwhile; the second look only guards against a change of mind in
// that rule.
struct rb_wl *register_read_gate(struct cow_session *cs, u64 chunk) {
  struct rb_wl *rbwl, *fresh;
  unsigned long flags;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  rbwl = rb_serach_wl(&cs->write_locks, chunk);
  if (rbwl) rbwl->reads++;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (rbwl) return rbwl;

  fresh = alloc_rb_wl();
  if (!fresh) {
    printk(KERN_ERR "%s: ERROR: could not allocate new rbl for chunk: %llu.\n", KOV_NAME,
           (unsigned long long)chunk);
    return nullptr;
  }
  memset(fresh, 0, sizeof(*fresh));
  fresh->n = chunk;
  fresh->reads = 1;
  fresh->writes = 0;
  atomic_set(&fresh->done, 0);
  init_waitqueue_head(&fresh->wait);

  spin_lock_irqsave(&cs->write_list_lock, flags);
  rbwl = rb_serach_wl(&cs->write_locks, chunk);
  if (rbwl) {
    rbwl->reads++;
  } else {
    rb_instert_wl(&cs->write_locks, fresh);
    rbwl = fresh;
    fresh = nullptr;
  }
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (fresh) put_rbwl(fresh);
  return rbwl;
}

struct rb_wl *attach_read_gate(struct cow_session *cs, u64 chunk) {
  struct rb_wl *rbwl;
  unsigned long flags;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  rbwl = rb_serach_wl(&cs->write_locks, chunk);
  if (rbwl) rbwl->writes++;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  return rbwl;
}

// Opening happens under the lock, so a writer that sees the gate open cannot
// free it before the wake-up here is over.
void complete_read_gate(struct cow_session *cs, struct rb_wl *rbwl) {
  unsigned long flags;
  int free_it = 0;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  if (--rbwl->reads == 0) {
    finish_read(rbwl);
    rb_erase(&rbwl->node, &cs->write_locks);
    if (rbwl->writes > 0)
      rb_instert_wl(&cs->write_locked, rbwl);
    else
      free_it = 1;
  }
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (free_it) put_rbwl(rbwl);
}

void pass_read_gate(struct cow_session *cs, struct rb_wl *rbwl) {
  unsigned long flags;
  int free_it = 0;

  wait_for_read(rbwl);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  rbwl->writes--;
  if (rbwl->reads == 0 && rbwl->writes == 0) {
    rb_erase(&rbwl->node, &cs->write_locked);
    free_it = 1;
  }
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (free_it) put_rbwl(rbwl);
}
