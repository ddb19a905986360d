/*
 * Declares the part of the file layer that a character device driver uses. The driver fills a
 * file_operations table and registers it under a major number. Its operations get the open file,
 * whose private_data can carry the driver's state from open to release, while open and release
 * also get the inode, which tells the minor.
 */
#ifndef _HOSTK_LINUX_FS_H
#define _HOSTK_LINUX_FS_H
#include "../linux/types.h"
#include "../linux/kdev_t.h"
#include "../linux/wait.h"
#include "../linux/mm.h"
struct module;
struct poll_table_struct;
struct inode {
  hostk_dev_t i_rdev;
  void *i_private;
};
struct file {
  const struct file_operations *f_op;
  unsigned int f_flags;
  fmode_t f_mode;
  loff_t f_pos;
  void *private_data;
};
/* These are separate bits, unlike the O_ access modes, where O_RDONLY is 0 and can only be
   recognised after masking with O_ACCMODE. */
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#ifndef __cplusplus
#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_NONBLOCK 00004000
#endif
struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *, loff_t, int);
  /* The last argument of read and write points at the file position, which the operation itself
     moves on by what it transferred. */
  ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
  unsigned int (*poll)(struct file *, struct poll_table_struct *);
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
  long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, struct vm_area_struct *);
  int (*open)(struct inode *, struct file *);
  int (*flush)(struct file *, void *);
  int (*release)(struct inode *, struct file *);
  int (*fasync)(int, struct file *, int);
};
/* The minor is the low 20 bits of i_rdev and the major is what lies above them. */
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
HOSTK_BEGIN_DECLS
int hostk_register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void hostk_unregister_chrdev(unsigned int major, const char *name);
loff_t hostk_no_llseek(struct file *f, loff_t off, int whence);
int hostk_nonseekable_open(struct inode *inode, struct file *f);
HOSTK_END_DECLS
#define register_chrdev(ma, n, f) hostk_register_chrdev(ma, n, f)
#define unregister_chrdev(ma, n) hostk_unregister_chrdev(ma, n)
#define no_llseek hostk_no_llseek
#define nonseekable_open hostk_nonseekable_open
#endif
