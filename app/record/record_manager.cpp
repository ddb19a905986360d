/*
 * Runs recording with three threads: a manager takes commands from the message queue and turns
 * them into bits of one shared status word, and two recording threads read that word on each turn
 * to decide whether to pop a record and hand it to a file writer. The writers are reached through
 * function pointers picked by file type at start-up. A ready command sets the first mode and opens
 * the queue readers; the other commands build on that state. An event passes through a flush state
 * before it ends, and the manager waits in it until the event file is closed. Each recording
 * thread has a gate that the manager takes when it replaces readers.
 */
#include "record/record_manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "disk/disk_manager.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "event/event_manager.h"
#include "hal/quince/hal_codec.h"
#include "not_yet_built.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "record/write_avi1.h"
#include "record/write_avx2.h"
#include "record/write_util.h"
#include "system/config.h"
#include "system/device_table.h"
#include "system/liveness.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

// Set before the threads start, since they use it at once, and null again only after they are
// joined. The queries below test it and give a fixed answer while it is null.
record_manager_t* record_manager = nullptr;

namespace {

// A popped record starts with a header of this size; the payload follows it directly.
constexpr int kFshBytes = static_cast<int>(sizeof(qv_fsh_t));
constexpr int kWriteLimit = 18;  // power-loop turns, about nine seconds
constexpr int kIdleMs = 200;
// A flush that has not ended this long after the event end time is ended
// by the manager: the event thread cannot end it while the card is gone.
constexpr int kFlushGraceSeconds = 30;

// Made where missing by a ready command, in this order.
const char* const kFolders[] = {board_paths::kSdNormalDir, board_paths::kSdEventDir,   board_paths::kSdParkDir,
                                board_paths::kSdManualDir, board_paths::kSdCaptureDir, board_paths::kSdWallpaperDir,
                                board_paths::kSdSystemDir};

// Lets the manager wait until a recording thread is outside its step and
// keep it out while it closes writers and readers. hold makes the thread
// skip its turns, so that a thread that steps back to back cannot keep the
// lock from the manager.
struct StepGate {
  // Held by the recording thread for one whole step, so whoever else gets it knows that no step is
  // running.
  std::mutex lock;
  // Looked at before the lock is tried; while it is set the thread sleeps in short turns.
  std::atomic<bool> hold{false};
};
// Where both are needed the normal gate is taken first, then the event gate. Each recording thread
// takes only its own, so the manager cannot deadlock with them.
StepGate g_normal_gate, g_event_gate;

// A scope guard: the thread behind the gate is outside its step from the end of the constructor to
// the start of the destructor. The mutex is not recursive, so guards on the same gate must not be
// nested.
class Quiesced {
 public:
  explicit Quiesced(StepGate& g) : g_(g) {
    // Set before locking, so that the thread gives way after its present step; the lock then waits
    // for that step to end, which includes its pop and its write.
    g_.hold = true;
    g_.lock.lock();
  }
  ~Quiesced() {
    g_.lock.unlock();
    g_.hold = false;
  }
  Quiesced(const Quiesced&) = delete;
  Quiesced& operator=(const Quiesced&) = delete;

