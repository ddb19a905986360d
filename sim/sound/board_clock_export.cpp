// The board clock, exported by a process that hosts the board so that the
// sound card's plugins (loaded by libasound) stamp with the clock the
// recorder reads.
#include <sys/time.h>

#include <cstdint>

#include "plat/plat.h"

extern "C" __attribute__((visibility("default"))) int64_t sim_sound_board_clock_us() {
  struct timeval tv;
  plat::gettimeofday(&tv);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}
