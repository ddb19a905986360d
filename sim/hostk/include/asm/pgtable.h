#ifndef _HOSTK_ASM_PGTABLE_H
#define _HOSTK_ASM_PGTABLE_H
#include "../linux/types.h"
typedef struct {
  unsigned long pgprot;
} pgprot_t;
#define pgprot_val(x) ((x).pgprot)
#define __pgprot(x) ((pgprot_t){(x)})
/* The simulated memory has no cache attributes to change. */
#define pgprot_noncached(p) (p)
#define pgprot_writecombine(p) (p)
#endif
