/*
 * Atomic operations on numbered bits in an array of longs. The number picks the word by division
 * and the bit by remainder: with 64-bit longs, bit 70 is bit 6 of word 1.
 */
#ifndef _HOSTK_LINUX_BITOPS_H
#define _HOSTK_LINUX_BITOPS_H
#include "../linux/types.h"
#define BIT(n) (1UL << (n))
#define BITS_PER_LONG (8 * (int)sizeof(long))
static inline void set_bit(int nr, volatile unsigned long *addr) {
  __atomic_or_fetch((unsigned long *)addr + nr / BITS_PER_LONG, 1UL << (nr % BITS_PER_LONG), __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr) {
  __atomic_and_fetch((unsigned long *)addr + nr / BITS_PER_LONG, ~(1UL << (nr % BITS_PER_LONG)), __ATOMIC_SEQ_CST);
}
/* A plain volatile read, without the ordering that the set and clear calls give. */
static inline int test_bit(int nr, const volatile unsigned long *addr) {
  return (int)((addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL);
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  /* The builtin returns the old word, so of two threads setting a clear bit only one gets 0. */
  return (__atomic_fetch_or((unsigned long *)addr + nr / BITS_PER_LONG, m, __ATOMIC_SEQ_CST) & m) != 0;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr) {
  unsigned long m = 1UL << (nr % BITS_PER_LONG);
  return (__atomic_fetch_and((unsigned long *)addr + nr / BITS_PER_LONG, ~m, __ATOMIC_SEQ_CST) & m) != 0;
}
#endif
