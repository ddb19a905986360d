// The time of the last completed snapshot capture: both snapshot encoders
// name their files from it.
#pragma once

#include <ctime>

extern time_t g_snapshot_time;
