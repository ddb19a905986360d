/*
 * Starts and stops kernel threads. Creation alone does not wake the thread; kthread_run also does
 * that, unless creation gave an error pointer, which it returns as is. The thread function should
 * poll kthread_should_stop, since kthread_stop returns that function's result.
 */
#ifndef _HOSTK_LINUX_KTHREAD_H
#define _HOSTK_LINUX_KTHREAD_H
#include "../linux/err.h"
#include "../linux/sched.h"
HOSTK_BEGIN_DECLS
struct task_struct *hostk_kthread_create(int (*fn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
int hostk_kthread_should_stop(void);
int hostk_kthread_stop(struct task_struct *t);
HOSTK_END_DECLS
#define kthread_create hostk_kthread_create
#define kthread_should_stop() hostk_kthread_should_stop()
#define kthread_stop(t) hostk_kthread_stop(t)
#define kthread_run(fn, data, namefmt, ...) ({ \
  struct task_struct *__k = hostk_kthread_create(fn, data, namefmt, ##__VA_ARGS__); \
  if (!IS_ERR(__k)) hostk_wake_up_process(__k); \
  __k; })
#endif