 private:
  StepGate& g_;
};

// ---- status word ------------------------------------------------------------------
uint32_t status() { return record_manager ? record_manager->status.load() : 0; }

// Clears, then sets bits in one atomic step, so that no reader sees the
// state in between.
void status_change(uint32_t clear, uint32_t set) {
  // A failed exchange loads the current value into s, so the empty loop body simply tries again
  // with fresh bits. A bit in both masks ends up set, because the set comes after the clear.
  uint32_t s = record_manager->status.load();
  while (!record_manager->status.compare_exchange_weak(s, (s & ~clear) | set)) {
  }
}

void post(const char* text) { XAppIf_INMsgSys_RecModeChanged(0, text); }
void ack(int cmd) { _XApp_MsgAckSet(cmd, MSG_ACK_DONE); }

void send_audio(int on) {
  SystemMsg m{MSGTYPE_AUDIO_RECORD, on ? MSG_AUDIO_REC_START : MSG_AUDIO_REC_STOP, 0, 0};
  if (SystemMsgQueueSend(&m) != 0) std::fprintf(stderr, "%s:%d::msgsnd error : \n", __FILE__, __LINE__);
}

bool camera_channel(unsigned ch) { return ch < MAX_CAMERA_CHANNEL; }

// ---- the commands ---------------------------------------------------------------------
// Both readers go; the recording threads are kept out meanwhile.
void close_readers() {
  // The id is swapped for -1 before the close, so a second call finds nothing to close. 0 is a
  // valid id, hence the test for >= 0. Callers hold both gates.
  record_manager_t* r = record_manager;
  for (std::atomic<int>* id : {&r->normal_pop_id, &r->event_pop_id}) {
    const int old = id->exchange(-1);
    if (old >= 0) data_queue_close_pop(old);
  }
}

// Without a usable card the command is still acknowledged and posted, but the status and the
// readers stay as they were.
void record_ready() {
  record_manager_t* r = record_manager;
  if (!disk_ready_check()) {
    ack(MSG_RECORD_READY);
    post("Record Ready");
    return;
  }
  for (const char* dir : kFolders) write_util_check_dir(dir);
  uint32_t s = r->status.load();
  // Only a status of 0 is replaced, so a repeated ready command keeps the mode and any recording
  // under way. If another thread changes the word first, s becomes that value and the loop ends
  // when it is not 0. Bit 0 of record_mode goes into bit 0 of the status.
  while (s == 0 && !r->status.compare_exchange_weak(s, RECORD_MODE_NORMAL | (r->record_mode & 1))) {
  }
  std::printf("%s::%d >>MSG_RECORD_READY IN : %#x\n", __FILE__, __LINE__, static_cast<unsigned>(status()));

  int cameras = 0;
  XAppIf_IN_Get_CamChStatus(&cameras);
  // The first argument is status bit 0 turned round: 0 when the bit is set, 1 when it is clear.
  Apply_EncoderVideoSetBitrate(static_cast<int>((status() & 1) ^ 1), cameras);
  msleep(100);

  {
    // A repeated 600 replaces the readers: new ones take their slots, and
    // the event role (not the slot) keeps the pre-event replay.
    Quiesced normal(g_normal_gate), event(g_event_gate);
    // The old readers go before the queue is reset and the new ones are made after it, so no
    // reader lives across the reset.
    close_readers();
    hal_data_queue_reset();
    if (status() & RECORD_STATUS_NORMAL) r->msg_open();
    // The same setting decides how normal_takes treats the channels, so the two must be changed
    // together.
    r->normal_pop_id = data_queue_create_pop(r->sub_stream == 1 ? 12u : 3u);
    r->event_pop_id = data_queue_create_pop(3u, 1);
  }
  std::printf("%s::%d >>MSG_RECORD_READY OUT : %#x\n", __FILE__, __LINE__, static_cast<unsigned>(status()));
  ack(MSG_RECORD_READY);
  post("Record Ready");
}

// Refused without a usable card, before a ready command, and while another event records or
// flushes. Both outcomes post the same text and neither sends an acknowledgement.
void event_start() {
  record_manager_t* r = record_manager;
  const uint32_t s = status();
  if (!disk_ready_check() || s == 0 || (s & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) {
    std::printf("%s::%d >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", __FILE__, __LINE__,
                static_cast<unsigned>(s));
    post("Event Start");
    return;
  }
  const uint32_t bits = get_event_status();
  std::printf("%s::%d >>MSG_RECORD_EVENT_START : %#x\n", __FILE__, __LINE__, static_cast<unsigned>(bits));
  // Parking events use path numbers 8 higher: event bits 3 give 3 in normal mode and 11 in parking
  // mode.
  r->event_set_path(bits + ((s & RECORD_MODE_PARKING) ? 8u : 0u));
  r->event_msg_open();
  data_queue_pop_reset(r->event_pop_id);
  // The event thread starts popping as soon as it sees this bit, so the path, the file and the
  // reader position must be ready before it is set.
  status_change(0, RECORD_STATUS_EVENT);
  set_record_led_mode(1);
  // With the event bit set, recording_allowed refuses further records from the normal reader, so
  // the normal file is closed only after that change.
  if (status() & RECORD_MODE_NORMAL) {
    msleep(100);
    r->msg_close();
  }
  post("Event Start");
}

// The event thread cannot end the flush: the manager closes the event file.
void end_flush_here() {
  std::printf("%s::%d >>the event flush did not end: closing the event file\n", __FILE__, __LINE__);
  Quiesced event(g_event_gate);
  // Tested again under the gate: the event thread may have ended the flush between the time check
  // and the lock, and the file would then be closed twice.
  if (status() & RECORD_STATUS_EVENT_FLUSH) {
    record_manager->event_msg_close();
    status_change(RECORD_STATUS_EVENT_FLUSH, 0);
    set_record_led_mode(0);
  }
}

// Starts the flush, waits for its end, then puts normal recording back. The wait is on the manager
// thread, so later commands stay queued until it is over.
void event_stop(int32_t arg) {
  record_manager_t* r = record_manager;
  if (!disk_ready_check() || !(status() & RECORD_STATUS_EVENT)) {
    ack(MSG_RECORD_EVENT_STOP);
    return;
  }
  // Kept because the decision to reopen the normal file depends on the state from before the wait.
  const uint32_t before = status();
  // A non-zero argument gives an end time of 0, so the first record with a later time ends the
  // flush.
  const uint32_t end = arg ? 0 : get_event_endtime();
  // Stored before the flush bit is set, because flush_goes_on reads it once it sees the bit.
  r->event_end_time = end;
  status_change(RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH, RECORD_STATUS_EVENT_FLUSH);
  std::printf("%s::%d >>MSG_RECORD_EVENT_STOP: end time: %d\n", __FILE__, __LINE__, static_cast<int>(end));
  std::printf("\033[1;33m ## EVENT FLUSH WAIT IN ##  \033[0m ");

  const time_t start = plat::time(nullptr);
  // Signed 64-bit arithmetic, as the end may lie before the start. With end 1000 and start 990 the
  // limit is 10 + 30 = 40 seconds; with end 0 the negative difference counts as 0 and the limit is
  // 30.
  const int64_t ahead = static_cast<int64_t>(end) - static_cast<int64_t>(start);
  const auto limit = std::chrono::seconds((ahead > 0 ? ahead : 0) + kFlushGraceSeconds);
  // The steady clock keeps the limit right when the wall clock is set during the wait.
  const auto t0 = std::chrono::steady_clock::now();
  while (status() & RECORD_STATUS_EVENT_FLUSH) {
    if (std::chrono::steady_clock::now() - t0 > limit) {
      end_flush_here();
      break;
    }
    msleep(10);
  }
  std::printf("\033[1;33m ## EVENT FLUSH WAIT OUT (elapsed %d sec) ##  \033[0m \n",
              static_cast<int>(plat::time(nullptr) - start));
  _XAppSys_OnExit_EventRecording();
  post("Event Stop");

  // The new normal file goes on from where the event file ended, however
  // late the event writer or this thread is: the normal reader goes back
  // from the event reader's last entry to an I-picture of each camera. It
  // opens before the normal thread pops again, so the replay goes into it.
  if ((before & RECORD_MODE_NORMAL) && (before & RECORD_STATUS_NORMAL)) {
    Quiesced normal(g_normal_gate), event(g_event_gate);
    // Moving one reader by the position of the other needs both threads outside their steps.
    data_queue_pop_reset_from(r->normal_pop_id, r->event_pop_id);
    r->msg_open();
  }
  ack(MSG_RECORD_EVENT_STOP);
}

// The old mode bit goes and the new one comes in a single change. Going to parking clears
// RECORD_STATUS_NORMAL; going back sets it only if bit 0 of record_mode is on.
void change_mode(int32_t m) {
  record_manager_t* r = record_manager;
  if (static_cast<uint32_t>(m) & RECORD_MODE_PARKING)
    status_change(RECORD_STATUS_NORMAL | RECORD_MODE_NORMAL, RECORD_MODE_PARKING);
  else
    status_change(RECORD_STATUS_NORMAL | RECORD_MODE_PARKING,
                  RECORD_MODE_NORMAL | ((r->record_mode & 1) ? RECORD_STATUS_NORMAL : 0));
  std::printf("%s::%d >>MSG_RECORD_CHANGE_MODE : %s\n", __FILE__, __LINE__,
              static_cast<uint32_t>(m) == RECORD_MODE_PARKING ? "START_PARKING" : "NORMAL_RECORD");
  ack(MSG_RECORD_CHANGE_MODE);
  post("Change Record Mode");
  NowModeChangedAck = 0;
}

void record_close() {
  record_manager_t* r = record_manager;
  std::printf("%s::%d >>MSG_RECORD_CLOSE\n", __FILE__, __LINE__);
  // This copy is needed later: the change below clears the bits that tell which files are open.
  const uint32_t s = status();
  if (s != 0) {
    if (s & RECORD_MODE_PARKING) EventMotionSetEnable(0);
    // The recording threads stop stepping first; then nothing uses the
    // files or the readers while they close.
    status_change(RECORD_STATE_MASK, 0);
    {
      Quiesced normal(g_normal_gate), event(g_event_gate);
      if (s & RECORD_STATUS_NORMAL) r->msg_close();
      if (s & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH)) r->event_msg_close();
      close_readers();
    }
    r->status = 0;
    set_record_led_mode(0);
    post("Record Close");
    NowModeChangedAck = 0;
  }
  // Sent even when nothing was recording, so a repeated close is answered too.
  ack(MSG_RECORD_CLOSE);
}

// Handles one command at a time, which keeps commands from overlapping. A failed receive is tried
// again, and unknown commands are dropped.
void* t_record_manager(void*) {
  if (!record_manager) return nullptr;
  XApp_ThreadStatus_SetSta(THREAD_ID_RECORD_MANAGER, 1);
  for (;;) {
    SystemMsg m;
    if (SystemMsgQueueRcv(&m, MSGTYPE_RECORD_MANAGER, 0) < 0) continue;
    switch (m.cmd) {
      case MSG_RECORD_READY:
        record_ready();
        break;
      case MSG_RECORD_EVENT_START:
        event_start();
        break;
      case MSG_RECORD_EVENT_STOP:
        event_stop(m.arg2);
        break;
      case MSG_RECORD_CHANGE_MODE:
        change_mode(m.arg2);
        break;
      case MSG_RECORD_CLOSE:
        record_close();
        break;
      case MSG_RECORD_EXIT:
        XApp_ThreadStatus_SetSta(THREAD_ID_RECORD_MANAGER, 0);
        return nullptr;
      default:
        break;
    }
  }
}

// ---- the recording steps -------------------------------------------------------------
// One popped record of a reader: 0 nothing (or a bad record, logged),
// else the record with its header copy.
struct Popped {
  // Points at the record that data_queue_pop handed out; null when there is nothing to write.
  uint8_t* record = nullptr;
  qv_fsh_t h{};
  // Tells a damaged record from an empty pop. The difference matters in a flush, where an empty
  // pop means the end of the data and a damaged record must not.
  bool bad = false;
};

Popped pop_one(int id) {
  Popped p;
  uint8_t* rec = nullptr;
  if (data_queue_pop(id, &rec) <= 0) return p;
  if (!rec) {
    std::printf("%s:%d >>pdata is NULL!\n", __FILE__, __LINE__);
    p.bad = true;
    return p;
  }
  // The header is copied so that write_normal can relabel the channel without changing the bytes
  // in the queue.
  std::memcpy(&p.h, rec, kFshBytes);
  if (p.h.startcode != QV_FSH_STARTCODE) {
    std::printf("[%s:%d] error:start code = 0x%08X\n", __FILE__, __LINE__, static_cast<unsigned>(p.h.startcode));
    p.bad = true;
    return p;
  }
  p.record = rec;
  return p;
}

// The channel rule of the normal file: with sub-stream setting 1 the
// sub-streams, relabelled as their cameras; else the cameras. Records of
// the other kind only for the audio they carry.
bool normal_takes(qv_fsh_t& h) {
  const bool audio = h.a_length != 0;
  if (record_manager->sub_stream == 1) {
    if (!camera_channel(h.v_ch_id_l)) {
      // Channel 2 becomes 0 and channel 3 becomes 1.
      h.v_ch_id_l = h.v_ch_id_l - 2;
      return true;
    }
    return audio;
  }
  return camera_channel(h.v_ch_id_l) || audio;
}

// Takes a const header because, unlike the normal file, the event file keeps the channel numbers
// as they come. Sub-stream setting 2 lets every record in.
bool event_takes(const qv_fsh_t& h) {
  return record_manager->sub_stream == 2 || camera_channel(h.v_ch_id_l) || h.a_length != 0;
}

// The end of a flush: the event file closes once a record is past the end
// time, or when nothing came. true when the flush goes on.
bool flush_goes_on(const Popped& p, bool parking) {
  record_manager_t* r = record_manager;
  if (!(status() & RECORD_STATUS_EVENT_FLUSH)) return true;
  const uint32_t end = r->event_end_time;
  if (p.record) {
    std::printf(parking ? "P Flush Time:%d,%d\n" : "E Flush Time:%d,%d\n", static_cast<int>(p.h.time),
                static_cast<int>(end));
    // The end second itself still belongs to the event: with end 100, a record of time 100 goes on
    // and one of 101 closes the file. The caller has offered the record to its writer before this
    // test.
    if (p.h.time <= end) return true;
  } else {
    std::printf(parking ? "P Flush Time: p_fsh NULL\n" : "E Flush Time: p_fsh NULL\n");
  }
  std::printf("%s::%d >>Done for flushing event data!!\n", __FILE__, __LINE__);
  r->event_msg_close();
  // Cleared only after the file is closed, because the manager waiting in event_stop goes on as
  // soon as the bit drops.
  status_change(RECORD_STATUS_EVENT_FLUSH, 0);
  if (!parking) set_record_led_mode(0);
  return false;
}

void write_normal(const Popped& p) {
  qv_fsh_t h = p.h;
  if (!normal_takes(h)) return;
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, kWriteLimit);
  record_manager->data(h, p.record);
  CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
}

