#ifndef _HOSTK_LINUX_JIFFIES_H
#define _HOSTK_LINUX_JIFFIES_H
#include "../linux/types.h"
/* The board's tick. Jiffies follow the host's monotonic clock, or only the
 * test's hostk::advance() when a test has taken the clock over. */
#define HZ 100
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
HOSTK_BEGIN_DECLS
unsigned long hostk_jiffies(void);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define jiffies (hostk_jiffies())
#endif
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return (u + (1000000 / HZ) - 1) / (1000000 / HZ); }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
static inline unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }
#endif
