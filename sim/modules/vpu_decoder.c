/* The H.264 decoder's node "/dev/vpu_dec": the stream buffer the recorder
 * maps (the reserved region "dec_stream", 5 MiB) and its requests, taken
 * and logged. No picture is decoded yet. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <mach/ost_pmap.h>
#include "compat.h"

/* Looks up a reserved physical region at load time, then registers a misc device that lets user
   space map that region and send control requests about it. A client asks for the write offset,
   which is 0, fills the mapping and reports the chunk's length by ioctl, so stream data itself
   does not pass through the ioctl handler. The region's base and size are set once at load and
   shared by the mapping and length checks. */
#define VDEC_NAME "vpu_dec"
#define VDEC_REGION "dec_stream"

#define DEC_SET_CHANNEL_PARAM 11
#define V_DECODER_BUFFER_QUARY 40
#define V_DECODER_STREAM_PUSH 41
#define VDEC_START 42
#define VDEC_STOP 43
#define VDEC_CLEAR_BUFFER 44
#define VDEC_DEBUG_MSG 45

#define VDEC_CHANNEL_WORDS 24
#define VDEC_START_WORDS 17

/* Set in vdec_init before the node exists and only read afterwards, so the handlers use them
   without a lock. */
static u32 vdec_buf_phys, vdec_buf_size;
/* Shared by all open files and not reset on release, so one client's choice holds for the next. */
static int vdec_debug;

static int vdec_open(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int vdec_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int vdec_mmap(struct file *filp, struct vm_area_struct *vma) {
  unsigned long len = vma->vm_end - vma->vm_start;
  (void)filp;
  /* Mappings must start at offset 0. Lengths come in whole pages, so the size is rounded up before
     comparing: with 4 KiB pages, a 5000-byte region would allow 8192 bytes. */
  if (vma->vm_pgoff != 0 || len > PAGE_ALIGN(vdec_buf_size)) return -EINVAL;
  vma->vm_flags |= VM_IO | VM_RESERVED;
  /* Uncached, so the client's writes do not linger in the CPU cache. This must precede
     remap_pfn_range, which takes the protection as an argument. */
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  if (remap_pfn_range(vma, vma->vm_start, vdec_buf_phys >> PAGE_SHIFT, len, vma->vm_page_prot)) {
    printk("<3>vpu_dec: remap_pfn_range failed\n");
    return -EAGAIN;
  }
  return 0;
}

static long get_int(unsigned long arg, int *v, const char *name) {
  if (get_user(*v, (int __user *)arg)) {
    printk("<3>vpu_dec: %s: argument unreadable\n", name);
    return -EFAULT;
  }
  return 0;
}

static long vdec_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  /* Sized for the larger record, 24 ints; VDEC_START fills only the first 17, so its case may not
     read past words[16]. */
  int words[VDEC_CHANNEL_WORDS];
  int v;
  (void)filp;
  switch (cmd) {
    case DEC_SET_CHANNEL_PARAM:
      if (copy_from_user(words, (const void __user *)arg, VDEC_CHANNEL_WORDS * sizeof(int))) {
        printk("<3>vpu_dec: DEC_SET_CHANNEL_PARAM: argument unreadable\n");
        return -EFAULT;
      }
      printk("vpu_dec: channel %d set up\n", words[1]);
      return 0;
    case V_DECODER_BUFFER_QUARY:
      /* Every chunk goes to the start of the buffer. */
      if (put_user(0, (int __user *)arg)) {
        printk("<3>vpu_dec: V_DECODER_BUFFER_QUARY: argument unwritable\n");
        return -EFAULT;
      }
      return 0;
    case V_DECODER_STREAM_PUSH:
      if (get_int(arg, &v, "V_DECODER_STREAM_PUSH")) return -EFAULT;
      /* The negative test comes first, so the cast compares only nonnegative values. A length
         equal to the whole buffer is accepted, and so is 0. */
      if (v < 0 || (u32)v > vdec_buf_size) return -EINVAL;
      if (vdec_debug) printk("vpu_dec: chunk of %d bytes\n", v);
      return 0;
    case VDEC_START:
      if (copy_from_user(words, (const void __user *)arg, VDEC_START_WORDS * sizeof(int))) {
        printk("<3>vpu_dec: VDEC_START: argument unreadable\n");
        return -EFAULT;
      }
      /* Source size, source window, rate, then the output window. */
      printk("vpu_dec: start %dx%d at %d fps, out %d,%d %dx%d\n", words[0], words[1], words[6], words[9], words[10],
             words[11], words[12]);
      return 0;
    case VDEC_STOP:
      printk("vpu_dec: stop\n");
      return 0;
    case VDEC_CLEAR_BUFFER:
      printk("vpu_dec: clear buffer\n");
      return 0;
    case VDEC_DEBUG_MSG:
      if (get_int(arg, &v, "VDEC_DEBUG_MSG")) return -EFAULT;
      /* Only 1 turns chunk logging on; any other value, 2 included, turns it off. */
      vdec_debug = v == 1;
      return 0;
    default:
      printk("<4>vpu_dec: unsupported ioctl %u\n", cmd);
      return -ENOTTY;
  }
}

static const struct file_operations vdec_fops = {
    .owner = THIS_MODULE,
    .open = vdec_open,
    .release = vdec_release,
    .mmap = vdec_mmap,
    .unlocked_ioctl = vdec_ioctl,
};

static struct miscdevice vdec_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = VDEC_NAME,
    .fops = &vdec_fops,
};

static int __init vdec_init(void) {
  pmap_t pm;
  int ret;
  /* An empty region counts as missing, since there would be nothing to map. */
  if (ostxxx_get_pmap(VDEC_REGION, &pm) != 0 || !pm.size) {
    printk("<3>vpu_dec: no reserved region %s\n", VDEC_REGION);
    return -ENOMEM;
  }
  /* Both values must be in place before misc_register, because a client can open and map the node
     as soon as it appears. */
  vdec_buf_phys = pm.base;
  vdec_buf_size = pm.size;
  ret = misc_register(&vdec_misc);
  if (ret) printk("<3>vpu_dec: cannot register /dev/%s (%d)\n", VDEC_NAME, ret);
  return ret;
}

static void __exit vdec_exit(void) { misc_deregister(&vdec_misc); }

module_init(vdec_init);
module_exit(vdec_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("H.264 decoder node");
