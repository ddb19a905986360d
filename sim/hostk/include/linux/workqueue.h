/*
 * Maps the kernel's workqueue calls onto hostk functions. A work item holds its handler, a pending
 * flag and an untyped queue pointer, and has to be set up by DECLARE_WORK or INIT_WORK before it
 * is queued. schedule_work and flush_scheduled_work name no queue, unlike queue_work and
 * flush_workqueue.
 */
#ifndef _HOSTK_LINUX_WORKQUEUE_H
#define _HOSTK_LINUX_WORKQUEUE_H
#include "../linux/types.h"
#include "../linux/timer.h"
struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);
struct work_struct {
  work_func_t func;
  volatile int hostk_pending;
  void *hostk_wq;
};
struct workqueue_struct;
#define __WORK_INITIALIZER(n, f) {(f), 0, 0}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
/* Clears the pending flag and queue pointer, so using it on an item that is still queued would
   lose that state. */
#define INIT_WORK(w, f) do { (w)->func = (f); (w)->hostk_pending = 0; (w)->hostk_wq = 0; } while (0)
/* Swaps only the handler and leaves the pending state alone, unlike INIT_WORK. */
#define PREPARE_WORK(w, f) ((w)->func = (f))
#define work_pending(w) ((w)->hostk_pending != 0)
HOSTK_BEGIN_DECLS
struct workqueue_struct *hostk_create_workqueue(const char *name, int single);
void hostk_destroy_workqueue(struct workqueue_struct *wq);
int hostk_queue_work(struct workqueue_struct *wq, struct work_struct *w);
void hostk_flush_workqueue(struct workqueue_struct *wq);
int hostk_cancel_work_sync(struct work_struct *w);
int hostk_flush_work(struct work_struct *w);
int hostk_schedule_work(struct work_struct *w);
void hostk_flush_scheduled_work(void);
HOSTK_END_DECLS
#define create_workqueue(name) hostk_create_workqueue(name, 0)
#define create_singlethread_workqueue(name) hostk_create_workqueue(name, 1)
#define destroy_workqueue(wq) hostk_destroy_workqueue(wq)
#define queue_work(wq, w) hostk_queue_work(wq, w)
#define flush_workqueue(wq) hostk_flush_workqueue(wq)
#define cancel_work_sync(w) hostk_cancel_work_sync(w)
#define flush_work(w) hostk_flush_work(w)
#define schedule_work(w) hostk_schedule_work(w)
#define flush_scheduled_work() hostk_flush_scheduled_work()
#endif
