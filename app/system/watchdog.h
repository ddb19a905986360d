// Serialised access to the hardware watchdog.
#pragma once

// Opens the watchdog with that timeout and starts its keep-alive thread.
// While it is open the call changes nothing: the first timeout stays in
// force until WdtStop. Returns 0.
int WdtKeepAlive(int seconds);
// Closes the watchdog and stops its keep-alive thread. Returns 0.
int WdtStop(void);
// Stops the keep-alive thread and sets the timeout (one second unless the
// caller needs longer): the board resets when it runs out. Returns 0.
int WdtReboot(int seconds = 1);
