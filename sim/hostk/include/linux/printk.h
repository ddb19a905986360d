/*
 * Sends the kernel's logging macros to one printf-style function, with the level carried as text
 * at the front of the format. The prefix is joined by literal concatenation, so the pr_ macros
 * need a string literal as their format. Without DEBUG, pr_debug keeps its call under if (0): the
 * arguments are still type-checked but not evaluated.
 */
#ifndef _HOSTK_LINUX_PRINTK_H
#define _HOSTK_LINUX_PRINTK_H
#include "../linux/types.h"

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
/* With the default pr_fmt, pr_err("x") passes "<3>x". */
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
/* Empty, so continued text gets no level; pr_cont skips pr_fmt as well. */
#define KERN_CONT ""

HOSTK_BEGIN_DECLS
int hostk_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int hostk_vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
void hostk_dump_stack(void);
HOSTK_END_DECLS

#ifndef HOSTK_IMPL
#define printk hostk_printk
#define vprintk hostk_vprintk
#define dump_stack hostk_dump_stack
#endif

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_emerg(fmt, ...) hostk_printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) hostk_printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) hostk_printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) hostk_printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning(fmt, ...) hostk_printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) hostk_printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) hostk_printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) hostk_printk(KERN_CONT fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define pr_debug(fmt, ...) hostk_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) \
  ({ if (0) hostk_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__); 0; })
#endif
#endif
