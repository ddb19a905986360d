/*
 * Supplies the general helpers that kernel code expects: limits, rounding, min and max,
 * container_of, the context checks and the BUG and WARN macros. The checks pass the place of the
 * call on to hostk.
 */
#ifndef _HOSTK_LINUX_KERNEL_H
#define _HOSTK_LINUX_KERNEL_H
#include "../linux/types.h"
#include "../linux/errno.h"
#include "../linux/printk.h"
#include "../linux/string.h"

#ifndef __cplusplus
/* For C only, as C++ takes the limits from limits.h and macros named min and max would break its
   standard headers. */
#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Works only for a power of two: ALIGN(5, 4) is 8, and 8 stays 8. */
#define ALIGN(x, a) (((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* The temporaries evaluate each argument once, and comparing their addresses makes the compiler
   warn when the two types differ. The _t forms convert both to the named type instead. */
#define min(x, y) ({ __typeof__(x) _x = (x); __typeof__(y) _y = (y); (void)(&_x == &_y); _x < _y ? _x : _y; })
#define max(x, y) ({ __typeof__(x) _x = (x); __typeof__(y) _y = (y); (void)(&_x == &_y); _x > _y ? _x : _y; })
#define min_t(t, x, y) ({ t _x = (x); t _y = (y); _x < _y ? _x : _y; })
#define max_t(t, x, y) ({ t _x = (x); t _y = (y); _x > _y ? _x : _y; })
#define clamp(v, lo, hi) min(max(v, lo), hi)
#else
#include <limits.h>
#endif
/* Steps back from a member's address to the structure around it. The typed __mptr makes the
   compiler check that ptr really points to such a member. */
#define container_of(ptr, type, member) \
  ({ const __typeof__(((type *)0)->member) *__mptr = (ptr); (type *)((char *)__mptr - offsetof(type, member)); })

HOSTK_BEGIN_DECLS
void hostk_bug(const char *file, int line) __attribute__((noreturn));
void hostk_warn(const char *file, int line);
void hostk_might_sleep(const char *what);
int hostk_in_interrupt(void);
int hostk_in_atomic(void);
unsigned long hostk_simple_strtoul(const char *cp, char **endp, unsigned int base);
long hostk_simple_strtol(const char *cp, char **endp, unsigned int base);
HOSTK_END_DECLS

#ifndef __cplusplus
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __attribute__((format(printf, 3, 0)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
#endif

#define BUG() hostk_bug(__FILE__, __LINE__)
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)
/* Yields the condition as its value, so it can stand inside an if; unlike BUG_ON, execution goes
   on afterwards. */
#define WARN_ON(c) ({ int __w = !!(c); if (unlikely(__w)) hostk_warn(__FILE__, __LINE__); unlikely(__w); })
#define might_sleep() hostk_might_sleep(__func__)

#ifndef HOSTK_IMPL
#define simple_strtoul hostk_simple_strtoul
#define simple_strtol hostk_simple_strtol
#endif
#endif