// The event bit overrides normal recording, so the normal reader's records are not written to the
// normal file while an event records.
bool recording_allowed(uint32_t s) {
  return disk_ready_check() && (s & RECORD_STATUS_NORMAL) && !(s & RECORD_STATUS_EVENT);
}

// Streaming in place of recording: the normal reader's frames go to the
// live stream's ring.
int stream_normal() {
  const Popped p = pop_one(record_manager->normal_pop_id);
  if (!p.record) return 0;
  const int ch = static_cast<int>(p.h.v_ch_id_l);
  // Milliseconds become microseconds: 250 gives 250000.
  const timeval t{static_cast<time_t>(p.h.time), static_cast<suseconds_t>(p.h.msec) * 1000};
  // Channels from ENC_STREAM_RECORDS up have no entry in the table and are sent with resolution 0.
  const int res = ch < ENC_STREAM_RECORDS ? enc_temp_param[ch].resolution : 0;
  return data_queue_push_video_rtsp(p.record + kFshBytes, static_cast<int>(p.h.v_length), ch, 1,
                                    static_cast<int>(p.h.vop_type), res, static_cast<int>(p.h.fps), t);
}

int record_proc_normal() {
  record_manager_t* r = record_manager;
  const int net = SystemDeviceGetNetworkUse();
  // Values 1 and from 4 up ask for streaming; 0, 2 and 3 go straight to recording.
  if (net == 1 || net > 3) {
    if (data_queue_rtsp_ready()) return stream_normal();
    // The live-stream ring exists only for a queue opened in its network
    // mode: without it recording goes on instead of dropping every frame.
    static std::once_flag told;
    std::call_once(told, [net] {
      std::printf("%s:%d >> network switch %d without a live-stream ring: recording\n", __FILE__, __LINE__, net);
    });
  }
  if (!recording_allowed(status())) return 0;
  const Popped p = pop_one(r->normal_pop_id);
  if (!p.record) return 0;
  write_normal(p);
  // Also returned when normal_takes refused the record: it has left the queue, so the next one is
  // tried without a pause.
  return 1;
}

