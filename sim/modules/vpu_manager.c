/* The codec manager's node "/dev/vpu_mgr". Its words, instance bookkeeping
 * and interrupt are the kernel's own (board support); the node takes the
 * clock record the recorder's encoder and decoder sides send. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>

#define VMGR_NAME "vpu_mgr"
#define VMGR_SET_CLOCK 10

/* {mode, width, height, setting, fps, 0}: the words' meaning is the clock
 * tree's; the record is only taken and logged. */
struct vmgr_clock {
  int mode;
  int width;
  int height;
  int setting;
  int fps;
  int reserved;
};

static int vmgr_open(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int vmgr_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static long vmgr_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  struct vmgr_clock clk;
  (void)filp;
  switch (cmd) {
    case VMGR_SET_CLOCK:
      if (copy_from_user(&clk, (const void __user *)arg, sizeof clk)) {
        printk("<3>vpu_mgr: clock record unreadable\n");
        return -EFAULT;
      }
      printk("vpu_mgr: clock mode %d %dx%d setting 0x%x fps %d\n", clk.mode, clk.width, clk.height,
             (unsigned int)clk.setting, clk.fps);
      return 0;
    default:
      printk("<4>vpu_mgr: unsupported ioctl %u\n", cmd);
      return -ENOTTY;
  }
}

static const struct file_operations vmgr_fops = {
    .owner = THIS_MODULE,
    .open = vmgr_open,
    .release = vmgr_release,
    .unlocked_ioctl = vmgr_ioctl,
};

static struct miscdevice vmgr_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = VMGR_NAME,
    .fops = &vmgr_fops,
};

static int __init vmgr_init(void) {
  int ret = misc_register(&vmgr_misc);
  if (ret) printk("<3>vpu_mgr: cannot register /dev/%s (%d)\n", VMGR_NAME, ret);
  return ret;
}

static void __exit vmgr_exit(void) { misc_deregister(&vmgr_misc); }

module_init(vmgr_init);
module_exit(vmgr_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("codec manager node");
