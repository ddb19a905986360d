/* Common ground of the shadow kernel headers: the host's user-space kernel
 * services (hostk) behind the kernel's names. Kernel API names map to
 * hostk_-prefixed symbols so they never clash with the recorder's own; the
 * mapping macros are left out when hostk itself is compiled (HOSTK_IMPL). */
#ifndef _HOSTK_BASE_H
#define _HOSTK_BASE_H

#define __HOSTK__ 1

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
#define HOSTK_BEGIN_DECLS extern "C" {
#define HOSTK_END_DECLS }
#else
#define HOSTK_BEGIN_DECLS
#define HOSTK_END_DECLS
#endif

#define __user
#define __iomem
#define __kernel
#define __force
#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit
#define __devexit_p(x) x
#define __read_mostly
#define __must_check __attribute__((warn_unused_result))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __maybe_unused __attribute__((unused))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#endif
