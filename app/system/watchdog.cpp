#include "system/watchdog.h"

#include <semaphore>

#include "not_yet_built.h"

namespace {

// Created on first use, whichever thread comes first.
std::binary_semaphore& wdt_lock() {
  static std::binary_semaphore lock{1};
  return lock;
}

bool g_open = false;  // guarded by wdt_lock()

}  // namespace

int WdtKeepAlive(int seconds) {
  wdt_lock().acquire();
  if (!g_open) g_open = hal_watchdog_open(seconds) == 0;
  wdt_lock().release();
  return 0;
}

int WdtStop(void) {
  wdt_lock().acquire();
  hal_watchdog_stop();
  g_open = false;
  wdt_lock().release();
  return 0;
}

int WdtReboot(int seconds) {
  wdt_lock().acquire();
  hal_watchdog_reboot(seconds);
  // The device stays open with the reset timeout; a later keep-alive
  // request must not undo the reset.
  g_open = true;
  wdt_lock().release();
  return 0;
}
