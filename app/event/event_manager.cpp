/*
 * Turns event commands and trigger records into record commands, and keeps the one shared state
 * that says which kinds of event run and until when. The event thread takes one command per turn,
 * reads the system mode before handling it, and looks for an expired manual event only when the
 * queue is empty. Shock and motion starts pass __check_event_start, which either claims the idle
 * state, so that a file is opened, or merges the trigger into the running event. Stops pass
 * __check_event_stop, which says whether the file may end now. A mode change closes the files and
 * resets the same state on its caller's thread, so the lock is taken only after the wait has
 * ended.
 */
#include "event/event_manager.h"

#include <cstdio>
#include <ctime>
#include <new>

#include "disk/disk_manager.h"
#include "event/event_gsensor.h"
#include "io/hw_access.h"
#include "io/keypad.h"
#include "io/sd_log.h"
#include "io/xapp_thread.h"
#include "not_yet_built.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/record_manager.h"
#include "system/config.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"
#include "system/voice_prompt.h"

// Set before the inputs are started and left set by deinit_event_manager, which does not free the
// record.
event_manager_t* event_manager = nullptr;
std::atomic<int32_t> NowModeChangedAck{0};

namespace {

// Not recursive: take_over and reset_all_locked expect the caller to hold it, while the two check
// functions take it themselves and must be called without it.
std::mutex g_event_lock;
std::atomic<int> g_EventThreadRun{1};
std::atomic<int> _EnableSensorEvent_F{0};
// The event thread's copy of the mode, 0 until its first turn. The handlers test this copy, so
// within one command they work with a single value.
std::atomic<uint32_t> system_mode{0};
// Set by _TmpPlayAudio(3); from then on the prompts for stopping and for a manual event stay
// silent until init_event_manager clears it.
std::atomic<uint8_t> temp_power_off_set{0};
std::atomic<int> __CountparkEvntCnt1{0};  // motion events kept in parking mode
std::atomic<int> __CountparkEvntCnt2{0};  // shock events kept in parking mode

// How long an event start waits for a GPS clock update to end; a GPS
// thread that died mid-update must not stall every event source.
constexpr int kGpsWaitMs = 2000;

// Wait limits, in 100 ms polls.
constexpr int kPollsShort = 150;
// 150 polls make 15 s and 300 make 30 s. The long limit serves closing files and getting ready,
// the short one ending an event and switching the mode.
constexpr int kPollsLong = 300;

int32_t now_seconds() { return static_cast<int32_t>(plat::time(nullptr)); }

// Only the times go; id and type stay, so the source can use the record again. Null is accepted
// because an input that did not start leaves no trigger.
void clear_trigger(event_trigger_t* t) {
  if (!t) return;
  t->start_t = 0;
  t->end_t = 0;
}

// Sends a record command and waits for it; the log says when it did not
// end well, and the caller decides what that means.
int record_and_wait(int cmd, int arg, int polls, const char* label) {
  // Keep this order: the wait is entered before the command goes out, so a reply that comes at
  // once still falls within it.
  _XApp_MsgAck_WaitSleepIn(label);
  _XApp_SendRecordMsg(cmd, arg);
  // Blocks the calling thread. On the event thread no further command is taken and no manual event
  // expires until this returns, which can take 30 s with the long limit.
  const int r = _XApp_MsgAck_WaitSleepOut(cmd, polls, label);
  if (r != MSG_WAIT_DONE)
    std::printf("[EVENT] %s: record command %d %s\n", label, cmd, r == MSG_WAIT_TIMEOUT ? "timed out" : "failed");
  return r;
}

// The answer goes out under the event command's own number, so a handler must reach this on each
// path on which somebody waits for that command.
void ack(int cmd, bool done) { _XApp_MsgAckSet(cmd, done ? MSG_ACK_DONE : MSG_ACK_FAILED); }

// Clears the bit set and its times and the three triggers.
void reset_all_locked() {
  event_manager_t* em = event_manager;
  if (em) {
    em->status = 0;
    em->start_t = 0;
    em->end_t = 0;
    clear_trigger(&em->manual);
  }
  // Called with the state lock held and also when event_manager is null, so neither function may
  // take event_state_lock() itself.
  reset_event_motion_status();
  reset_event_gsensor_status();
}

// Overwrites the bit set instead of adding to it, so bits of an earlier event are lost. The end
// time is stored before the status: a reader without the lock that sees the new bit also finds the
// new end.
void take_over(event_manager_t* em, event_trigger_t* t) {
  em->end_t = t->end_t.load();
  em->status = t->type;
  em->start_t = t->start_t.load();
}

bool card_ready() { return _XAppIf_IN_GetStatus_SdCard() == 0; }
uint32_t record_status() { return XApp_GetRecordMode(); }
// A file that is still being flushed counts as busy too, so a shock or motion start is turned away
// until that has ended.
bool event_file_busy() { return (record_status() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) != 0; }
// Gives back the LED code that _ChangeSystemMode set on entering the mode, 32 for parking and 128
// otherwise, once an event no longer shows its own.
int end_led_code() { return system_mode == RECORD_MODE_PARKING ? 32 : 128; }

// ---- the commands ------------------------------------------------------------------
void do_stop_record(int arg) {
  std::printf("## Stop Recording ##\n");
  // Comes before the early returns, so sensor events are off even when the card is missing or
  // nothing was being recorded.
  _EnableSensorEvent_F = 0;
  EventMotionSetEnable(0);
  if (!card_ready()) {
    ack(MSG_EVENT_STOP_RECORD, false);
    return;
  }
  // Nothing to close is a success: the caller wanted recording to be stopped, and it is.
  if (record_status() == 0) {
    ack(MSG_EVENT_STOP_RECORD, true);
    return;
  }
  DBG_PutTime("Do Stop Record - In");
  // Raised before the close is sent, so that do_motion_on drops motion starts from here until the
  // mark is cleared.
  NowModeChangedAck = 1;
  EventMotionSetEnable(0);
  if (!NoFileCloseVoiceMsg_F && !temp_power_off_set) play_audio_notify(1604, 0);
  const int r = record_and_wait(MSG_RECORD_CLOSE, arg, kPollsLong, "Do Stop Record");
  {
    std::lock_guard<std::mutex> g(g_event_lock);
    // Done after the wait and whatever its result, so that an event which ran until the close does
    // not carry over into the next recording.
    reset_all_locked();
  }
  EventMotionSetEnable(0);
  DBG_PutTime("Do Stop Record - Out");
  // Files the record manager did not close are not "stopped".
  ack(MSG_EVENT_STOP_RECORD, r == MSG_WAIT_DONE);
}

void do_start_normal_record() {
  std::printf("## Start Normal Record ##\n");
  if (!card_ready()) {
    std::printf("## Start Normal Record Fail - SD card Not Ready ##\n");
    ack(MSG_EVENT_START_NORMAL_RECORD, false);
    return;
  }
  DBG_PutTime("Do Normal Record");
  const int r = record_and_wait(MSG_RECORD_READY, 0, kPollsLong, "Do Normal Record");
  // "Recording started" is said only when the record manager says so.
  if (r == MSG_WAIT_DONE) play_audio_notify(1603, 0);
  _EnableSensorEvent_F = 1;
  ack(MSG_EVENT_START_NORMAL_RECORD, r == MSG_WAIT_DONE);
}

// Sends the ready command without waiting and acknowledges nothing, so no caller may wait for an
// answer to MSG_EVENT_START_PARKING_RECORD.
void do_start_parking_record() {
  std::printf("## Start Parking Record ##\n");
  if (!card_ready()) {
    std::printf("## Start Parking Record Fail - SD card Not Ready ##\n");
    return;
  }
  DBG_PutTime("Do Parking Record");
  _XApp_SendRecordMsg(MSG_RECORD_READY, 0);
}

void do_start_manual_record() {
  event_manager_t* em = event_manager;
  std::printf("## Start Manual Record ##\n");
  if (!card_ready()) {
    ack(MSG_EVENT_START_MANUAL_RECORD, false);
    return;
  }
  const uint32_t b = em->status;
  // Skipping is acknowledged as done, since an event is already being recorded. Of the status
  // values 0 to 7 only 0 and 3 go on: 4 to 7 hold the manual bit, 1 and 2 are a shock or a motion
  // event alone.
  if ((b & QV_EVENT_TYPE_MANUAL) || b == QV_EVENT_TYPE_GSENSOR || b == QV_EVENT_TYPE_MOTION) {
    std::printf("## Start Manual Record Skipped.##\n");
    ack(MSG_EVENT_START_MANUAL_RECORD, true);
    return;
  }
  DBG_PutTime("Do Manual Record");
  // The GPS is kept from setting the clock before the time is read, because a jump afterwards
  // would shorten or stretch the event. manual_expiry lifts this again. The call can take about 2
  // s.
  _XAppSys_OnEnter_EventRecording();
  {
    std::lock_guard<std::mutex> g(g_event_lock);
    const int32_t now = now_seconds();
    em->manual.id = 0xFFFF;
    em->manual.type = QV_EVENT_TYPE_MANUAL;
    em->manual.start_t = now;
    em->manual.end_t = now + CfgReadMotionPostRecTime(0);
  }

  // With status 3, shock and motion together, the running event is ended first, so that the manual
  // event gets a file of its own.
  if (static_cast<int32_t>(em->status.load()) > 0 && em->end_t > 0) {
    DBG_PutTime("EvntRecStop-LastEvent");
    record_and_wait(MSG_RECORD_EVENT_STOP, 1, kPollsShort, "EvntRecStop-LastEvent");
    msleep(500);
  }
  std::printf("%s::%d >>RECORD_MODE_MANUAL ON\n", __FILE__, __LINE__);
  if (!temp_power_off_set) play_audio_notify(1609, 1);
  {
    std::lock_guard<std::mutex> g(g_event_lock);
    // The shared state turns manual only after the old event was stopped; the status becomes 4 and
    // the older bits are gone.
    take_over(em, &em->manual);
  }
  // Not waited for, so the acknowledgement below means that the event was accepted, not that its
  // file is open.
  _XApp_SendRecordMsg(MSG_RECORD_EVENT_START, 0);
  led_set_status(64);
  ack(MSG_EVENT_START_MANUAL_RECORD, true);
}

void do_gsensor_on() {
  event_manager_t* em = event_manager;
  // Shocks count in neither system mode 0 nor a running motion event. The trigger is cleared
  // because a start time other than 0 would mark it as still pending.
  if (system_mode == 0 || (em->status & QV_EVENT_TYPE_MOTION)) {
    std::lock_guard<std::mutex> g(g_event_lock);
    clear_trigger(em->gsensor);
    return;
  }
  std::printf("%s::%d >>MSG_EVENT_GSENSOR_ON\n", __FILE__, __LINE__);
  DBG_PutTime("GSensor ON");
  // The order of the tests matters: __check_event_start changes the shared state, so it runs only
  // once no event file is busy and the trigger exists.
  if (event_file_busy() || !em->gsensor || !__check_event_start(em->gsensor)) {
    std::lock_guard<std::mutex> g(g_event_lock);
    clear_trigger(em->gsensor);
    return;
  }
  play_audio_notify(1609, 1);
  _XApp_SendRecordMsg(MSG_RECORD_EVENT_START, 0);
  led_set_status(16);
  XAppIf_INMsgSys_RecModeChanged(0, "G-Sensor Event On");
}

void do_gsensor_off() {
  event_manager_t* em = event_manager;
  if (system_mode != 0) {
    std::printf("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", __FILE__, __LINE__);
    // The check also removes the shock bit, so it has to be called even when the file goes on
    // because the shared end time has not passed.
    if (em->gsensor && __check_event_stop(em->gsensor)) {
      DBG_PutTime("EvntRecStop-GSensor Off");
      record_and_wait(MSG_RECORD_EVENT_STOP, 0, kPollsShort, "EvntRecStop-GSensor Off");
      led_set_status(end_led_code());
    }
  }
  XAppIf_INMsgSys_RecModeChanged(0, "G-Sensor Event Off");
}

void do_motion_on() {
  event_manager_t* em = event_manager;
  if (NowModeChangedAck) return;
  // Motion starts an event only in parking mode and not during a shock event, the counterpart of
  // do_gsensor_on, which refuses a shock during a motion event.
  if ((system_mode & RECORD_MODE_PARKING) && !(em->status & QV_EVENT_TYPE_GSENSOR)) {
    if (event_file_busy() || !em->motion || !__check_event_start(em->motion)) return;
    std::printf("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", __FILE__, __LINE__);
    play_audio_notify(1609, 1);
    _XApp_SendRecordMsg(MSG_RECORD_EVENT_START, 0);
    led_set_status(32);
    return;
  }
  std::printf("%s::%d >>MSG_EVENT_MOTION_ON >> FAIL\n", __FILE__, __LINE__);
  std::lock_guard<std::mutex> g(g_event_lock);
  clear_trigger(em->motion);
}

void do_motion_off() {
  event_manager_t* em = event_manager;
  if (!(system_mode & RECORD_MODE_PARKING)) {
    std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", __FILE__, __LINE__);
  } else if (em->motion && __check_event_stop(em->motion)) {
    std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", __FILE__, __LINE__);
    DBG_PutTime("EvntRecStop-Motion Off");
    record_and_wait(MSG_RECORD_EVENT_STOP, 0, kPollsShort, "EvntRecStop-Motion Off");
  } else {
    std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", __FILE__, __LINE__);
  }
  std::printf("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", __FILE__, __LINE__,
              static_cast<unsigned>(system_mode.load()));
}

void handle(const SystemMsg& m) {
  // Only the stop command uses its argument, which is passed on with MSG_RECORD_CLOSE. Unknown
  // commands are dropped without an acknowledgement.
  switch (m.cmd) {
    case MSG_EVENT_STOP_RECORD:
      do_stop_record(m.arg2);
      break;
    case MSG_EVENT_START_NORMAL_RECORD:
      do_start_normal_record();
      break;
    case MSG_EVENT_START_PARKING_RECORD:
      do_start_parking_record();
      break;
    case MSG_EVENT_START_MANUAL_RECORD:
      do_start_manual_record();
      break;
    case MSG_EVENT_FILE_CLOSED:
      DBG_PutTime("EventFileClosed");
      break;
    case MSG_EVENT_GSENSOR_ON:
      do_gsensor_on();
      break;
    case MSG_EVENT_GSENSOR_OFF:
      do_gsensor_off();
      break;
    case MSG_EVENT_MOTION_ON:
      do_motion_on();
      break;
    case MSG_EVENT_MOTION_OFF:
      do_motion_off();
      break;
    default:
      break;
  }
}

// A manual event ends on the first idle turn after its end time, while the
// recorder records.
void manual_expiry() {
  event_manager_t* em = event_manager;
  if (!_XApp_IsRecording() || !(em->status & QV_EVENT_TYPE_MANUAL)) return;
  // The end second itself still belongs to the event: started at 1000 with a post-event time of 20
  // s it ends at 1020, and the first turn to pass this line is at 1021.
  if (em->manual.end_t >= now_seconds()) return;
  clear_trigger(&em->manual);
  em->manual.type = QV_EVENT_TYPE_MANUAL;
  std::printf(">>RECORD_MODE_MANUAL OFF\n");
  // The shared end time has the last word. If set_event_endtime moved it later, the check returns
  // 0 and the manual bit stays; the cleared trigger now has end 0, so later idle turns ask again
  // until that time has passed.
  if (!__check_event_stop(&em->manual)) return;
  DBG_PutTime("EvntRecStop-Manual Time");
  record_and_wait(MSG_RECORD_EVENT_STOP, 0, kPollsShort, "EvntRecStop-Manual Time");
  led_set_status(end_led_code());
  _XAppSys_OnExit_EventRecording();
}

void* t_event_manager(void*) {
  SystemMsg m;
  // Commands queued before the thread got here are thrown away, so that none left from earlier is
  // carried out.
  while (_XApp_GetEventMsg(&m, 1)) {
  }
  XApp_ThreadStatus_SetSta(THREAD_ID_EVENT_MANAGER, 1);
  // Two ways to end the loop: deinit_event_manager lowers the flag, or the thread registry orders
  // this thread to die. Both are seen only between commands.
  while (g_EventThreadRun == 1 && XApp_ThreadStatus_GetCmd(THREAD_ID_EVENT_MANAGER) != THREAD_CMD_DIE) {
    const int got = _XApp_GetEventMsg(&m, 1);
    // Must come before handle(), whose handlers decide by this copy.
    system_mode = get_record_system_mode();
    if (got) {
      handle(m);
      continue;
    }
    manual_expiry();
    msleep(100);
  }
  XApp_ThreadStatus_SetSta(THREAD_ID_EVENT_MANAGER, 0);
  return nullptr;
}

}  // namespace

