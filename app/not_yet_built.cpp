// Entry points that start-up and the built modules call but whose own
// modules are not built yet.
#include <cstdio>

#include "hal/quince/hal_watchdog.h"

int hal_watchdog_open(int seconds) {
  std::printf("[watchdog] open, timeout %d s (no watchdog device yet)\n", seconds);
  return 0;
}
int hal_watchdog_stop(void) {
  std::printf("[watchdog] stop (no watchdog device yet)\n");
  return 0;
}
int hal_watchdog_reboot(int seconds) {
  std::printf("[watchdog] reboot in %d s (no watchdog device yet)\n", seconds);
  return 0;
}
