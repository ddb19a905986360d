// Periodic timers, each on a thread of its own.
//
// A started timer calls its callback at once and then once per interval; the
// next deadline is counted from the moment the thread wakes, so the period
// drifts by the callback's run time. Deadlines are on the monotonic clock:
// setting the wall clock never stalls or floods a timer.
//
// The callback runs on the timer's thread while the timer's lock is held, so
// a callback must not start, stop or destroy its own timer, and start, stop
// and destroy from other threads wait for a running callback to finish.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

typedef void (*qva_timer_callback_t)(uintptr_t argument);

enum {
  QVA_TIMER_STARTED = 0x01,  // started at least once
  QVA_TIMER_RUNNING = 0x02,  // calls back at every period
  QVA_TIMER_ALIVE = 0x10,    // the thread keeps looping
  QVA_TIMER_WAITING = 0x20,  // no wake-up pending: the thread sleeps until the deadline
};

struct qva_timer_t {
  qva_timer_callback_t callback;
  uintptr_t argument;
  uint32_t flags;
  struct timespec interval;
  struct timespec deadline;  // absolute, CLOCK_MONOTONIC
  pthread_t thread;
  pthread_mutex_t lock;  // guards flags and deadline
  pthread_cond_t condition;
};

// A timer that is alive but not running, or null when its thread cannot start.
qva_timer_t* qva_timer_create(const struct timespec* interval, qva_timer_callback_t callback,
                              uintptr_t argument);
// Sets running and wakes the thread: the callback runs at once. 0, or -1 for null.
int qva_timer_start(qva_timer_t* timer);
// Clears running. 0, or -1 for null or a timer that is not running.
int qva_timer_stop(qva_timer_t* timer);
// 1 when not null and running, else 0.
int qva_timer_running(qva_timer_t* timer);
// Ends and joins the thread and frees the timer. The join result, or -1 for null.
int qva_timer_destroy(qva_timer_t* timer);
// Wakes the timer's thread before its deadline.
void timer_wakeup(qva_timer_t* timer);