// The normal thread's step in parking mode and during an event. It also checks for the end of a
// flush, which record_proc_normal does not.
int record_proc_parking() {
  record_manager_t* r = record_manager;
  if (!recording_allowed(status())) return 0;
  const Popped p = pop_one(r->normal_pop_id);
  if (p.bad) return 0;
  if (p.record) write_normal(p);
  flush_goes_on(p, true);
  return p.record ? 1 : 0;
}

// Pops and writes during both the event and its flush, so the tail of the event still reaches the
// file after the stop command.
int record_proc_event() {
  record_manager_t* r = record_manager;
  const uint32_t s = status();
  if (!(s & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH))) return 0;
  if (!disk_ready_check()) {
    // Nothing more can be written: a flush ends here, or the manager's
    // wait for it would last for good.
    if (s & RECORD_STATUS_EVENT_FLUSH) {
      std::printf("%s::%d >>card not ready: the event flush ends\n", __FILE__, __LINE__);
      r->event_msg_close();
      status_change(RECORD_STATUS_EVENT_FLUSH, 0);
      set_record_led_mode(0);
    }
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const Popped p = pop_one(r->event_pop_id);
  if (p.bad) return 0;
  if (p.record && event_takes(p.h)) {
    CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_EVENT, kWriteLimit);
    r->event_data(p.h, p.record);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_EVENT);
  }
  flush_goes_on(p, false);
  // A pop that gave nothing at once (no reader) must not make this thread
  // spin: such a step counts as idle, so the thread pauses.
  if (!p.record && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(20)) return 0;
  return 1;
}

