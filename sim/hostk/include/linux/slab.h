/*
 * Forwards kernel heap calls to the hostk allocator; the zeroing variants only add __GFP_ZERO to
 * the caller's flags.
 */
#ifndef _HOSTK_LINUX_SLAB_H
#define _HOSTK_LINUX_SLAB_H
#include "../linux/types.h"
#include "../linux/gfp.h"
HOSTK_BEGIN_DECLS
void *hostk_kmalloc(size_t size, gfp_t flags);
void hostk_kfree(const void *p);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define kmalloc hostk_kmalloc
#define kfree hostk_kfree
#endif
static inline void *kzalloc(size_t size, gfp_t flags) { return hostk_kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
  /* Dividing avoids the overflow it tests for: a product that would wrap gives NULL, not a short
     block. Size 0 skips the division. */
  if (size != 0 && n > (size_t)-1 / size) return NULL;
  return hostk_kmalloc(n * size, flags | __GFP_ZERO);
}
#endif