std::mutex& event_state_lock() { return g_event_lock; }

// ---- life cycle ----------------------------------------------------------------
int init_event_manager(void) {
  temp_power_off_set = 0;
  auto* em = new (std::nothrow) event_manager_t;
  if (!em) return 0;
  em->manual.type = QV_EVENT_TYPE_MANUAL;
  event_manager = em;
  event_init_keypad();
  // A null result is kept, and the handlers test for it, so the event manager also works without a
  // G-sensor.
  em->gsensor = event_init_gsensor();
  em->motion = event_init_motion();
  InitTouchScreen();
  g_EventThreadRun = 1;
  const int r = pthread_create(&em->thread, nullptr, t_event_manager, nullptr);
  if (r != 0) {
    std::printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", __FILE__, __LINE__);
    event_manager = nullptr;
    delete em;
    return 0;
  }
  // Detached, so nothing may join it. deinit_event_manager does not wait for the loop to end,
  // which is why the record must outlive that call.
  pthread_detach(em->thread);
  return 1;
}

void deinit_event_manager(void) {
  g_EventThreadRun = 0;
  std::printf("[EVENT] deinit_event_manager()...");
  event_deinit_motion();
}

// ---- event state ---------------------------------------------------------------------
uint32_t get_event_status(void) { return event_manager ? event_manager->status.load() : 0; }
uint32_t get_event_endtime(void) { return event_manager ? static_cast<uint32_t>(event_manager->end_t.load()) : 0; }