// The two recording threads: a step that moved nothing is followed by a
// pause.
void recording_loop(int slot, StepGate& gate, int (*step_of)(uint32_t)) {
  XApp_ThreadStatus_SetSta(slot, 0);
  while (XApp_ThreadStatus_GetCmd(slot) != THREAD_CMD_DIE) {
    if (gate.hold) {
      msleep(10);
      continue;
    }
    int moved;
    {
      // The gate covers the step but not the pause after it, so the manager waits for one step at
      // most. The status is read inside the lock, so a change made while the thread was held out
      // is seen by its next step.
      std::lock_guard<std::mutex> g(gate.lock);
      moved = step_of(status());
    }
    if (!moved) msleep(kIdleMs);
  }
}

void* t_recording_normal(void*) {
  // The step is chosen anew on each turn, so a mode change takes effect without restarting the
  // thread.
  recording_loop(THREAD_ID_RECORDING_NORMAL, g_normal_gate, [](uint32_t s) {
    return (s & (RECORD_MODE_PARKING | RECORD_STATUS_EVENT)) ? record_proc_parking() : record_proc_normal();
  });
  return nullptr;
}

void* t_recording_event(void*) {
  recording_loop(THREAD_ID_RECORDING_EVENT, g_event_gate, [](uint32_t) { return record_proc_event(); });
  return nullptr;
}

