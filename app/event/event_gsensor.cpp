/*
 * Detects shocks from the acceleration sensor and turns them into event-recording messages. A
 * thread samples about every 50 ms, smooths the readings, keeps the last 20 in a ring and compares
 * the spread on the three axes with the threshold of the current record mode. The result goes to
 * set_event_gsensor_status, which opens, extends or closes the event through start_t and end_t
 * under the event-state lock. event_init_gsensor starts the thread, and event_deinit_gsensor stops
 * and joins it.
 */
#include "event/event_gsensor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "event/event_manager.h"
#include "hal/quince/hal_capture_userdata.h"
#include "io/gsensor_chip.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "record/record_manager.h"
#include "system/config.h"
#include "system/msg_ack.h"
#include "system/thread_registry.h"

// Ten levels for normal recording, then ten for parking. A higher level has a lower limit and so
// reacts to a smaller movement.
const float ShockEventValueTable[20] = {
    1.921f, 1.671f, 1.421f, 1.171f, 0.921f, 0.672f, 0.47f,  0.371f, 0.32f,  0.271f,  // normal
    0.075f, 0.07f,  0.065f, 0.06f,  0.055f, 0.05f,  0.045f, 0.04f,  0.035f, 0.03f,   // parking
};

std::atomic<int32_t> _XApp_SensMon_GSensor_x100{0};
std::atomic<int32_t> _XApp_SensMon_GSensor_y100{0};
std::atomic<int32_t> _XApp_SensMon_GSensor_z100{0};

namespace {

constexpr int kRing = 20;          // about one second of samples
constexpr int kSettleTurns = 20;
constexpr int kSampleMs = 50;

event_trigger_t s_gsensor_event;  // id 0xFFFF, type set at first use
std::atomic<int> _XApp_GSensorVal_Normal{0};
std::atomic<int> _XApp_GSensorVal_Parking{0};
std::atomic<int> _GSensorCheckDelayCnt{kSettleTurns};
std::atomic<int> s_gsensor_continue{1};
std::atomic<int> s_gsensor_sensitivity{-1};
pthread_t s_tid_gsensor{};
std::atomic<bool> s_thread_running{false};

struct Xyz {
  float x, y, z;
};

float threshold() {
  return get_record_system_mode() == RECORD_MODE_PARKING ? ShockEventValueTable[10 + _XApp_GSensorVal_Parking]
                                                         : ShockEventValueTable[_XApp_GSensorVal_Normal];
}

void* ThreadProcCheckGSensor(void*) {
  Xyz raw_new{}, raw_old{};
  Xyz ring[kRing]{};
  int wr = 0;
  _GSensorCheckDelayCnt = kSettleTurns;
  float t = 0;
  _XAppIf_GSensor_Read(&raw_new.x, &raw_new.y, &raw_new.z, &t);
  raw_old = raw_new;
  msleep(kSampleMs);
  XApp_ThreadStatus_SetSta(THREAD_ID_GSENSOR, 1);
  // Decremented before the test, 21 reaches 0 on the 21st good sample, so the zeroed ring slots
  // are overwritten before the first comparison and cannot look like a shock.
  int fill = kRing + 1;

  // Per-second diagnostics: spread seen in the test windows of the second.
  Xyz dmax{-1000.0f, -1000.0f, -1000.0f}, dmin{1000.0f, 1000.0f, 1000.0f};
  int turns = 0;

  while (s_gsensor_continue && XApp_ThreadStatus_GetCmd(THREAD_ID_GSENSOR) != THREAD_CMD_DIE) {
    Xyz r{};
    if (_XAppIf_GSensor_Read(&r.x, &r.y, &r.z, &t) != 0) {
      // A failed read stores nothing: the ring, fill and the settle count stay as they are while
      // the sensor is set up again.
      std::printf("<GSENSOR> Error. %s() %dLine\n", "ThreadProcCheckGSensor", 542);
      _XAppIf_GSensor_Init();
      msleep(1000);
      continue;
    }
    raw_old = raw_new;
    raw_new = r;
    // The mean of two successive readings halves a one-sample spike: 0 then 1 gives 0.5.
    const Xyz s{static_cast<float>((static_cast<double>(raw_new.x) + raw_old.x) / 2),
                static_cast<float>((static_cast<double>(raw_new.y) + raw_old.y) / 2),
                static_cast<float>((static_cast<double>(raw_new.z) + raw_old.z) / 2)};
    hal_gsensor_acc_transmit_to_device_driver(s.x, s.y, s.z);
    _XApp_SensMon_GSensor_x100 = static_cast<int32_t>(s.x * 100);
    _XApp_SensMon_GSensor_y100 = static_cast<int32_t>(s.y * 100);
    _XApp_SensMon_GSensor_z100 = static_cast<int32_t>(s.z * 100);
    ring[wr] = s;
    wr = (wr + 1) % kRing;

    if (fill != 0) --fill;
    // Read again for each good sample, so a new record mode or level counts from the next one.
    const float limit = threshold();
    if (fill == 0) {
      Xyz hi = ring[0], lo = ring[0];
      for (const Xyz& v : ring) {
        hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
      }
      const int32_t now = static_cast<int32_t>(plat::time(nullptr));
      // Starting from 20, the first 19 windows report no shock and the 20th is the first one
      // tested.
      int settle = _GSensorCheckDelayCnt;
      if (settle != 0) _GSensorCheckDelayCnt = --settle;
      if (settle != 0 || !_XApp_GetEnableSensorEvent()) {
        // Still reported while shocks are suppressed, so that an open event can run out.
        set_event_gsensor_status(0, now);
      } else {
        // One axis is enough. At normal level 0 the limit is 1.921: x from -0.5 to 1.5 spreads 2.0
        // and counts. A jolt stays in the ring for 20 samples, so it is reported again for about a
        // second.
        const bool shock = hi.x - lo.x >= limit || hi.y - lo.y >= limit || hi.z - lo.z >= limit;
        set_event_gsensor_status(shock ? 1 : 0, now);
      }
      dmax = {std::max(dmax.x, hi.x), std::max(dmax.y, hi.y), std::max(dmax.z, hi.z)};
      dmin = {std::min(dmin.x, lo.x), std::min(dmin.y, lo.y), std::min(dmin.z, lo.z)};
    }

    msleep(kSampleMs);
    if (++turns >= kRing) {
      std::printf("gap x:%f,y:%f,z:%f | sens :%f\n", static_cast<double>(dmax.x - dmin.x),
                  static_cast<double>(dmax.y - dmin.y), static_cast<double>(dmax.z - dmin.z),
                  static_cast<double>(limit));
      dmax = {-1000.0f, -1000.0f, -1000.0f};
      dmin = {1000.0f, 1000.0f, 1000.0f};
      turns = 0;
    }
  }
  XApp_ThreadStatus_SetSta(THREAD_ID_GSENSOR, 0);
  return nullptr;
}

}  // namespace

