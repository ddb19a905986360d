// The event manager: decides when the recorder starts and stops recording
// and when an event recording (a file with pre-event frames in a folder of
// its own) begins and ends. Its thread takes the event commands 300-308
// from the system message queue and drives the record manager with the
// record commands 600-604; the change between normal and parking mode runs
// on the caller's thread.
//
// The event state (bit set, start and end times, the manual trigger) is
// written by the event thread, the caller of a mode change or format and
// the trigger sources; every compound change holds event_state_lock(),
// which is never held across a wait for an acknowledgement.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The event kinds, as bits of the event status.
enum qv_event_type_t : uint32_t {
  QV_EVENT_TYPE_GSENSOR = 1,
  QV_EVENT_TYPE_MOTION = 2,
  QV_EVENT_TYPE_MANUAL = 4,
};

// Event commands (destination 300; the argument in the second word).
enum event_msg_id : int32_t {
  MSG_EVENT_STOP_RECORD = 300,
  MSG_EVENT_START_NORMAL_RECORD = 301,
  MSG_EVENT_START_PARKING_RECORD = 302,
  MSG_EVENT_START_MANUAL_RECORD = 303,
  MSG_EVENT_FILE_CLOSED = 304,
  MSG_EVENT_GSENSOR_ON = 305,
  MSG_EVENT_GSENSOR_OFF = 306,
  MSG_EVENT_MOTION_ON = 307,
  MSG_EVENT_MOTION_OFF = 308,
};

// One trigger source's pending event: start 0 while none is pending.
// Seconds since the epoch.
struct event_trigger_t {
  uint32_t id = 0xFFFF;
  uint32_t type = 0;
  std::atomic<int32_t> start_t{0};
  std::atomic<int32_t> end_t{0};
};

struct event_manager_t {
  pthread_t thread{};
  std::atomic<uint32_t> status{0};  // the event bit set, 0 = no event
  std::atomic<int32_t> start_t{0};
  std::atomic<int32_t> end_t{0};  // the running event file must last until then
  event_trigger_t manual;
  event_trigger_t* gsensor = nullptr;  // null when the G-sensor did not start
  event_trigger_t* motion = nullptr;
};

// Null before init_event_manager.
extern event_manager_t* event_manager;

// Guards the compound changes of the event state and of the triggers.
std::mutex& event_state_lock();

// 1 while the record manager is asked to close its files for a stop or a
// mode change; the record manager clears it. Motion starts are ignored
// meanwhile.
extern std::atomic<int32_t> NowModeChangedAck;

// ---- life cycle ----------------------------------------------------------------
// Starts the key thread, the G-sensor and motion inputs, the touch thread
// and the event thread. 1; 0 when the record cannot be allocated or the
// event thread cannot start.
int init_event_manager(void);
// Ends the event thread's loop and releases the motion input.
void deinit_event_manager(void);

// ---- event state ---------------------------------------------------------------------
uint32_t get_event_status(void);   // 0 before initialisation
uint32_t get_event_endtime(void);  // 0 before initialisation
// End time := t plus the post-event time. 1.
int set_event_endtime(uint32_t t);
// Clears the bit set, its times, the manual trigger and the G-sensor and
// motion triggers.
void _XApp_Reset_AllEventStatus(void);
// 1 while shocks and motion may start events; the event manager sets it
// when recording starts and after a mode change.
void _XApp_EnableSensorEvent(int on);
int _XApp_GetEnableSensorEvent(void);

// The start and stop checks of a trigger (1: open a new event file / end
// the event file now).
int __check_event_start(event_trigger_t* trigger);
int __check_event_stop(event_trigger_t* trigger);

// ---- clock helpers ------------------------------------------------------------------
struct XAppSysTime {
  int32_t seconds;
  int32_t microseconds;
};
void _XApp_GetSysTime(XAppSysTime* out);
// Logs the label with the date and time; the seconds.
long DBG_PutTime(const char* label);
// Keeps the GPS from setting the clock while an event file is written.
void _XAppSys_OnEnter_EventRecording(void);
void _XAppSys_OnExit_EventRecording(void);

// ---- parking-event counters ------------------------------------------------------------
int CountingParkingEventsIncrease(uint32_t type);  // 2 motion, 1 shock
int CountingParkingEventsDecrease(uint32_t type);
int CountingParkingEvents_Get(int which);  // 1 shocks, otherwise motion
void CountingParkingEvents_Init(void);

// ---- what the user interface calls ---------------------------------------------------------
int _XAppIf_StartManualRecord(void);
int _XAppIf_StartParkingRecord(void);
int _XAppIf_BackToNormalRecord(void);
// left: the mode being left (RECORD_MODE_NORMAL or RECORD_MODE_PARKING). 1.
int _ChangeSystemMode(uint32_t left);
int _XAppIf_OUT_Format_SdCard(void);
int _XAppIf_Jpeg_Snapshot_Capture(void);
// Queues one of the prompts the UI plays by number (0 to 6).
void _TmpPlayAudio(int n);
