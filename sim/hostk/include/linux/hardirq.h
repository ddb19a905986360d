/*
 * Context queries for module code; in_irq and in_interrupt give the same answer.
 */
#ifndef _HOSTK_LINUX_HARDIRQ_H
#define _HOSTK_LINUX_HARDIRQ_H
#include "../linux/kernel.h"
#define in_interrupt() hostk_in_interrupt()
#define in_irq() hostk_in_interrupt()
#define in_atomic() hostk_in_atomic()
#endif
