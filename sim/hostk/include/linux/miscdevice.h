/*
 * Registers single-minor character devices under the shared major 10. By kernel custom
 * MISC_DYNAMIC_MINOR asks for a free minor, and the structure must stay in place until it is
 * deregistered.
 */
#ifndef _HOSTK_LINUX_MISCDEVICE_H
#define _HOSTK_LINUX_MISCDEVICE_H
#include "../linux/fs.h"
#include "../linux/device.h"
#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
struct miscdevice {
  int minor;
  const char *name;
  const struct file_operations *fops;
  struct device *parent;
  struct device *this_device;
  void *hostk_private;
};
HOSTK_BEGIN_DECLS
int hostk_misc_register(struct miscdevice *misc);
int hostk_misc_deregister(struct miscdevice *misc);
HOSTK_END_DECLS
#define misc_register(m) hostk_misc_register(m)
#define misc_deregister(m) hostk_misc_deregister(m)
#endif