// ---- dump_capture_gap's memory ------------------------------------------------------------
uint64_t g_last_capture_us[2] = {};

}  // namespace

// ---- writer sets -----------------------------------------------------------------------

record_writer_set_t record_writer_set(uint32_t file_type) {
  if (file_type == 0)
    return {write_avx2_init,          write_avx2_event_init,     write_avx2_msg_open,        write_avx2_msg_close,
            write_avx2_data,          write_avx2_event_msg_open, write_avx2_event_msg_close, write_avx2_event_data,
            write_avx2_event_set_path};
  return {write_avi1_init,          write_avi1_event_init,     write_avi1_msg_open,        write_avi1_msg_close,
          write_avi1_data,          write_avi1_event_msg_open, write_avi1_event_msg_close, write_avi1_event_data,
          write_avi1_event_set_path};
}

// ---- start-up ------------------------------------------------------------------------------

int init_recoding(void) {
  return init_recoding_with(record_writer_set(static_cast<uint32_t>(CfgReadRecordFileType())));
}

int init_recoding_with(const record_writer_set_t& set) {
  void* mem = qva_malloc_alloc(sizeof(record_manager_t), __FILE__, __LINE__);
  if (!mem) {
    std::printf("%s:%d:: ERROR. qva_malloc()  : init_recoding()\n", __FILE__, __LINE__);
    std::abort();
  }
  // The memory is raw and the struct holds atomics, so it is constructed in place. For the same
  // reason the destructor is called by hand before the memory is freed.
  auto* r = new (mem) record_manager_t{};
  // -1 stands for no reader; 0 would be taken for a real one by close_readers.
  r->normal_pop_id = -1;
  r->event_pop_id = -1;
  r->sub_stream = static_cast<uint32_t>(CfgReadRecordSubStream());
  r->file_type = static_cast<uint32_t>(CfgReadRecordFileType());
  r->record_mode = static_cast<uint32_t>(CfgReadRecordRecMode(0));
  r->record_audio = static_cast<uint32_t>(CfgReadRecordAudioChannel(0));
  send_audio(r->record_audio != 0);
  CfgSetRecordAudioChannel(0, static_cast<int>(r->record_audio));

  set.init();
  r->msg_open = set.msg_open;
  r->msg_close = set.msg_close;
  r->data = set.data;
  set.event_init();
  r->event_msg_open = set.event_msg_open;
  r->event_msg_close = set.event_msg_close;
  r->event_data = set.event_data;
  r->event_set_path = set.event_set_path;

  // Published only when the writer pointers are filled in, and before the first thread starts,
  // since t_record_manager returns at once when it is null.
  record_manager = r;
  if (pthread_create(&r->manager_thread, nullptr, t_record_manager, nullptr) != 0) {
    std::printf("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", __FILE__, __LINE__);
    record_manager = nullptr;
    r->~record_manager_t();
    qva_malloc_free(r, __FILE__, __LINE__);
    return 1;
  }
  // The result is kept so that deinit_recoding joins only a thread that was really created.
  r->normal_thread_result = pthread_create(&r->normal_thread, nullptr, t_recording_normal, nullptr);
  r->event_thread_result = pthread_create(&r->event_thread, nullptr, t_recording_event, nullptr);
  return 1;
}