event_trigger_t* event_init_gsensor(void) {
  if (s_thread_running) return nullptr;
  s_gsensor_event.id = 0xFFFF;
  s_gsensor_event.type = QV_EVENT_TYPE_GSENSOR;
  s_gsensor_sensitivity = CfgReadSensorGsensor();
  // Set before the thread starts, since an earlier deinit leaves it 0 and the loop would end at
  // once.
  s_gsensor_continue = 1;
  if (_XAppIf_GSensor_Init() != 0) {
    std::printf(">>>>>>>>>>>>>>>>>>>>> ERROR gSensor INIT <<<<<<<<<<<<<<<<<<<<\n");
    return nullptr;
  }
  const int r = pthread_create(&s_tid_gsensor, nullptr, ThreadProcCheckGSensor, nullptr);
  if (r != 0) {
    std::printf("Error. Create G-Sensor Check Thread~!!\n");
    return nullptr;
  }
  s_thread_running = true;
  std::printf("***  Create G-Sensor Check Thread.  (%d) ***\n", r);
  return &s_gsensor_event;
}

int event_deinit_gsensor(void) {
  s_gsensor_sensitivity = 0;
  // The exchange lets one caller alone do the join, which can wait out the thread's current sleep,
  // up to a second after a failed read.
  if (s_thread_running.exchange(false)) {
    s_gsensor_continue = 0;
    pthread_join(s_tid_gsensor, nullptr);
    s_tid_gsensor = {};
    s_gsensor_sensitivity = -1;
  }
  return 0;
}

int set_event_gsensor_status(int shock, int32_t now) {
  int cmd = 0;
  {
    std::lock_guard<std::mutex> g(event_state_lock());
    // While an event of another type is being recorded, the sensor leaves its own times alone and
    // sends nothing.
    if ((XApp_GetRecordMode() & RECORD_STATUS_EVENT) && get_event_status() != QV_EVENT_TYPE_GSENSOR) return 0;
    const int32_t post = CfgReadSensorPostRecTime();
    if (shock) {
      // A shock within an open event just moves the end. With a post time of 10, shocks at 100 and
      // 104 end it at 114, and a quiet report at 115 closes it.
      if (s_gsensor_event.start_t != 0) {
        s_gsensor_event.end_t = now + post;
        return 0;
      }
      s_gsensor_event.start_t = now;
      s_gsensor_event.end_t = now + post;
      cmd = MSG_EVENT_GSENSOR_ON;
    } else {
      const int32_t end = s_gsensor_event.end_t;
      if (end == 0 || now <= end) return 0;
      s_gsensor_event.start_t = 0;
      s_gsensor_event.end_t = 0;
      cmd = MSG_EVENT_GSENSOR_OFF;
    }
  }
  // The clock interlock may wait; never under the event-state lock.
  if (cmd == MSG_EVENT_GSENSOR_ON) _XAppSys_OnEnter_EventRecording();
  _XApp_SendEventMsg(cmd, 0);
  return 1;
}

int set_event_gsensor_endtime(int, uint32_t t) {
  const int32_t start = static_cast<int32_t>(t);
  const int32_t end = start + CfgReadSensorPostRecTime();
  {
    std::lock_guard<std::mutex> g(event_state_lock());
    s_gsensor_event.start_t = start;
    s_gsensor_event.end_t = end;
  }
  std::printf(">>>>>>>>>>>>[%s:%d] adjust time, start_t:%d, end_t:%d....................................\n",
              __FILE__, __LINE__, start, end);
  return 0;
}

// With both times at 0 a quiet report returns early, so no off message follows.
int reset_event_gsensor_status(void) {
  // Called with and without the event-state lock held: two plain stores.
  s_gsensor_event.start_t = 0;
  s_gsensor_event.end_t = 0;
  return 1;
}

int _XApp_SetGSensorSensVal(int parking, int level) {
  // The level indexes the threshold table.
  if (level < 0 || level > 9) {
    std::printf("[GSENSOR] sensitivity level %d refused (0 to 9)\n", level);
    return -1;
  }
  (parking ? _XApp_GSensorVal_Parking : _XApp_GSensorVal_Normal) = level;
  return 0;
}

// Holds shocks back for another 19 test windows, about a second.
void GSensor_ResetEventStabilizeTime(void) { _GSensorCheckDelayCnt = kSettleTurns; }
