/*
 * Maps the kernel's sleeps and delays to hostk calls, scaling seconds and milliseconds by 1000.
 * Nanoseconds round up, so ndelay(1) waits 1 microsecond and ndelay(1001) waits 2.
 */
#ifndef _HOSTK_LINUX_DELAY_H
#define _HOSTK_LINUX_DELAY_H
#include "../linux/types.h"
HOSTK_BEGIN_DECLS
void hostk_msleep(unsigned int msecs);
unsigned long hostk_msleep_interruptible(unsigned int msecs);
void hostk_udelay(unsigned long usecs);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define msleep hostk_msleep
#define msleep_interruptible hostk_msleep_interruptible
#define ssleep(s) hostk_msleep((s) * 1000)
#define udelay hostk_udelay
#define ndelay(n) hostk_udelay(((n) + 999) / 1000)
#define mdelay(n) hostk_udelay((unsigned long)(n) * 1000)
#endif
#endif
