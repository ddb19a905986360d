// G-sensor events: a thread samples the accelerometer about every 50 ms,
// hands each smoothed sample to the capture drivers (it travels in the
// frame headers) and to the UI's sensor monitor, and tells the event
// manager when a shock begins (305) and ends (306). A shock is a spread of
// at least the threshold on one axis within the last second (20 samples);
// the threshold comes from the recording mode and the sensitivity level.
#pragma once

#include <atomic>
#include <cstdint>

#include "event/event_manager.h"

// Thresholds in g: entries 0-9 normal mode, 10-19 parking mode, each from
// the least to the most sensitive level.
extern const float ShockEventValueTable[20];

// The last smoothed sample times 100, for the UI's sensor monitor.
extern std::atomic<int32_t> _XApp_SensMon_GSensor_x100;
extern std::atomic<int32_t> _XApp_SensMon_GSensor_y100;
extern std::atomic<int32_t> _XApp_SensMon_GSensor_z100;

// Starts the sampling thread: the G-sensor's trigger record, or null when
// the chip does not answer, the thread cannot start or already runs.
event_trigger_t* event_init_gsensor(void);
// Ends and joins the thread. 0.
int event_deinit_gsensor(void);

// The begin, extend and end of a shock at time now: 1 when a command was
// sent (or its send failed), else 0.
int set_event_gsensor_status(int shock, int32_t now);
// Re-anchors a pending shock after a clock jump: start t, end t plus the
// post-event time. 0.
int set_event_gsensor_endtime(int ignored, uint32_t t);
// Clears the trigger so that the next shock reports again. 1.
int reset_event_gsensor_status(void);
// The sensitivity level (0 to 9) of parking mode (parking non-zero) or
// normal mode; a level outside 0 to 9 is refused. 0 stored, -1 refused.
int _XApp_SetGSensorSensVal(int parking, int level);
// Restarts the settling time after which shocks are tested again.
void GSensor_ResetEventStabilizeTime(void);
