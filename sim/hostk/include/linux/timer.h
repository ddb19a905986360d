#ifndef _HOSTK_LINUX_TIMER_H
#define _HOSTK_LINUX_TIMER_H
#include "../linux/types.h"
#include "../linux/jiffies.h"
/* Timers run in softirq context (atomic): on the board's timer thread, or in
 * the caller of hostk::advance() when a test owns the clock. */
struct timer_list {
  unsigned long expires;
  void (*function)(unsigned long);
  unsigned long data;
  int hostk_pending;
};
#define TIMER_INITIALIZER(fn, exp, d) {(exp), (fn), (d), 0}
#define DEFINE_TIMER(name, fn, exp, d) struct timer_list name = TIMER_INITIALIZER(fn, exp, d)
HOSTK_BEGIN_DECLS
void hostk_init_timer(struct timer_list *t);
void hostk_add_timer(struct timer_list *t);
int hostk_mod_timer(struct timer_list *t, unsigned long expires);
int hostk_del_timer(struct timer_list *t);
int hostk_del_timer_sync(struct timer_list *t);
HOSTK_END_DECLS
#define init_timer(t) hostk_init_timer(t)
#define setup_timer(t, fn, d) do { hostk_init_timer(t); (t)->function = (fn); (t)->data = (d); } while (0)
#define add_timer(t) hostk_add_timer(t)
#define mod_timer(t, e) hostk_mod_timer(t, e)
#define del_timer(t) hostk_del_timer(t)
#define del_timer_sync(t) hostk_del_timer_sync(t)
#define timer_pending(t) ((t)->hostk_pending != 0)
#endif