// Moves only the shared end time, not those of the triggers: t 1000 with a post-event time of 10 s
// gives 1010. A single atomic store, so it does without the lock.
int set_event_endtime(uint32_t t) {
  if (!event_manager) return 1;
  const int32_t end = static_cast<int32_t>(t) + CfgReadSensorPostRecTime();
  event_manager->end_t = end;
  std::printf(">>>>>>>>>>>>[%s:%d] adjust time, end_t:%ld....................................\n", __FILE__,
              __LINE__, static_cast<long>(end));
  return 1;
}

void _XApp_Reset_AllEventStatus(void) {
  std::lock_guard<std::mutex> g(g_event_lock);
  reset_all_locked();
}

void _XApp_EnableSensorEvent(int on) { _EnableSensorEvent_F = on; }
int _XApp_GetEnableSensorEvent(void) { return _EnableSensorEvent_F; }

// Returns 1 when the trigger becomes the event and a new file is due, and 0 when it was refused or
// merged. Takes the state lock, so the caller must not hold it.
int __check_event_start(event_trigger_t* trigger) {
  event_manager_t* em = event_manager;
  if (!em || !trigger) return 0;
  std::lock_guard<std::mutex> g(g_event_lock);
  const uint32_t b = em->status;
  // A manual event outranks the sensors: their triggers are cleared and leave no bit. Another
  // manual trigger takes over with its own times.
  if (b & QV_EVENT_TYPE_MANUAL) {
    if (trigger->type == QV_EVENT_TYPE_MANUAL) {
      take_over(em, trigger);
      return 1;
    }
    clear_trigger(trigger);
    return 0;
  }
  if (b == 0 || trigger->type == QV_EVENT_TYPE_MANUAL) {
    take_over(em, trigger);
    return 1;
  }
  // Joins the running event, whose end can only move later. Status 1 ending at 1020 and a motion
  // trigger ending at 1030 give status 3, end 1030 and the result 0, as the open file simply goes
  // on.
  em->status = b | trigger->type;
  if (trigger->end_t > em->end_t) em->end_t = trigger->end_t.load();
  return 0;
}

