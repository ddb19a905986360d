/*
 * Sets 4096-byte pages and converts between kernel pointers and simulated physical addresses.
 */
#ifndef _HOSTK_ASM_PAGE_H
#define _HOSTK_ASM_PAGE_H
#include "../linux/types.h"
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
/* Rounds up to a page boundary: 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0. */
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)
HOSTK_BEGIN_DECLS
/* Valid for the simulated physical memory only (its kernel window). */
phys_addr_t hostk_virt_to_phys(const volatile void *addr);
void *hostk_phys_to_virt(phys_addr_t phys);
HOSTK_END_DECLS
#define virt_to_phys(a) hostk_virt_to_phys(a)
#define phys_to_virt(p) hostk_phys_to_virt(p)
#define __pa(a) hostk_virt_to_phys((const void *)(a))
#define __va(p) hostk_phys_to_virt(p)
#endif
