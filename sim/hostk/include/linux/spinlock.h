/*
 * Maps the kernel's spinlock, rwlock and local interrupt calls onto a few hostk functions that
 * share one lock type. Read and write locks both take the plain exclusive lock, so two readers
 * shut each other out and a nested read_lock on the same lock is a second acquisition. The _bh
 * forms equal the plain ones. The irqsave forms return the old interrupt state, which the macros
 * store in the caller's flags for the matching restore.
 */
#ifndef _HOSTK_LINUX_SPINLOCK_H
#define _HOSTK_LINUX_SPINLOCK_H
#include "../linux/types.h"
/* Holding a spinlock (or having interrupts off) is atomic context: code
 * that may sleep there aborts the test. */
typedef struct {
  volatile int locked;
  volatile unsigned long owner;
} spinlock_t;
#define __SPIN_LOCK_UNLOCKED(name) {0, 0}
#define SPIN_LOCK_UNLOCKED {0, 0}
#define DEFINE_SPINLOCK(name) spinlock_t name = {0, 0}
/* The same type as spinlock_t, which lets the rwlock macros hand their lock straight to the
   spinlock functions. */
typedef spinlock_t rwlock_t;
#define DEFINE_RWLOCK(name) rwlock_t name = {0, 0}

HOSTK_BEGIN_DECLS
void hostk_spin_lock_init(spinlock_t *lock);
void hostk_spin_lock(spinlock_t *lock);
int hostk_spin_trylock(spinlock_t *lock);
void hostk_spin_unlock(spinlock_t *lock);
unsigned long hostk_spin_lock_irqsave(spinlock_t *lock);
/* spin_unlock_irq passes a constant 0 as flags, since spin_lock_irq throws the saved state away. */
void hostk_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
unsigned long hostk_local_irq_save(void);
void hostk_local_irq_restore(unsigned long flags);
HOSTK_END_DECLS

#define spin_lock_init(l) hostk_spin_lock_init(l)
#define spin_lock(l) hostk_spin_lock(l)
#define spin_trylock(l) hostk_spin_trylock(l)
#define spin_unlock(l) hostk_spin_unlock(l)
#define spin_lock_bh(l) hostk_spin_lock(l)
#define spin_unlock_bh(l) hostk_spin_unlock(l)
#define spin_lock_irq(l) ((void)hostk_spin_lock_irqsave(l))
#define spin_unlock_irq(l) hostk_spin_unlock_irqrestore(l, 0)
#define spin_lock_irqsave(l, flags) do { (flags) = hostk_spin_lock_irqsave(l); } while (0)
#define spin_unlock_irqrestore(l, flags) hostk_spin_unlock_irqrestore(l, flags)
#define spin_is_locked(l) ((l)->locked != 0)
#define rwlock_init(l) hostk_spin_lock_init(l)
#define read_lock(l) hostk_spin_lock(l)
#define read_unlock(l) hostk_spin_unlock(l)
#define write_lock(l) hostk_spin_lock(l)
#define write_unlock(l) hostk_spin_unlock(l)
#define write_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define write_unlock_irqrestore(l, flags) spin_unlock_irqrestore(l, flags)
#define read_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define read_unlock_irqrestore(l, flags) spin_unlock_irqrestore(l, flags)
#define local_irq_save(flags) do { (flags) = hostk_local_irq_save(); } while (0)
#define local_irq_restore(flags) hostk_local_irq_restore(flags)
#define local_irq_disable() ((void)hostk_local_irq_save())
#define local_irq_enable() hostk_local_irq_restore(0)
#endif
