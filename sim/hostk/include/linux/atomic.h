/*
 * Builds the kernel's atomic counters and memory barriers on the compiler's __atomic builtins. The
 * add and subtract forms that return the new value do the work, and the inc, dec and test forms
 * wrap them. The operations are all sequentially consistent.
 */
#ifndef _HOSTK_LINUX_ATOMIC_H
#define _HOSTK_LINUX_ATOMIC_H
#include "../linux/types.h"
typedef struct {
  volatile int counter;
} atomic_t;
#define ATOMIC_INIT(i) {(i)}
/* Strips volatile for the builtins; atomic_read has a cast of its own because its counter is
   const. */
#define HOSTK_A(v) ((int *)&(v)->counter)
static inline int atomic_read(const atomic_t *v) { return __atomic_load_n((const int *)&v->counter, __ATOMIC_SEQ_CST); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(HOSTK_A(v), i, __ATOMIC_SEQ_CST); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(HOSTK_A(v), i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(HOSTK_A(v), i, __ATOMIC_SEQ_CST); }
static inline void atomic_add(int i, atomic_t *v) { (void)atomic_add_return(i, v); }
static inline void atomic_sub(int i, atomic_t *v) { (void)atomic_sub_return(i, v); }
static inline void atomic_inc(atomic_t *v) { (void)atomic_add_return(1, v); }
static inline void atomic_dec(atomic_t *v) { (void)atomic_sub_return(1, v); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
/* Tests the value after the subtraction, so of several threads dropping a count only the one that
   takes it from 1 to 0 gets true. */
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline int atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(HOSTK_A(v), n, __ATOMIC_SEQ_CST); }
/* On a mismatch the builtin writes the value it found into old, and on a match old already equals
   it. The return is thus the value before the call, and the swap took place if that equals the
   expected one. */
static inline int atomic_cmpxchg(atomic_t *v, int old, int n) {
  __atomic_compare_exchange_n(HOSTK_A(v), &old, n, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() smp_mb()
#define smp_wmb() smp_mb()
#define mb() smp_mb()
#define rmb() smp_mb()
#define wmb() smp_mb()
#endif
