/*
 * Maps the kernel's mutex calls onto hostk functions so that driver source can use the usual
 * names; mutex_is_locked is the exception, as it reads the flag in the structure directly.
 */
#ifndef _HOSTK_LINUX_MUTEX_H
#define _HOSTK_LINUX_MUTEX_H
#include "../linux/types.h"
struct mutex {
  volatile int locked;
  volatile unsigned long owner;
};
/* The name is unused; two zeros mean unlocked, which is what mutex_is_locked tests for. */
#define __MUTEX_INITIALIZER(name) {0, 0}
#define DEFINE_MUTEX(name) struct mutex name = {0, 0}
HOSTK_BEGIN_DECLS
void hostk_mutex_init(struct mutex *m);
void hostk_mutex_lock(struct mutex *m);
int hostk_mutex_lock_interruptible(struct mutex *m);
int hostk_mutex_trylock(struct mutex *m);
void hostk_mutex_unlock(struct mutex *m);
HOSTK_END_DECLS
#define mutex_init(m) hostk_mutex_init(m)
#define mutex_lock(m) hostk_mutex_lock(m)
#define mutex_lock_interruptible(m) hostk_mutex_lock_interruptible(m)
#define mutex_trylock(m) hostk_mutex_trylock(m)
#define mutex_unlock(m) hostk_mutex_unlock(m)
#define mutex_is_locked(m) ((m)->locked != 0)
#define mutex_destroy(m) ((void)(m))
#endif
