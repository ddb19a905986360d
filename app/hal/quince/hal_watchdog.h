// The hardware watchdog "/dev/watchdog".
#pragma once

// Opens the watchdog with a timeout and starts its keep-alive thread.
int hal_watchdog_open(int seconds);
// Stops the keep-alive thread and closes the watchdog.
int hal_watchdog_stop(void);
// Stops the keep-alive thread and sets the timeout: the board resets when it
// runs out.
int hal_watchdog_reboot(int seconds);
