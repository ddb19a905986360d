/*
 * Gives board time in microseconds and monotonic time in nanoseconds.
 */
#include "board_clock.h"

#include <dlfcn.h>

#include <ctime>

namespace sim::sound {

int64_t board_now_us() {
  using Clock = int64_t (*)();
  // Looked up on the first call only, so a symbol loaded later goes unnoticed.
  static const Clock board = reinterpret_cast<Clock>(::dlsym(RTLD_DEFAULT, kBoardClockSymbol));
  if (board) return board();
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonic_now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace sim::sound
