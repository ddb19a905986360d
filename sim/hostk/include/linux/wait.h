#ifndef _HOSTK_LINUX_WAIT_H
#define _HOSTK_LINUX_WAIT_H
#include "../linux/types.h"
/* A wait queue is a wake-up counter; a waiter sleeps until the counter moves
 * (or its task is woken, or the time runs out) and then checks its
 * condition again, as the kernel's wait_event loop does. */
typedef struct __wait_queue_head {
  volatile unsigned long seq;
} wait_queue_head_t;
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {0}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {0}
HOSTK_BEGIN_DECLS
void hostk_init_waitqueue_head(wait_queue_head_t *q);
unsigned long hostk_wait_prepare(wait_queue_head_t *q, const char *what);
/* Sleeps until q moves past seq, the task is woken or timeout (jiffies,
 * MAX_SCHEDULE_TIMEOUT for none) runs out; returns the time left (0 when it
 * ran out, at least 1 otherwise). */
long hostk_wait_sleep(wait_queue_head_t *q, unsigned long seq, long timeout, int interruptible);
void hostk_wake_up(wait_queue_head_t *q);
HOSTK_END_DECLS
#define init_waitqueue_head(q) hostk_init_waitqueue_head(q)
#define wake_up(q) hostk_wake_up(q)
#define wake_up_all(q) hostk_wake_up(q)
#define wake_up_interruptible(q) hostk_wake_up(q)
#define wake_up_interruptible_all(q) hostk_wake_up(q)

#define __hostk_wait_event(wq, condition, timeout, intr, what) ({ \
  long __left = (timeout); \
  unsigned long __seq = hostk_wait_prepare(&(wq), what); \
  if (!(condition)) { \
    for (;;) { \
      __left = hostk_wait_sleep(&(wq), __seq, __left, intr); \
      __seq = hostk_wait_prepare(&(wq), what); \
      if (condition) { if (__left == 0) __left = 1; break; } \
      if (__left == 0) break; \
    } \
  } else if (__left == 0) { __left = 1; } \
  __left; })
#define wait_event(wq, condition) \
  ((void)__hostk_wait_event(wq, condition, (long)(~0UL >> 1), 0, "wait_event"))
#define wait_event_interruptible(wq, condition) \
  ((void)__hostk_wait_event(wq, condition, (long)(~0UL >> 1), 1, "wait_event_interruptible"), 0)
#define wait_event_timeout(wq, condition, timeout) \
  __hostk_wait_event(wq, condition, (long)(timeout), 0, "wait_event_timeout")
#define wait_event_interruptible_timeout(wq, condition, timeout) \
  __hostk_wait_event(wq, condition, (long)(timeout), 1, "wait_event_interruptible_timeout")
#endif
