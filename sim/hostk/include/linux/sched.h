/*
 * Gives driver code a task record, the current task and the sleep and wake calls, forwarded to
 * hostk functions. A sleeper sets its state first and then schedules; the two inline helpers do
 * both in one call. Sources that define HOSTK_IMPL don't get the short macro names.
 */
#ifndef _HOSTK_LINUX_SCHED_H
#define _HOSTK_LINUX_SCHED_H
#include "../linux/types.h"
#include "../linux/jiffies.h"
#include "../linux/wait.h"
#define TASK_COMM_LEN 16
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
struct task_struct {
  int pid;
  char comm[TASK_COMM_LEN];
  volatile long state;
  void *hostk_private;
};
HOSTK_BEGIN_DECLS
struct task_struct *hostk_current(void);
void hostk_set_current_state(long state);
void hostk_schedule(void);
long hostk_schedule_timeout(long timeout);
int hostk_wake_up_process(struct task_struct *t);
int hostk_signal_pending(struct task_struct *t);
void hostk_yield(void);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define current (hostk_current())
#define set_current_state(s) hostk_set_current_state(s)
#define __set_current_state(s) hostk_set_current_state(s)
#define schedule() hostk_schedule()
#define schedule_timeout(t) hostk_schedule_timeout(t)
#define wake_up_process(t) hostk_wake_up_process(t)
#define signal_pending(t) hostk_signal_pending(t)
#define yield() hostk_yield()
#define cond_resched() ((void)0)
#endif
static inline long schedule_timeout_interruptible(long t) {
  /* Set before the sleep, because the timeout argument alone doesn't say whether a signal may end
     it. */
  hostk_set_current_state(TASK_INTERRUPTIBLE);
  return hostk_schedule_timeout(t);
}
static inline long schedule_timeout_uninterruptible(long t) {
  hostk_set_current_state(TASK_UNINTERRUPTIBLE);
  return hostk_schedule_timeout(t);
}
#endif
