/* Forgets to unregister its device on exit. */
#include <linux/module.h>
#include <linux/fs.h>

static const struct file_operations leak_fops = {.owner = THIS_MODULE};
static int __init leak_init(void) { return register_chrdev(241, "hkleak", &leak_fops); }
static void __exit leak_exit(void) {}
module_init(leak_init);
module_exit(leak_exit);
MODULE_LICENSE("GPL");
