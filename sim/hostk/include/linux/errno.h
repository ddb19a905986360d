/*
 * Defines the error numbers that kernel functions return negated, as in -EINVAL for -22.
 */
#ifndef _HOSTK_LINUX_ERRNO_H
#define _HOSTK_LINUX_ERRNO_H
/* Kernel numbers; the same as the C library's on both builds. */
#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define ENOTDIR 20
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EPIPE 32
#define EDOM 33
#define ERANGE 34
#define EDEADLK 35
#define ENOSYS 38
#define ENODATA 61
#define ETIME 62
#define EPROTO 71
#define EOVERFLOW 75
#define EREMOTEIO 121
#define ETIMEDOUT 110
/* ENOTSUPP and ERESTARTSYS are internal to the Linux kernel and not meant for programs:
   ERESTARTSYS asks for the interrupted system call to be restarted or to end with EINTR. */
#define ENOTSUPP 524
#define ERESTARTSYS 512
#endif
