// Millisecond sleep.
#pragma once

#include <cstdint>

// Waits ms milliseconds (a timed select on no descriptors); a signal may end
// the wait early. A negative ms returns at once. Returns 0.
int msleep(int64_t ms);
