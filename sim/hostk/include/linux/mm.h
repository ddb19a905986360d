#ifndef _HOSTK_LINUX_MM_H
#define _HOSTK_LINUX_MM_H
#include "../linux/types.h"
#include "../linux/gfp.h"
#include "../asm/page.h"
#include "../asm/pgtable.h"
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_IO 0x00004000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_RESERVED 0x00080000UL
struct file;
struct vm_area_struct;
struct vm_operations_struct {
  void (*open)(struct vm_area_struct *vma);
  void (*close)(struct vm_area_struct *vma);
};
struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  unsigned long vm_pgoff;
  unsigned long vm_flags;
  pgprot_t vm_page_prot;
  struct file *vm_file;
  const struct vm_operations_struct *vm_ops;
  void *vm_private_data;
};
HOSTK_BEGIN_DECLS
/* Maps size bytes of simulated physical memory from page pfn at addr of a
 * caller's mapping: the caller and the kernel then share that memory. */
int hostk_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                          unsigned long size, pgprot_t prot);
HOSTK_END_DECLS
#define remap_pfn_range(v, a, p, s, pr) hostk_remap_pfn_range(v, a, p, s, pr)
#define io_remap_pfn_range(v, a, p, s, pr) hostk_remap_pfn_range(v, a, p, s, pr)
#endif
