/* The power-management chip's node "/dev/qv_pmic": the backup battery
 * switch, the DC-input state and the SD-card information. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <mach/ost_pmic.h>

/* Registers a misc device whose ioctl handler does all the work, since open and release keep no
   per-file state. Each command passes one int through the user pointer in arg: the battery setting
   comes in, while the two status queries fetch a value from the platform code and send it out
   through a shared helper. */
#define PMIC_NAME "qv_pmic"
#define PMIC_BACKUP_BATTERY 0 /* write int: 1 on, 0 off */
#define PMIC_DC_INPUT 1       /* read int: 0 = no DC input */
#define PMIC_SD_INFO 3        /* read int: 1 = no card in the slot, 0 = a card */

static int backup_battery_on;

static int pmic_open(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

static int pmic_release(struct inode *inode, struct file *filp) {
  (void)inode;
  (void)filp;
  return 0;
}

/* Returns 0 or -EFAULT, which the ioctl handler passes on unchanged as its own result. */
static long put_int(unsigned long arg, int v) {
  if (put_user(v, (int __user *)arg)) {
    printk("<3>qv_pmic: argument unwritable\n");
    return -EFAULT;
  }
  return 0;
}

static long pmic_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) {
  int v;
  (void)filp;
  switch (cmd) {
    case PMIC_BACKUP_BATTERY:
      if (get_user(v, (int __user *)arg)) {
        printk("<3>qv_pmic: argument unreadable\n");
        return -EFAULT;
      }
      /* Only 0 and 1 pass; a 2, for example, gets -EINVAL and leaves the earlier setting in place. */
      if (v != 0 && v != 1) return -EINVAL;
      backup_battery_on = v;
      printk("qv_pmic: backup battery %s\n", v ? "on" : "off");
      return 0;
    case PMIC_DC_INPUT:
      return put_int(arg, ost_pmic_dc_input());
    case PMIC_SD_INFO:
      return put_int(arg, ost_pmic_sdcard_info());
    default:
      printk("<4>qv_pmic: unsupported ioctl %u\n", cmd);
      return -ENOTTY;
  }
}

/* The owner field pins the module while the node is open, so it cannot be unloaded under a running
   call. */
static const struct file_operations pmic_fops = {
    .owner = THIS_MODULE,
    .open = pmic_open,
    .release = pmic_release,
    .unlocked_ioctl = pmic_ioctl,
};

static struct miscdevice pmic_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = PMIC_NAME,
    .fops = &pmic_fops,
};

static int __init pmic_init(void) {
  /* A nonzero result goes back to the module loader, so the load fails and pmic_exit does not run. */
  int ret = misc_register(&pmic_misc);
  if (ret) printk("<3>qv_pmic: cannot register /dev/%s (%d)\n", PMIC_NAME, ret);
  return ret;
}

static void __exit pmic_exit(void) { misc_deregister(&pmic_misc); }

module_init(pmic_init);
module_exit(pmic_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("power-management chip");
