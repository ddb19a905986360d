/* Common ground of the board-support headers: on the host the board's
 * exports map to hostk_-prefixed symbols, as the kernel's own do. */
#ifndef _MACH_OST_BSP_H
#define _MACH_OST_BSP_H
#include <linux/types.h>
/* Declarations name the host symbol on the host, the board's otherwise. */
#ifdef __HOSTK__
#define OST_SYM(n) hostk_##n
#else
#define OST_SYM(n) n
#endif
#ifdef __cplusplus
#define OST_BEGIN_DECLS extern "C" {
#define OST_END_DECLS }
#else
#define OST_BEGIN_DECLS
#define OST_END_DECLS
#endif
#endif