// Tells all three threads to end, joins them, and only then frees the object they share. A second
// call finds a null pointer and does nothing.
int deinit_recoding(void) {
  record_manager_t* r = record_manager;
  if (!r) return 1;
  XApp_ThreadStatus_SetCmd(THREAD_ID_RECORDING_NORMAL, THREAD_CMD_DIE);
  XApp_ThreadStatus_SetCmd(THREAD_ID_RECORDING_EVENT, THREAD_CMD_DIE);
  SystemMsg m{MSGTYPE_RECORD_MANAGER, MSG_RECORD_EXIT, 0, 0};
  SystemMsgQueueSend(&m);
  pthread_join(r->manager_thread, nullptr);
  if (r->normal_thread_result == 0) pthread_join(r->normal_thread, nullptr);
  if (r->event_thread_result == 0) pthread_join(r->event_thread, nullptr);
  // Set back to 0, or the threads of a later start would see the old command and end at once.
  XApp_ThreadStatus_SetCmd(THREAD_ID_RECORDING_NORMAL, 0);
  XApp_ThreadStatus_SetCmd(THREAD_ID_RECORDING_EVENT, 0);
  record_manager = nullptr;
  r->~record_manager_t();
  qva_malloc_free(r, __FILE__, __LINE__);
  return 1;
}

// ---- queries and small operations ------------------------------------------------------------

uint32_t is_recording(void) { return status() & RECORD_STATE_MASK; }
uint32_t _XApp_IsRecording(void) { return is_recording(); }
uint32_t XApp_GetRecordMode(void) { return status(); }
uint32_t get_record_system_mode(void) { return status() & RECORD_MODE_MASK; }
uint32_t is_record_status_always(void) { return status() & RECORD_STATUS_NORMAL; }
uint32_t is_record_status_event(void) { return status() & RECORD_STATUS_EVENT; }
// The word is compared as a signed number, so a status with its top bit set counts as not ready,
// like 0.
int RecordGetReadyStatus(void) { return static_cast<int32_t>(status()) > 0 ? 1 : 0; }
int is_recording_ready(void) { return record_manager ? 1 : 0; }
uint32_t get_record_mode(void) { return record_manager ? record_manager->record_mode : 0; }
uint32_t get_record_voice_mode(void) { return record_manager ? record_manager->record_audio.load() : 0; }
// The inverse of status bit 0, so a status of 0 also gives 1; without a manager the answer is 0.
uint32_t Is_ParkingMode(void) { return record_manager ? (status() & 1) ^ 1 : 0; }
uint32_t _XApp_GetRecordThreadStatus(void) { return status(); }

// More than a query: it clears the whole status word, after which the recording threads find
// nothing to record, and switches the LED mode to 0. Gives -1 without a manager.
int is_not_record_parking_mode(void) {
  if (!record_manager) {
    std::fprintf(stderr, "[%s:%d] record_manager NULL : \n", __FILE__, __LINE__);
    return -1;
  }
  record_manager->status = 0;
  set_record_led_mode(0);
  return 1;
}

// Sends the audio message, then updates the field and the stored setting. It returns its argument,
// so 0 means either switched off or no manager.
int set_record_voice_mode(int on) {
  if (!record_manager) return 0;
  send_audio(on);
  record_manager->record_audio = static_cast<uint32_t>(on);
  CfgSetRecordAudioChannel(0, on);
  return on;
}

