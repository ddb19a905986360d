/*
 * Gives module code the kernel's register access on top of ordinary memory. A physical address
 * goes through ioremap to a pointer, and the read and write helpers then make one load or store of
 * the named width through it. The ioremap variants all reach the same function, so the caching
 * asked for in the name makes no difference here.
 */
#ifndef _HOSTK_ASM_IO_H
#define _HOSTK_ASM_IO_H
#include "../linux/types.h"
#include "../asm/page.h"
HOSTK_BEGIN_DECLS
void __iomem *hostk_ioremap(phys_addr_t phys, unsigned long size);
void hostk_iounmap(volatile void __iomem *addr);
HOSTK_END_DECLS
#define ioremap(p, s) hostk_ioremap(p, s)
#define ioremap_nocache(p, s) hostk_ioremap(p, s)
#define ioremap_wc(p, s) hostk_ioremap(p, s)
#define ioremap_cached(p, s) hostk_ioremap(p, s)
#define iounmap(a) hostk_iounmap(a)
static inline u8 readb(const volatile void __iomem *a) { return *(const volatile u8 *)a; }
static inline u16 readw(const volatile void __iomem *a) { return *(const volatile u16 *)a; }
/* Volatile keeps the compiler from dropping or merging accesses, but orders nothing between
   threads; that takes the barriers of atomic.h. */
static inline u32 readl(const volatile void __iomem *a) { return *(const volatile u32 *)a; }
static inline void writeb(u8 v, volatile void __iomem *a) { *(volatile u8 *)a = v; }
static inline void writew(u16 v, volatile void __iomem *a) { *(volatile u16 *)a = v; }
static inline void writel(u32 v, volatile void __iomem *a) { *(volatile u32 *)a = v; }
#define __raw_readl readl
#define __raw_writel writel
#define ioread32 readl
#define iowrite32 writel
/* The casts drop volatile, so the width and order of the single accesses are not fixed. */
#define memcpy_fromio(d, s, n) memcpy((d), (const void *)(s), (n))
#define memcpy_toio(d, s, n) memcpy((void *)(d), (s), (n))
#define memset_io(d, c, n) memset((void *)(d), (c), (n))
#endif