int __check_event_stop(event_trigger_t* trigger) {
  event_manager_t* em = event_manager;
  if (!em || !trigger) return 0;
  const int32_t t = now_seconds();
  std::lock_guard<std::mutex> g(g_event_lock);
  const uint32_t b = em->status;
  if (b & QV_EVENT_TYPE_MANUAL) {
    // A shock or motion that ends during a manual event loses its bit but never ends the file.
    if (trigger->type != QV_EVENT_TYPE_MANUAL) {
      em->status = b & ~trigger->type;
      return 0;
    }
    if (em->end_t >= t) return 0;
    em->start_t = 0;
    em->status = 0;
    return 1;
  }
  if (b == 0) {
    std::printf("%s::%d >> ERROR Nothing to stop event!\n", __FILE__, __LINE__);
    return 0;
  }
  em->status = b & ~trigger->type;
  // The trigger's bit is gone either way, but the file ends only after the shared end time. With
  // status 3 and end 1030, a shock ending at 1025 leaves status 2 and returns 0; at 1030 the
  // result is still 0, at 1031 it is 1.
  return em->end_t < t ? 1 : 0;
}

// ---- clock helpers ------------------------------------------------------------------
void _XApp_GetSysTime(XAppSysTime* out) {
  if (!out) return;
  struct timeval tv {};
  plat::gettimeofday(&tv);
  out->seconds = static_cast<int32_t>(tv.tv_sec);
  out->microseconds = static_cast<int32_t>(tv.tv_usec);
}

