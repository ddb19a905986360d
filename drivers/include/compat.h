/* The few differences between the 3.0 kernel the modules are written for
 * (and the host's shadow headers, which follow it) and the newer kernel
 * headers the compile check builds against. Compile-level only: on the
 * board and the host nothing here is used. */
#ifndef DRVCAP_COMPAT_H
#define DRVCAP_COMPAT_H
#include <linux/version.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#include <linux/mm.h>
#ifndef VM_RESERVED
#define VM_RESERVED (VM_DONTEXPAND | VM_DONTDUMP)
#endif
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
#include <linux/timer.h>
/* 3.0 timer callbacks take an unsigned long; newer ones the timer itself. */
#ifndef setup_timer
#define setup_timer(t, fn, d) timer_setup((t), (void (*)(struct timer_list *))(void *)(fn), 0)
#endif
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
#include <linux/i2c.h>
#define i2c_new_device(adap, info) i2c_new_client_device((adap), (info))
#endif

#endif
