// 32-bit and 64-bit atomic integers with the kernel's names. Every operation
// is sequentially consistent, which is at least as strong as the kernel's
// guarantees for the value-returning operations.
#pragma once

#include "host/types.h"

// Wraps an int or a long in a one-member struct and works on it through the compiler's atomic
// builtins, so that threads can share a counter without a lock. The arithmetic helpers that return
// a value give the updated one, while exchange, compare-exchange and test_and_set_bit give what
// was there before. Each call is indivisible on its own, but a read followed by a set is two steps
// and can lose another thread's update in between.
typedef struct {
  int counter;
} atomic_t;

typedef struct {
  long counter;
} atomic64_t;
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) {(i)}

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
// True just for the call that brings the counter to zero: from 2, the first caller gets false and
// the second true, so one thread alone sees the last drop.
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
// Returns the old value; the store happens only when it equalled `old`.
static inline int atomic_cmpxchg(atomic_t *v, int old, int n) {
  // On a mismatch the builtin stores the current value into the local `old`; on success `old`
  // already equals it. With counter 5, old 3 and n 9, this returns 5 and leaves 5; with old 5 it
  // returns 5 and stores 9. Callers detect success by comparing the result with the value they
  // passed.
  __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

static inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_add(long i, atomic64_t *v) { __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_sub(long i, atomic64_t *v) { __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline long atomic64_inc_return(atomic64_t *v) { return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
static inline long atomic64_dec_return(atomic64_t *v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); }
#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_inc_return atomic64_inc_return
#define atomic_long_dec_return atomic64_dec_return

// Bit operations on an unsigned long word, atomic.
static inline void set_bit(int nr, volatile unsigned long *addr) {
  __atomic_or_fetch(addr, 1UL << nr, __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr) {
  __atomic_and_fetch(addr, ~(1UL << nr), __ATOMIC_SEQ_CST);
}
static inline int test_bit(int nr, const volatile unsigned long *addr) {
  return (__atomic_load_n(addr, __ATOMIC_SEQ_CST) >> nr) & 1UL;
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr) {
  return (__atomic_fetch_or(addr, 1UL << nr, __ATOMIC_SEQ_CST) >> nr) & 1UL;
}

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// The kernel's barrier after an atomic decrement that returns nothing. Every
// atomic here is sequentially consistent, so the decrement already orders
// the accesses after it.
#define smp_mb__after_atomic_dec() barrier()
#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
