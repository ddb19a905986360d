/*
 * Result codes for interrupt handlers, along with hardirq.h's context queries.
 */
#ifndef _HOSTK_LINUX_INTERRUPT_H
#define _HOSTK_LINUX_INTERRUPT_H
#include "../linux/kernel.h"
#include "../linux/hardirq.h"
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#endif
