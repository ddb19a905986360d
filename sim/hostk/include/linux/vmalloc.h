/*
 * Forwards vmalloc, vzalloc and vfree to hostk functions, except in sources that define
 * HOSTK_IMPL.
 */
#ifndef _HOSTK_LINUX_VMALLOC_H
#define _HOSTK_LINUX_VMALLOC_H
#include "../linux/types.h"
HOSTK_BEGIN_DECLS
void *hostk_vmalloc(unsigned long size);
void *hostk_vzalloc(unsigned long size);
void hostk_vfree(const void *p);
HOSTK_END_DECLS
#ifndef HOSTK_IMPL
#define vmalloc hostk_vmalloc
#define vzalloc hostk_vzalloc
#define vfree hostk_vfree
#endif
#endif