long DBG_PutTime(const char* label) {
  const time_t t = plat::time(nullptr);
  struct tm tm {};
  // The reentrant form with a local result, because the event thread and callers of a mode change
  // both log through here.
  localtime_r(&t, &tm);
  std::printf("\033[1;33m ### %s: (%d/%02d/%02d_%02d:%02d:%02d) \033[0m \n", label ? label : "", tm.tm_year + 1900,
              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return static_cast<long>(t);
}

void _XAppSys_OnEnter_EventRecording(void) {
  // Raised before looking at the running update; the other way round a new update could begin
  // between the test and the store. The wait below takes at most 40 turns of 50 ms.
  _XApp_GPS_UpdateSystemTimeDisable = 1;
  for (int waited = 0; _XApp_GPS_UpdateSystemTimeSta != 0 && waited < kGpsWaitMs; waited += 50) {
    std::printf("Wait For GPS TIME UPDATE end!!\n");
    msleep(50);
  }
}

void _XAppSys_OnExit_EventRecording(void) { _XApp_GPS_UpdateSystemTimeDisable = 0; }

// ---- parking-event counters ------------------------------------------------------------
int CountingParkingEventsIncrease(uint32_t type) {
  // Types are compared as whole values, not as bits, so a combined 3 changes neither counter.
  if (type == QV_EVENT_TYPE_MOTION) ++__CountparkEvntCnt1;
  if (type == QV_EVENT_TYPE_GSENSOR) ++__CountparkEvntCnt2;
  std::printf("__CountparkEvntCnt1 : %d, __CountparkEvntCnt2  : %d \n", __CountparkEvntCnt1.load(),
              __CountparkEvntCnt2.load());
  return 0;
}

int CountingParkingEventsDecrease(uint32_t type) {
  if (type == QV_EVENT_TYPE_MOTION) --__CountparkEvntCnt1;
  if (type == QV_EVENT_TYPE_GSENSOR) --__CountparkEvntCnt2;
  return 0;
}

int CountingParkingEvents_Get(int which) { return which == 1 ? __CountparkEvntCnt2.load() : __CountparkEvntCnt1.load(); }

void CountingParkingEvents_Init(void) {
  __CountparkEvntCnt1 = 0;
  __CountparkEvntCnt2 = 0;
}

// ---- what the user interface calls ---------------------------------------------------------
int _XAppIf_StartManualRecord(void) {
  _XApp_SendEventMsg(MSG_EVENT_START_MANUAL_RECORD, 0);
  return 0;
}

int _XAppIf_StartParkingRecord(void) {
  // The argument names the mode being left, hence normal in order to enter parking.
  _ChangeSystemMode(RECORD_MODE_NORMAL);
  return 0;
}

int _XAppIf_BackToNormalRecord(void) {
  _ChangeSystemMode(RECORD_MODE_PARKING);
  return 0;
}

namespace {
// Blocks the caller for up to 30 s. The result is not used: the mode change goes on even if the
// close timed out.
void close_for_mode_change() {
  EventMotionSetEnable(0);
  NowModeChangedAck = 1;
  record_and_wait(MSG_RECORD_CLOSE, 1, kPollsLong, "Record Stop For Change Mode");
  std::lock_guard<std::mutex> g(g_event_lock);
  reset_all_locked();
}

void gps_power(int on) {
  _XAppIf_GPIO_SetDirection(0, 15, 1);
  _XAppIf_GPIO_Set(0, 15, on);
}
}  // namespace

int _ChangeSystemMode(uint32_t left) {
  std::printf("\033[1;33m ## _ChangeSystemMode IN \033[0m ");
  // Automatic parking detection and sensor events stay off during the whole change, so neither can
  // start something halfway. Both come back at the end, also when the disk was not ready.
  _XApp_ACC_AutoParking_Detect_Stop();
  _EnableSensorEvent_F = 0;

  const int remembered = _XApp_GetLastRecordMode();
  bool restart_hold_time = false;
  // The hold time restarts only if the remembered mode agrees with the mode being left, that is,
  // on a real change. Otherwise the switch below still runs, but the hold time goes on.
  if (remembered == 0 && left == RECORD_MODE_NORMAL) {
    std::printf("\033[1;33m ## Record System Change to PARKING \033[0m ");
    restart_hold_time = true;
  } else if (remembered != 0 && left == RECORD_MODE_PARKING) {
    std::printf("\033[1;33m ## Record System Change to NORMAL \033[0m ");
    restart_hold_time = true;
  }

  // Without a ready disk the recorder is not switched, and LED, GPS power and parking timer stay
  // as they are.
  if (disk_ready_check()) {
    close_for_mode_change();
    if (left == RECORD_MODE_PARKING) {
      GSensor_ResetEventStabilizeTime();
      _XAppIf_SubMiconIf_Set_ForcedParking(0);
      record_and_wait(MSG_RECORD_CHANGE_MODE, static_cast<int>(RECORD_MODE_NORMAL), kPollsShort,
                      "Record Change Mode Parking -> Normal");
      led_set_status(128);
      XApp_LogWrite("PtoN");
      record_and_wait(MSG_RECORD_READY, 0, kPollsLong, "(PtoN) Wait For Record Ready");
      gps_power(1);
      _XApp_ParkingMode_TimerStop();
    } else {
      play_audio_notify(1606, 0);
      _XAppIf_SubMiconIf_Set_ForcedParking(1);
      record_and_wait(MSG_RECORD_CHANGE_MODE, static_cast<int>(RECORD_MODE_PARKING), kPollsShort,
                      "Record Change Mode Normal -> Parking");
      XApp_LogWrite("NtoP");
      led_set_status(32);
      record_and_wait(MSG_RECORD_READY, 0, kPollsLong, "(NtoP) Wait For Record Ready");
      // Motion was turned off by close_for_mode_change and returns only here, once the wait for
      // the recorder is over; on the way to normal mode it stays off.
      EventMotionSetEnable(1);
      // Restarted after the waits, which can take 15 s and 30 s: a settling time begun before them
      // could have run out already.
      GSensor_ResetEventStabilizeTime();
      gps_power(0);
      _XApp_ParkingMode_TimerStart();
    }
  }

  if (restart_hold_time) _XApp_ACC_AutoParking_Reset_TimeCheck();
  _XApp_ACC_AutoParking_Detect_Start();
  _EnableSensorEvent_F = 1;
  std::printf("\033[1;33m ## _ChangeSystemMode OUT \033[0m ");
  return 1;
}

int _XAppIf_OUT_Format_SdCard(void) {
  // Comes before the format request, so that no event is still marked as running when the card is
  // formatted.
  _XApp_Reset_AllEventStatus();
  send_disk_format_msg();
  led_set_status(128);
  return 0;
}

int _XAppIf_Jpeg_Snapshot_Capture(void) {
  jpeg_snapshot_capture_start();
  return 0;
}

void _TmpPlayAudio(int n) {
  static constexpr int kPrompts[] = {1624, 1625, 1628, 1629, 1630, 1631, 1607};
  // Numbers outside the table, such as -1 or 7, are ignored, and the power-off mark is then left
  // alone too.
  if (n < 0 || n >= static_cast<int>(sizeof kPrompts / sizeof kPrompts[0])) return;
  if (n == 3) temp_power_off_set = 1;
  play_audio_notify(kPrompts[n], 1);
}
