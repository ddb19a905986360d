// The board's wall clock on the host: the host clock plus a board-wide
// offset, so that setting the time never touches the host.
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "plat/host.h"
#include "plat/plat.h"

namespace plat::host {
namespace {
std::atomic<int64_t> g_offset_us{0};

int64_t host_now_us() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

int64_t clock_offset_us() { return g_offset_us.load(); }
void set_clock_offset_us(int64_t offset) { g_offset_us.store(offset); }

}  // namespace plat::host

namespace plat {
namespace {

int64_t board_now_us() { return host::host_now_us() + host::clock_offset_us(); }

// Floor division, so times before 1970 split into seconds and microseconds
// the way the kernel gives them.
void split_us(int64_t us, time_t* sec, long* usec) {
  int64_t s = us / 1000000, r = us % 1000000;
  if (r < 0) {
    r += 1000000;
    --s;
  }
  *sec = static_cast<time_t>(s);
  *usec = static_cast<long>(r);
}

}  // namespace

time_t time(time_t* out) {
  time_t sec;
  long usec;
  split_us(board_now_us(), &sec, &usec);
  if (out) *out = sec;
  return sec;
}

int gettimeofday(struct timeval* tv) {
  if (!tv) {
    errno = EFAULT;
    return -1;
  }
  time_t sec;
  long usec;
  split_us(board_now_us(), &sec, &usec);
  tv->tv_sec = sec;
  tv->tv_usec = usec;
  return 0;
}

int settimeofday(const struct timeval* tv) {
  if (!tv || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  int64_t wanted = int64_t(tv->tv_sec) * 1000000 + tv->tv_usec;
  host::set_clock_offset_us(wanted - host::host_now_us());
  return 0;
}

int clock_gettime_realtime(struct timespec* ts) {
  if (!ts) {
    errno = EFAULT;
    return -1;
  }
  struct timespec host;
  ::clock_gettime(CLOCK_REALTIME, &host);
  int64_t ns = int64_t(host.tv_sec) * 1000000000 + host.tv_nsec + host::clock_offset_us() * 1000;
  int64_t s = ns / 1000000000, r = ns % 1000000000;
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  ts->tv_sec = static_cast<time_t>(s);
  ts->tv_nsec = static_cast<long>(r);
  return 0;
}

namespace {

// How soon a wait on the board's wall clock sees the clock set.
constexpr int64_t kClockMoveSliceNs = 5 * 1000000;

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct timespec timespec_of(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

int clock_now(clockid_t clock, struct timespec* ts) {
  if (clock == CLOCK_REALTIME) return clock_gettime_realtime(ts);
  return ::clock_gettime(clock, ts);
}

int cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline) {
  if (clock != CLOCK_REALTIME) return ::pthread_cond_clockwait(cond, mutex, clock, deadline);
  if (!deadline || deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000) return EINVAL;
  // The board's clock is the host's plus an offset that may change at any
  // time: wait in short monotonic slices and measure the deadline against
  // the board's clock after each. The mutex stays held between slices, so
  // no wake-up is lost.
  for (;;) {
    struct timespec now;
    clock_gettime_realtime(&now);
    const int64_t left = ns_of(*deadline) - ns_of(now);
    if (left <= 0) return ETIMEDOUT;
    struct timespec mono;
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const struct timespec until = timespec_of(ns_of(mono) + std::min(left, kClockMoveSliceNs));
    const int r = ::pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &until);
    if (r != ETIMEDOUT) return r;
  }
}

}  // namespace plat
