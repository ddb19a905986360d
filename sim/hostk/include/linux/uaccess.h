/*
 * Moves data between kernel code and user memory, and turns a nonzero remainder into -EFAULT for
 * the single-value macros. get_user copies into a temporary and stores 0 in the target on failure,
 * so the caller doesn't see a half-copied value. The double-underscore forms are the same as the
 * plain ones here, so they check pointers too.
 */
#ifndef _HOSTK_LINUX_UACCESS_H
#define _HOSTK_LINUX_UACCESS_H
#include "../linux/types.h"
/* User pointers are checked by the copy itself: a bad one gives the number
 * of bytes not copied (the caller's EFAULT), never a crash. */
#define VERIFY_READ 0
/* access_ok drops its type argument, so passing this or VERIFY_READ gives the same answer. */
#define VERIFY_WRITE 1
HOSTK_BEGIN_DECLS
unsigned long hostk_copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long hostk_copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long hostk_clear_user(void __user *to, unsigned long n);
int hostk_access_ok(const void __user *addr, unsigned long size);
HOSTK_END_DECLS
#define copy_from_user(t, f, n) hostk_copy_from_user(t, f, n)
#define copy_to_user(t, f, n) hostk_copy_to_user(t, f, n)
#define __copy_from_user(t, f, n) hostk_copy_from_user(t, f, n)
#define __copy_to_user(t, f, n) hostk_copy_to_user(t, f, n)
#define clear_user(t, n) hostk_clear_user(t, n)
#define access_ok(type, addr, size) hostk_access_ok((const void __user *)(addr), (size))
#define get_user(x, ptr) ({ \
  __typeof__(*(ptr)) __gu_val; \
  int __gu_err = hostk_copy_from_user(&__gu_val, (ptr), sizeof(*(ptr))) ? -EFAULT : 0; \
  (x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_val; \
  __gu_err; })
#define put_user(x, ptr) ({ \
  __typeof__(*(ptr)) __pu_val = (x); \
  hostk_copy_to_user((ptr), &__pu_val, sizeof(*(ptr))) ? -EFAULT : 0; })
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)
#endif
