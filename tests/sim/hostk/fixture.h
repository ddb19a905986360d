/* Requests of the fixture module's node "/dev/hkfix" (shared by the module
 * and its tests). */
#ifndef HKFIX_H
#define HKFIX_H
#include <linux/ioctl.h>

#define HKFIX_MAJOR 240
#define HKFIX_BACKED_PAGES 2 /* of the mapping, from "fb_jpeg" */

struct hkfix_counts {
  unsigned int opens;
  unsigned int loads;
  unsigned int timer_fired;
  unsigned int work_done;
  unsigned int thread_loops;
  unsigned int hook_frames;
  unsigned int hook_last_idx;
  int i2c_result;
  int thread_pid;             /* the kthread's task pid (its thread id) */
  unsigned int rounds_done;   /* ping-pong rounds, both sides */
  unsigned int wait_timeouts; /* ping-pong waits that never saw their turn */
};

/* HKFIX_PING_PONG: one side of a game of turns on one wait queue. */
struct hkfix_ping_pong {
  unsigned int side; /* 0 or 1 */
  unsigned int rounds;
};

/* What the fixture does in atomic context. */
enum hkfix_sleeper {
  HKFIX_MSLEEP, HKFIX_MUTEX, HKFIX_COPY, HKFIX_KMALLOC_KERNEL, HKFIX_WAIT_EVENT, HKFIX_KMALLOC_ATOMIC
};

#define HKFIX_FILL _IO('H', 1)           /* arg: word written over the backed pages */
#define HKFIX_PEEK _IO('H', 2)           /* arg: word index; returns the word & 0x7fffffff */
#define HKFIX_COUNTS _IOR('H', 3, struct hkfix_counts)
#define HKFIX_ARM_TIMER _IO('H', 4)      /* arg: ticks from now */
#define HKFIX_QUEUE_WORK _IO('H', 5)
#define HKFIX_START_THREAD _IO('H', 6)
#define HKFIX_UNDER_SPINLOCK _IO('H', 7) /* arg: enum hkfix_sleeper */
#define HKFIX_HOOK_SLEEPS _IO('H', 8)    /* arg: 1 = the frame hook sleeps */
#define HKFIX_I2C_SEND _IO('H', 9)
#define HKFIX_BUSY_ELSEWHERE _IO('H', 10) /* arg: rounds of wake-ups, locks and timers the thread does not wait on */
#define HKFIX_WAKE_THREAD_QUEUE _IO('H', 11) /* wake_up of the queue the thread sleeps on, its condition unchanged */
#define HKFIX_PING_PONG _IOW('H', 12, struct hkfix_ping_pong)
#endif
