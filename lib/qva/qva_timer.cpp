// Periodic timers: one thread per timer sleeping on a condition variable
// until its deadline on the monotonic clock or a wake-up.
#include "qva/qva_timer.h"

#include <cerrno>
#include <cstdio>

#include "plat/plat.h"
#include "qva/qva_malloc.h"

namespace {

constexpr long kNsPerSec = 1000000000L;
// The clock of the deadlines, read and waited on: setting the wall clock
// must neither stall nor flood a timer.
constexpr clockid_t kDeadlineClock = CLOCK_MONOTONIC;

struct timespec deadline_after(const struct timespec& interval) {
  struct timespec now;
  plat::clock_now(kDeadlineClock, &now);
  struct timespec t;
  t.tv_sec = now.tv_sec + interval.tv_sec + (now.tv_nsec + interval.tv_nsec) / kNsPerSec;
  t.tv_nsec = (now.tv_nsec + interval.tv_nsec) % kNsPerSec;
  return t;
}

// Caller holds the timer's lock.
void wakeup_locked(qva_timer_t* timer) {
  timer->flags &= ~uint32_t{QVA_TIMER_WAITING};
  pthread_cond_broadcast(&timer->condition);
}

void* timer_thread(void* arg) {
  auto* timer = static_cast<qva_timer_t*>(arg);
  pthread_mutex_lock(&timer->lock);
  timer->deadline = deadline_after(timer->interval);
  pthread_mutex_unlock(&timer->lock);

  bool alive = true;
  while (alive) {
    pthread_mutex_lock(&timer->lock);
    // WAITING is set again only at the end of a round (and at creation), so a
    // wake-up that comes while the thread is not yet waiting is not lost.
    while (timer->flags & QVA_TIMER_WAITING) {
      if (plat::cond_clockwait(&timer->condition, &timer->lock, kDeadlineClock, &timer->deadline) == ETIMEDOUT) break;
    }
    timer->deadline = deadline_after(timer->interval);
    if (timer->flags & QVA_TIMER_RUNNING) timer->callback(timer->argument);
    alive = (timer->flags & QVA_TIMER_ALIVE) != 0;
    if (alive) timer->flags |= QVA_TIMER_WAITING;
    pthread_mutex_unlock(&timer->lock);
  }
  return nullptr;
}

}  // namespace

qva_timer_t* qva_timer_create(const struct timespec* interval, qva_timer_callback_t callback,
                              uintptr_t argument) {
  if (!interval || !callback) return nullptr;
  auto* timer = static_cast<qva_timer_t*>(qva_malloc_alloc(sizeof(qva_timer_t), __FILE__, __LINE__));
  timer->callback = callback;
  timer->argument = argument;
  timer->flags = QVA_TIMER_ALIVE | QVA_TIMER_WAITING;
  timer->interval.tv_sec = interval->tv_sec + interval->tv_nsec / kNsPerSec;
  timer->interval.tv_nsec = interval->tv_nsec % kNsPerSec;

  pthread_mutex_init(&timer->lock, nullptr);
  pthread_cond_init(&timer->condition, nullptr);  // the wait names its clock

  if (pthread_create(&timer->thread, nullptr, timer_thread, timer) != 0) {
    std::printf("create timer failed\n");
    pthread_cond_destroy(&timer->condition);
    pthread_mutex_destroy(&timer->lock);
    qva_malloc_free(timer, __FILE__, __LINE__);
    return nullptr;
  }
  return timer;
}

int qva_timer_start(qva_timer_t* timer) {
  if (!timer) return -1;
  pthread_mutex_lock(&timer->lock);
  timer->flags |= QVA_TIMER_RUNNING | QVA_TIMER_STARTED;
  wakeup_locked(timer);
  pthread_mutex_unlock(&timer->lock);
  return 0;
}

int qva_timer_stop(qva_timer_t* timer) {
  if (!timer) return -1;
  pthread_mutex_lock(&timer->lock);
  int result = -1;
  if (timer->flags & QVA_TIMER_RUNNING) {
    timer->flags &= ~uint32_t{QVA_TIMER_RUNNING};
    result = 0;
  }
  pthread_mutex_unlock(&timer->lock);
  return result;
}

int qva_timer_running(qva_timer_t* timer) {
  if (!timer) return 0;
  pthread_mutex_lock(&timer->lock);
  int running = (timer->flags & QVA_TIMER_RUNNING) ? 1 : 0;
  pthread_mutex_unlock(&timer->lock);
  return running;
}

int qva_timer_destroy(qva_timer_t* timer) {
  if (!timer) return -1;
  pthread_mutex_lock(&timer->lock);
  timer->flags = 0;
  wakeup_locked(timer);
  pthread_mutex_unlock(&timer->lock);
  int result = pthread_join(timer->thread, nullptr);
  pthread_cond_destroy(&timer->condition);
  pthread_mutex_destroy(&timer->lock);
  qva_malloc_free(timer, __FILE__, __LINE__);
  return result;
}

void timer_wakeup(qva_timer_t* timer) {
  if (!timer) return;
  pthread_mutex_lock(&timer->lock);
  wakeup_locked(timer);
  pthread_mutex_unlock(&timer->lock);
}