// Any non-zero value is stored as 1.
int _XAppIf_Set_RecordVoiceOnOff(int on) { return set_record_voice_mode(on ? 1 : 0); }
// This and the next three have no effect; they only give fixed answers.
int __check_record_mode(void) { return 0; }
int send_record_change_mode(void) { return 1; }
int send_record_close_msg(void) { return 1; }
void toggle_voice_record_mode(void) {}

// ---- diagnostics ----------------------------------------------------------------------------

void dump_fsh(const qv_fsh_t* h, const char* tag) {
  if (!h) return;
  std::printf(
      "[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:seqnum=%d\n",
      tag ? tag : "FSH", static_cast<unsigned long>(h->startcode), static_cast<int>(h->v_ch_id_l),
      static_cast<int>(h->v_res), static_cast<int>(h->fshlength), static_cast<int>(h->v_length),
      static_cast<int>(h->a_length), static_cast<int>(h->fps), static_cast<int>(h->vop_type),
      static_cast<int>(h->fld_cnt), static_cast<long>(h->time), static_cast<int>(h->msec),
      static_cast<int>(h->codec_type), static_cast<int>(h->ch_seq));
}

void dump_fsh_gps(const qv_fsh_t* h, const char* tag) {
  if (!h) return;
  std::printf("[%s]%#lx:ch=%2d:  dir_lati=%d, dir_long=%d, reserved=%d, speed=%f, lati=%f, longi=%f, time=%d\n",
              tag ? tag : "FSH-GPS", static_cast<unsigned long>(h->startcode), static_cast<int>(h->v_ch_id_l),
              static_cast<int>(h->dir_lati), static_cast<int>(h->dir_long), static_cast<int>(h->reserved),
              static_cast<double>(h->gps_speed), static_cast<double>(h->gps_latitude),
              static_cast<double>(h->gps_longitude), static_cast<int>(h->gps_utc_time));
}

void dump_fsh_gsensor(const qv_fsh_t* h, const char* tag) {
  if (!h) return;
  std::printf("[%s]%#lx:ch=%2d:  x=%f, y=%f, z=%f\n", tag ? tag : "FSH-GSENSOR",
              static_cast<unsigned long>(h->startcode), static_cast<int>(h->v_ch_id_l),
              static_cast<double>(h->gsensor_x), static_cast<double>(h->gsensor_y), static_cast<double>(h->gsensor_z));
}

void dump_sps_pps(const qv_fsh_t* h, const uint8_t* data, const char* tag) {
  // Five 32-bit words are read below, so at least 20 payload bytes are needed.
  if (!h || !data || h->vop_type != 1 || h->v_length < 20) return;
  uint32_t w[5];
  // Copied because data need not be aligned for 32-bit reads. The words print in the machine's
  // byte order: on a little-endian one the bytes 00 00 00 01 show as 0x01000000.
  std::memcpy(w, data, sizeof w);
  std::printf("[%s]:0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X\n", tag ? tag : "SPS_PPS", static_cast<unsigned>(w[0]),
              static_cast<unsigned>(w[1]), static_cast<unsigned>(w[2]), static_cast<unsigned>(w[3]),
              static_cast<unsigned>(w[4]));
}

// Reports a pause between two frames of one channel. Channels above 1 are left out, as the table
// of last times has two entries.
void dump_capture_gap(const qv_fsh_t* h) {
  if (!h || h->v_ch_id_l > 1) return;
  // Widened to 64 bits before multiplying, as the microseconds would overflow 32 bits. 2 s and 500
  // ms give 2500000.
  const uint64_t t = uint64_t(h->time) * 1000000u + uint64_t(h->msec) * 1000u;
  uint64_t& last = g_last_capture_us[h->v_ch_id_l];
  // Times are whole milliseconds, so a gap of 36 ms is reported and one of 35 ms is not. The first
  // frame and a clock that went back print nothing; the latter also keeps the unsigned difference
  // from wrapping.
  if (last && t > last && t - last > 35999)
    std::printf("ch%d gap %d ms\n", static_cast<int>(h->v_ch_id_l), static_cast<int>((t - last) / 1000));
  // Updated even when time went back, so the next gap is measured from the new clock.
  last = t;
}
