// Millisecond sleep.
#include "qva/qva_sleep.h"

#include <sys/select.h>

#include <ctime>
#include <limits>

int msleep(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t sec = ms / 1000;
  // time_t is 32 bits on the board: the longest wait it can express.
  if (sec > std::numeric_limits<time_t>::max()) sec = std::numeric_limits<time_t>::max();
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(sec);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  select(0, nullptr, nullptr, nullptr, &tv);
  return 0;
}
