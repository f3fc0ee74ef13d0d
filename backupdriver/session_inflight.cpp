// Reference counting of in-flight chunk records. Every lookup, insertion and
// count change runs under the session's if_lock, so the zero test of the last
// put and the unlink happen together: a record whose last reference has gone
// can no longer be found by get_and_inc_if.
#include "backupdriver/cow.h"
#include "backupdriver/session.h"

struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk) {
  struct if_chunk *ic;
  unsigned long flags;

  spin_lock_irqsave(&cs->if_lock, flags);
  ic = get_if_chunk(&cs->if_table, chunk);
  if (ic) atomic_inc(&ic->count);
  spin_unlock_irqrestore(&cs->if_lock, flags);
  return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;

  spin_lock_irqsave(&cs->if_lock, flags);
  atomic_inc(&ic->count);
  add_if_chunk(&cs->if_table, ic);
  spin_unlock_irqrestore(&cs->if_lock, flags);
}

void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;
  int last;

  spin_lock_irqsave(&cs->if_lock, flags);
  last = atomic_dec_and_test(&ic->count);
  if (last && !ic->anon) list_del_init(&ic->list);
  spin_unlock_irqrestore(&cs->if_lock, flags);
  if (last) free_if_chunk(ic);
}
