/*
 * Defines the one shared snapshot time, starting at zero, the epoch.
 */
#include "hal/quince/hal_snapshot_time.h"

time_t g_snapshot_time = 0;
