/*
 * Packs a kernel version into one comparable integer: 3.0.8 becomes 0x030008.
 */
#ifndef _HOSTK_LINUX_VERSION_H
#define _HOSTK_LINUX_VERSION_H
/* The board's kernel. */
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(3, 0, 8)
#endif
