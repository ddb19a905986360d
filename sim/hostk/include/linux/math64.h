#ifndef _HOSTK_LINUX_MATH64_H
#define _HOSTK_LINUX_MATH64_H
#include "../linux/types.h"
/* 64-bit divisions as the 3.0 kernel offers them: a 32-bit kernel has no
 * 64-bit '/', so modules divide through these. Inline, as on 64-bit
 * kernels; the results truncate toward zero like C's '/' and '%'. */

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  *remainder = (u32)(dividend % divisor);
  return dividend / divisor;
}

static inline s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  *remainder = (s32)(dividend % divisor);
  return dividend / divisor;
}

static inline u64 div64_u64(u64 dividend, u64 divisor) { return dividend / divisor; }

static inline s64 div64_s64(s64 dividend, s64 divisor) { return dividend / divisor; }

static inline u64 div_u64(u64 dividend, u32 divisor) { return dividend / divisor; }

static inline s64 div_s64(s64 dividend, s32 divisor) { return dividend / divisor; }
#endif
