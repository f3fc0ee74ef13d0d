// Intrusive doubly linked lists with the kernel's names and semantics.
#pragma once

#include "host/types.h"

// Circular doubly linked lists whose links are embedded in the caller's own structures, so no
// operation allocates or frees memory. A list is a bare head node linked into the same ring as its
// entries, and an empty list is a head pointing at itself, which spares insertion and removal any
// null or end checks. Heads must therefore be initialised before use. The walking macros go round
// the ring until they are back at the head, using container_of to get from links to the enclosing
// structure. Apart from the rcu variants, nothing here synchronises, so callers provide the
// locking.
struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

// `prev` and `next` must be neighbours. On an empty list both are the head, and the same four
// stores still close the ring.
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}

// Inserting A then B here gives B, A (a stack); with list_add_tail it gives A, B (a queue).
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  prev->next = next;
}

// Unlinks the entry; its links are left pointing nowhere useful (as the
// kernel poisons them) so a second list_del is caught by the sanitizers.
static inline void list_del(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  entry->next = nullptr;
  entry->prev = nullptr;
}

// Leaves the entry self-linked, so list_empty on it is true and deleting it again is harmless,
// unlike after list_del.
static inline void list_del_init(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  INIT_LIST_HEAD(entry);
}

static inline void list_move(struct list_head *list, struct list_head *head) {
  __list_del(list->prev, list->next);
  list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head) {
  __list_del(list->prev, list->next);
  list_add_tail(list, head);
}

static inline int list_empty(const struct list_head *head) { return head->next == head; }

// `list` must not be empty, or its own head would be linked into the target. Its head keeps stale
// links, which the callers reset.
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next) {
  struct list_head *first = list->next;
  struct list_head *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// `n` is read before the body runs, so the body may unlink `pos`, but not `n`.
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// After a full walk `pos` is computed from the head itself and is not a real entry.
#define list_for_each_entry(pos, head, member)                        \
  for (pos = list_entry((head)->next, __typeof__(*pos), member);      \
       &pos->member != (head);                                        \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_safe(pos, n, head, member)                \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),      \
      n = list_entry(pos->member.next, __typeof__(*pos), member);     \
       &pos->member != (head);                                        \
       pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// Lists that grow while readers walk them without a lock: the writer (who
// serialises with other writers itself) publishes a fully built entry with
// one release store; readers follow the links with acquire loads.
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head) {
  struct list_head *prev = head->prev;
  n->next = head;
  n->prev = prev;
  // Both links of `n` are set before this store makes it reachable, so a reader never follows an
  // unset `next`.
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
  head->prev = n;
}

#define list_next_rcu(p) __atomic_load_n(&(p)->next, __ATOMIC_ACQUIRE)
// Follows only `next`, since `prev` is written without ordering.
#define list_for_each_entry_rcu(pos, head, member)                          \
  for (pos = list_entry(list_next_rcu(head), __typeof__(*pos), member);      \
       &pos->member != (head);                                               \
       pos = list_entry(list_next_rcu(&pos->member), __typeof__(*pos), member))
