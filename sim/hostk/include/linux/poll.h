/*
 * Gives C sources the poll event bits as literals and C++ sources the C library's own, and sends
 * poll_wait to a function that records which file wants waking.
 */
#ifndef _HOSTK_LINUX_POLL_H
#define _HOSTK_LINUX_POLL_H
#include "../linux/fs.h"
#include "../linux/wait.h"
#ifndef __cplusplus
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#else
#include <poll.h>
#endif
/* Carries the open file, which hostk_poll_wait casts back to a DeviceFile. */
typedef struct poll_table_struct {
  void *hostk_file;
} poll_table;
HOSTK_BEGIN_DECLS
void hostk_poll_wait(struct file *filp, wait_queue_head_t *q, poll_table *p);
HOSTK_END_DECLS
#define poll_wait(f, q, p) hostk_poll_wait(f, q, p)
#endif
