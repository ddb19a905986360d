/*
 * Maps the kernel's counting semaphore calls onto hostk functions, with the count as the only
 * state in the structure.
 */
#ifndef _HOSTK_LINUX_SEMAPHORE_H
#define _HOSTK_LINUX_SEMAPHORE_H
#include "../linux/types.h"
struct semaphore {
  volatile int count;
};
#define __SEMAPHORE_INITIALIZER(name, n) {n}
/* Starts at one, so it admits a single holder; other starting counts go through sema_init or
   __SEMAPHORE_INITIALIZER. */
#define DEFINE_SEMAPHORE(name) struct semaphore name = {1}
HOSTK_BEGIN_DECLS
void hostk_sema_init(struct semaphore *s, int count);
void hostk_down(struct semaphore *s);
int hostk_down_interruptible(struct semaphore *s);
int hostk_down_trylock(struct semaphore *s);
int hostk_down_timeout(struct semaphore *s, long jiffies);
void hostk_up(struct semaphore *s);
HOSTK_END_DECLS
#define sema_init(s, n) hostk_sema_init(s, n)
#define down(s) hostk_down(s)
#define down_interruptible(s) hostk_down_interruptible(s)
#define down_trylock(s) hostk_down_trylock(s)
#define down_timeout(s, j) hostk_down_timeout(s, j)
#define up(s) hostk_up(s)
#endif
