// The record manager and its recording threads on the queue the encoder
// module fills from stepped (or free-running) capture, with a writer set
// that records every call: the commands' calls and status words, the
// readers they make, the event file's pre-event start and post-event end,
// and the faults mended: closing under running threads, repeated ready
// commands, a card pulled during a flush, an event thread without reader.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../encoder/encoder_board.h"
#include "../system/fake_runner.h"
#include "av2_walk.h"
#include "card_status.h"
#include "disk/disk_manager.h"
#include "encoder/encoder_data_queue.h"
#include "event/event_manager.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "system/config.h"
#include "system/device_table.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

namespace {

// ---- a writer set that records its calls ----------------------------------------------
struct Call {
  std::string slot;  // "open", "close", "data", "ev_open", "ev_close", "ev_data", "ev_path"
  uint32_t bits = 0;
  qv_fsh_t h{};
};

std::mutex g_calls_lock;
std::vector<Call> g_calls;
// How long a close takes: the time a recording thread has to call a
// closed writer while the manager closes it.
std::atomic<int> g_close_ms{0};

void note(const char* slot, uint32_t bits = 0, const qv_fsh_t* h = nullptr) {
  std::lock_guard<std::mutex> g(g_calls_lock);
  Call c{slot, bits, {}};
  if (h) c.h = *h;
  g_calls.push_back(c);
}

// A slot that, while armed, keeps its caller until the test lets it go.
class Hold {
 public:
  void here() {
    std::unique_lock<std::mutex> g(lock_);
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(g, [&] { return !armed_; });
  }
  void arm() {
    std::lock_guard<std::mutex> g(lock_);
    armed_ = true;
    entered_ = false;
  }
  bool entered() {
    std::lock_guard<std::mutex> g(lock_);
    return entered_;
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false, entered_ = false;
};
Hold g_hold_open, g_hold_ev_close;

int fake_init() { return 1; }
int fake_open() {
  note("open");
  g_hold_open.here();
  return 1;
}
int fake_close() {
  note("close");
  std::this_thread::sleep_for(std::chrono::milliseconds(g_close_ms));
  return 1;
}
int fake_data(qv_fsh_t h, uint8_t*) { return note("data", 0, &h), 1; }
int fake_ev_open() { return note("ev_open"), 1; }
int fake_ev_close() {
  note("ev_close");
  std::this_thread::sleep_for(std::chrono::milliseconds(g_close_ms));
  g_hold_ev_close.here();
  return 1;
}
int fake_ev_data(qv_fsh_t h, uint8_t*) { return note("ev_data", 0, &h), 1; }
int fake_ev_path(uint32_t bits) { return note("ev_path", bits), 1; }

const record_writer_set_t kFakeSet = {fake_init,    fake_init,     fake_open,    fake_close,  fake_data,
                                      fake_ev_open, fake_ev_close, fake_ev_data, fake_ev_path};

std::vector<Call> calls() {
  std::lock_guard<std::mutex> g(g_calls_lock);
  return g_calls;
}

// The slots called, data calls left out.
std::vector<std::string> slots_without_data(const std::vector<Call>& all, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].slot != "data" && all[i].slot != "ev_data")
      out.push_back(all[i].slot == "ev_path" ? "ev_path:" + std::to_string(all[i].bits) : all[i].slot);
  return out;
}

bool eventually(const std::function<bool()>& done, int limit_ms = 30000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class RecordManagerTest : public EncoderBoardTest {
 protected:
  void SetUp() override {
    EncoderBoardTest::SetUp();
    static int counter = 0;
    key_ = static_cast<key_t>(0x41000000 + ::getpid() * 64 + (counter++ % 64));
    if (int q = plat::msgget(key_, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
    plat::host::set_msg_queue_key(key_);
    audio_record_.emplace(false);
    {
      std::lock_guard<std::mutex> g(g_calls_lock);
      g_calls.clear();
    }
    g_close_ms = 0;
    card_ = plat::host::root() + "/mnt/SD0";
  }
  void TearDown() override {
    g_hold_open.release();
    g_hold_ev_close.release();
    restore_card();
    if (cameras_running_) stop_cameras();
    deinit_recoding();
    audio_record_.reset();
    SystemMsgQueueRemove();
    plat::host::set_msg_queue_key(-1);
    GetConfigRunTime()->RecMan.ReocrdMode = 0x30;
    EncoderBoardTest::TearDown();
  }

  // The encoder at a small size, the queue mapped, the manager started.
  void start(int record_mode = 0x30) {
    GetConfigRunTime()->RecMan.ReocrdMode = static_cast<uint8_t>(record_mode);
    const int fd = start_encoder(320, 180);
    StdoutCapture quiet;
    ASSERT_EQ(data_queue_init(0, fd, 10), 1);
    ASSERT_EQ(init_recoding_with(kFakeSet), 1);
    ASSERT_NE(record_manager, nullptr);
  }

  // Sends an acknowledged command and waits for its acknowledgement.
  void command(int cmd, int arg = 0) {
    ASSERT_EQ(_XApp_SendRecordMsg(cmd, arg), 0);
    ASSERT_TRUE(eventually([&] { return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING; })) << "no acknowledgement of " << cmd;
    EXPECT_EQ(MsgQueueAckBuf[cmd], MSG_ACK_DONE);
  }
  // 601 is never acknowledged; a mode change to the mode in force changes
  // nothing and is, so the next command waits until 601 was handled.
  void event_start() {
    ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_START, 0), 0);
    command(MSG_RECORD_CHANGE_MODE,
            static_cast<int>((XApp_GetRecordMode() & RECORD_MODE_PARKING) ? RECORD_MODE_PARKING : RECORD_MODE_NORMAL));
  }

  void pull_card() {
    std::filesystem::rename(card_, card_ + ".out");
    card_status_.pulled();
  }
  void restore_card() {
    std::error_code ec;
    if (std::filesystem::exists(card_ + ".out", ec)) std::filesystem::rename(card_ + ".out", card_);
    card_status_.set(DISK_READY);
  }

  void start_cameras() {
    ASSERT_EQ(cam::start(0), 0);
    ASSERT_EQ(cam::start(1), 0);
    cameras_running_ = true;
  }
  void stop_cameras() {
    cam::stop(0);
    cam::stop(1);
    cameras_running_ = false;
  }

  // Capture time of the newest record in the queue.
  uint64_t newest() const { return records().empty() ? 0 : stamp(records().back().h); }

  key_t key_ = -1;
  std::string card_;
  CardStatus card_status_;
  bool cameras_running_ = false;
};

TEST_F(RecordManagerTest, CommandsCallTheWriterSlotsAndSetTheStatus) {
  struct Step {
    int cmd, arg;
    uint32_t status;
    std::vector<std::string> slots;  // the calls the command makes, in order
  };
  struct Case {
    const char* what;
    int record_mode;
    std::vector<Step> steps;
  } cases[] = {
      {"continuous recording on",
       0x30,
       {
           {600, 0, 0x10000001, {"open"}},
           {601, 0, 0x10000003, {"ev_path:0", "ev_open", "close"}},
           {601, 0, 0x10000003, {}},  // an event file is open: refused
           {602, 1, 0x10000001, {"ev_close", "open"}},
           {603, int(RECORD_MODE_PARKING), 0x20000000, {}},  // no file opened or closed
           {601, 0, 0x20000002, {"ev_path:8", "ev_open"}},
           {602, 1, 0x20000000, {"ev_close"}},  // parking: no normal file after the flush
           {604, 0, 0, {}},
           {604, 0, 0, {}},  // closed already: acknowledged only
           {603, int(RECORD_MODE_PARKING), 0x20000000, {}},
           {600, 0, 0x20000000, {}},  // parking stays; no normal file
           {603, int(RECORD_MODE_NORMAL), 0x10000001, {}},
           {604, 0, 0, {"close"}},
       }},
      {"continuous recording off",
       0x20,
       {
           {600, 0, 0x10000000, {}},
           {601, 0, 0x10000002, {"ev_path:0", "ev_open", "close"}},
           {602, 1, 0x10000000, {"ev_close"}},
           {603, int(RECORD_MODE_PARKING), 0x20000000, {}},
           {603, int(RECORD_MODE_NORMAL), 0x10000000, {}},
           {604, 0, 0, {}},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.record_mode);
    StdoutCapture out;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("command " + std::to_string(s.cmd) + " " + std::to_string(s.arg));
      const size_t before = calls().size();
      if (s.cmd == MSG_RECORD_EVENT_START)
        event_start();
      else
        command(s.cmd, s.arg);
      EXPECT_EQ(XApp_GetRecordMode(), s.status);
      EXPECT_EQ(slots_without_data(calls(), before), s.slots);
      if (s.cmd == MSG_RECORD_READY || s.cmd == MSG_RECORD_CLOSE) {
        const bool readers = s.cmd == MSG_RECORD_READY;
        EXPECT_EQ(record_manager->normal_pop_id >= 0, readers);
        EXPECT_EQ(record_manager->event_pop_id >= 0, readers);
      }
    }
    out.text();
    deinit_recoding();
    data_queue_destroy();
  }
}

TEST_F(RecordManagerTest, ReadyWithoutCardDoesNothingButAcknowledge) {
  start();
  StdoutCapture quiet;
  pull_card();
  command(MSG_RECORD_READY);
  EXPECT_EQ(XApp_GetRecordMode(), 0u);
  EXPECT_LT(record_manager->normal_pop_id, 0);
  EXPECT_LT(record_manager->event_pop_id, 0);
  EXPECT_FALSE(std::filesystem::exists(card_)) << "nothing is made on a missing card";
  EXPECT_TRUE(calls().empty());
}

TEST_F(RecordManagerTest, ReadyMakesTheCardFoldersAndAnEventReaderWithThePreEventReplay) {
  start();
  StdoutCapture quiet;
  command(MSG_RECORD_READY);
  for (const char* dir : {"NORMAL", "EVENT", "PARK", "MANUAL", "CAPTURE", "WALLPAPER", "SYSTEM"})
    EXPECT_TRUE(std::filesystem::is_directory(card_ + "/" + dir)) << dir;
  // A ready command again, five more times: the readers are replaced, not
  // added, and the event reader keeps its role whatever its slot.
  for (int i = 0; i < 5; ++i) command(MSG_RECORD_READY);
  EXPECT_EQ(data_queue_status->pop_count, 2);
  const int normal = record_manager->normal_pop_id, event = record_manager->event_pop_id;
  ASSERT_GE(normal, 0);
  ASSERT_GE(event, 0);
  EXPECT_EQ(data_queue_status->pop[normal]->channel_mask, 3u);
  EXPECT_EQ(data_queue_status->pop[event]->channel_mask, 3u);

  feed(450, 3);  // 15 s
  event_start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(data_queue_status->slot_lock);
    return data_queue_status->pop[event] && data_queue_status->pop[event]->reset == 0;
  }));
  EXPECT_EQ(data_queue_status->pop[event]->pre_buff, 770) << "two cameras at 30 and audio: eleven seconds";
}

TEST_F(RecordManagerTest, EventFileStartsBeforeTheTriggerAndEndsAfterItsPostEventPart) {
  start();
  StdoutCapture quiet;
  command(MSG_RECORD_READY);
  feed(450, 3);  // 15 s before the trigger
  const uint64_t trigger = newest();
  event_start();
  // The event reader rewinds from the newest entry at its first pop.
  feed(1);
  const int event_reader = record_manager->event_pop_id;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(data_queue_status->slot_lock);
    return data_queue_status->pop[event_reader]->reset == 0;
  }));
  feed(60, 3);
  auto caught_up = [this] {
    const auto all = calls();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->slot == "ev_data") return stamp(it->h) == newest();
    return false;
  };
  ASSERT_TRUE(eventually(caught_up));

  // The stop asks for the event end time: the post-event part lasts until
  // a second past the newest frame.
  const uint32_t end = static_cast<uint32_t>(newest() / 1000) + 1;
  // The end time lives in the event manager's state; its thread is not
  // needed here.
  event_manager_t events;
  event_manager = &events;
  struct Restore {
    ~Restore() { event_manager = nullptr; }
  } restore;
  set_event_endtime(end - static_cast<uint32_t>(CfgReadSensorPostRecTime()));
  ASSERT_EQ(get_event_endtime(), end);
  ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_STOP, 0), 0);
  for (int i = 0; i < 1000 && MsgQueueAckBuf[MSG_RECORD_EVENT_STOP] == MSG_ACK_PENDING; ++i) feed(6, 3);
  ASSERT_EQ(MsgQueueAckBuf[MSG_RECORD_EVENT_STOP], MSG_ACK_DONE);
  EXPECT_EQ(XApp_GetRecordMode(), 0x10000001u);

  const auto all = calls();
  std::vector<Call> event;
  size_t ev_close = 0, reopen = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].slot == "ev_data") event.push_back(all[i]);
    if (all[i].slot == "ev_close") ev_close = i;
    if (all[i].slot == "open" && ev_close) reopen = i;
  }
  ASSERT_GT(event.size(), 100u);
  ASSERT_GT(ev_close, 0u);
  EXPECT_GT(reopen, ev_close) << "the normal file opens again after the flush";
  // The pre-event part: at least ten seconds before the trigger, each
  // camera from an I-picture.
  EXPECT_LE(stamp(event.front().h) + 10000, trigger);
  bool seen[2] = {false, false};
  for (const auto& c : event)
    if (c.h.v_length && c.h.v_ch_id_l < 2 && !seen[c.h.v_ch_id_l]) {
      seen[c.h.v_ch_id_l] = true;
      EXPECT_EQ(c.h.vop_type, 1u) << "camera " << c.h.v_ch_id_l;
    }
  EXPECT_TRUE(seen[0] && seen[1]);
  // The post-event part: every record up to the end time, then the first
  // one past it, then the close.
  for (size_t i = 0; i + 1 < event.size(); ++i) ASSERT_LE(event[i].h.time, end) << "record " << i;
  EXPECT_GT(event.back().h.time, end);
  for (size_t i = ev_close + 1; i < all.size(); ++i) EXPECT_NE(all[i].slot, "ev_data");
}

// The next normal file starts with the event file's last pictures, for
// both cameras, also when more than a second of frames has come since the
// event file ended before the manager takes it up.
TEST_F(RecordManagerTest, NormalFileAfterAnEventGoesOnFromTheEventFilesEnd) {
  struct Case {
    const char* what;
    Hold* late;  // where two seconds of frames arrive before the manager goes on
  } cases[] = {
      {"the event file's close takes long", &g_hold_ev_close},
      {"the manager opens the normal file late", &g_hold_open},
  };
  event_manager_t events;
  event_manager = &events;
  struct Restore {
    ~Restore() { event_manager = nullptr; }
  } restore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    StdoutCapture quiet;
    command(MSG_RECORD_READY);
    feed(450, 3);
    event_start();
    feed(1);
    const int event_reader = record_manager->event_pop_id;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(data_queue_status->slot_lock);
      return data_queue_status->pop[event_reader]->reset == 0;
    }));
    feed(60, 3);
    // The post-event part ends a second past the newest frame.
    set_event_endtime(static_cast<uint32_t>(newest() / 1000) + 1 - static_cast<uint32_t>(CfgReadSensorPostRecTime()));
    c.late->arm();
    ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_STOP, 0), 0);
    for (int i = 0; i < 1000 && !c.late->entered(); ++i) feed(6, 3);
    ASSERT_TRUE(c.late->entered());
    feed(60, 3);  // two seconds
    c.late->release();
    ASSERT_TRUE(eventually([] { return MsgQueueAckBuf[MSG_RECORD_EVENT_STOP] != MSG_ACK_PENDING; }));
    ASSERT_EQ(XApp_GetRecordMode(), 0x10000001u);
    ASSERT_TRUE(eventually([this] {
      const auto all = calls();
      return !all.empty() && all.back().slot == "data" && stamp(all.back().h) == newest();
    })) << "the normal file has caught up";

    const auto all = calls();
    size_t ev_close = 0, reopen = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].slot == "ev_close") ev_close = i;
      if (all[i].slot == "open" && ev_close) reopen = i;
    }
    ASSERT_GT(reopen, ev_close);
    for (unsigned cam = 0; cam < 2; ++cam) {
      SCOPED_TRACE("camera " + std::to_string(cam));
      uint64_t event_end = 0;
      std::vector<qv_fsh_t> normal;
      for (size_t i = 0; i < all.size(); ++i) {
        const qv_fsh_t& h = all[i].h;
        if (!h.v_length || h.v_ch_id_l != cam) continue;
        if (all[i].slot == "ev_data" && i < ev_close) event_end = stamp(h);
        if (all[i].slot == "data" && i > reopen) normal.push_back(h);
      }
      ASSERT_GT(event_end, 0u);
      ASSERT_FALSE(normal.empty());
      EXPECT_EQ(normal.front().vop_type, 1u);
      EXPECT_LE(stamp(normal.front()), event_end) << "pictures in neither file";
      // From there on, every picture of the camera.
      for (size_t i = 1; i < normal.size(); ++i) ASSERT_LE(stamp(normal[i]) - stamp(normal[i - 1]), 34u) << i;
    }
    quiet.text();
    deinit_recoding();
    data_queue_destroy();
    std::lock_guard<std::mutex> g(g_calls_lock);
    g_calls.clear();
  }
}

TEST_F(RecordManagerTest, CloseLeavesNoWriterCallAfterTheFileIsClosed) {
  struct Case {
    const char* what;
    bool event;
    const char* closed;
    const char* data;
  } cases[] = {{"normal file", false, "close", "data"}, {"event file", true, "ev_close", "ev_data"}};
  start();
  g_close_ms = 50;
  start_cameras();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture quiet;
    command(MSG_RECORD_READY);
    if (c.event) event_start();
    const size_t at = calls().size();
    ASSERT_TRUE(eventually([&] {
      const auto all = calls();
      for (size_t i = at; i < all.size(); ++i)
        if (all[i].slot == c.data) return true;
      return false;
    })) << "frames are being written";
    command(MSG_RECORD_CLOSE);
    EXPECT_EQ(XApp_GetRecordMode(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto all = calls();
    size_t closed = 0;
    for (size_t i = at; i < all.size(); ++i)
      if (all[i].slot == c.closed) closed = i;
    ASSERT_GT(closed, 0u);
    for (size_t i = closed; i < all.size(); ++i) EXPECT_NE(all[i].slot, c.data) << "call " << i;
    quiet.text();
  }
}

TEST_F(RecordManagerTest, PulledCardEndsAFlushThatWouldWaitForItsEndTime) {
  start();
  start_cameras();
  StdoutCapture quiet;
  command(MSG_RECORD_READY);
  event_start();
  ASSERT_TRUE(eventually([] { return !calls().empty() && calls().back().slot == "ev_data"; }));
  // The end is far away, and frames keep coming up to it.
  set_event_endtime(static_cast<uint32_t>(plat::time(nullptr)) + 100);
  ASSERT_EQ(_XApp_SendRecordMsg(MSG_RECORD_EVENT_STOP, 0), 0);
  ASSERT_TRUE(eventually([] { return (XApp_GetRecordMode() & RECORD_STATUS_EVENT_FLUSH) != 0; }));
  pull_card();
  ASSERT_TRUE(eventually([] { return MsgQueueAckBuf[MSG_RECORD_EVENT_STOP] != MSG_ACK_PENDING; }, 20000))
      << "the manager still waits for the flush";
  EXPECT_EQ(XApp_GetRecordMode() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSH), 0u);
  bool closed = false;
  for (const auto& c : calls()) closed = closed || c.slot == "ev_close";
  EXPECT_TRUE(closed);
  quiet.text();
}

TEST_F(RecordManagerTest, EventThreadWithoutReaderDoesNotSpin) {
  start();
  StdoutCapture quiet;
  // Parking mode without a ready command: an event file but no readers.
  command(MSG_RECORD_CHANGE_MODE, int(RECORD_MODE_PARKING));
  event_start();
  ASSERT_EQ(XApp_GetRecordMode(), 0x20000002u);
  ASSERT_LT(record_manager->event_pop_id, 0);
  clockid_t cpu;
  ASSERT_EQ(pthread_getcpuclockid(record_manager->event_thread, &cpu), 0);
  auto used_ns = [&] {
    timespec t{};
    clock_gettime(cpu, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  const int64_t before = used_ns();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A spinning thread takes most of a second of processor time; one that
  // pauses 200 ms per turn, a few microseconds.
  EXPECT_LT(used_ns() - before, 100000000);
}

// The device table's network switch 1 streams the normal reader's frames
// into the live stream's ring, when the queue was opened with one; without
// it the frames are recorded rather than dropped.
TEST_F(RecordManagerTest, NetworkSwitchStreamsOnlyIntoALiveStreamRingThatExists) {
  struct Case {
    const char* what;
    int network_mode;
    bool streamed;
  } cases[] = {
      {"no ring: recording goes on", 0, false},
      {"the RTSP ring", 1, true},
  };
  FakeRunner runner(plat::msgget(key_, IPC_CREAT | 0666));
  DeviceConfig* dev = SystemDeviceGetDeviceConfig();
  const uint8_t before = dev->networkUse;
  struct Restore {
    DeviceConfig* dev;
    uint8_t value;
    ~Restore() { dev->networkUse = value; }
  } restore{dev, before};
  dev->networkUse = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = start_encoder(320, 180);
    {
      StdoutCapture quiet;
      ASSERT_EQ(data_queue_init(c.network_mode, fd, 10), 1);
      ASSERT_EQ(init_recoding_with(kFakeSet), 1);
    }
    StdoutCapture quiet;
    command(MSG_RECORD_READY);
    // The normal reader's rewind at its first pop, then two seconds.
    const int reader = record_manager->normal_pop_id;
    feed(1);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(data_queue_status->slot_lock);
      return data_queue_status->pop[reader]->reset == 0;
    }));
    feed(60, 3);
    ASSERT_TRUE(eventually([&] { return (data_queue_get_popid(reader) + 1u) % QV_QUEUE_ENTRIES == q_->push_id; }));
    // The threads end before the ring is looked at.
    deinit_recoding();
    size_t written = 0;
    for (const auto& call : calls()) written += call.slot == "data" ? 1 : 0;
    ASSERT_EQ(data_queue_rtsp_ready(), c.streamed ? 1 : 0);
    if (c.streamed) {
      EXPECT_EQ(written, 0u);
      // Every record from the replay's first I-picture on: both cameras'
      // pictures behind headers of the ring's own.
      const data_queue_status_t* ring = data_queue_status_rtsp;
      ASSERT_GT(ring->head->push_id, 100u);
      bool cams[2] = {false, false};
      for (uint32_t i = 0; i < ring->head->push_id; ++i) {
        qv_fsh_t h;
        std::memcpy(&h, ring->buffer + ring->table[i].data_offset, sizeof h);
        ASSERT_EQ(h.startcode, QV_FSH_STARTCODE);
        ASSERT_EQ(h.fld_split, 1u);
        if (h.v_length && h.v_ch_id_l < 2) cams[h.v_ch_id_l] = true;
      }
      EXPECT_TRUE(cams[0] && cams[1]);
    } else {
      EXPECT_GT(written, 100u);
    }
    quiet.text();
    data_queue_destroy();
    std::lock_guard<std::mutex> g(g_calls_lock);
    g_calls.clear();
  }
}

// With the record file-type setting 0 the recorder installs the AV2
// writers: the queue the encoder module fills (with x264 behind it) goes
// record for record into an AV2 file with its index, and each camera's
// pictures decode.
TEST_F(RecordManagerTest, FileTypeZeroRecordsTheQueueIntoAv2Files) {
  const std::string conf = plat::host::root() + "/state/board.conf";
  std::ofstream(conf) << "codec=x264\n";
  struct Restore {
    std::string conf;
    ~Restore() {
      std::remove(conf.c_str());
      GetConfigRunTime()->RecMan.bAVI = 1;
    }
  } restore{conf};
  GetConfigRunTime()->RecMan.ReocrdMode = 0x30;
  GetConfigRunTime()->RecMan.bAVI = 0;
  const int fd = start_encoder(320, 180, 176, 144);
  {
    StdoutCapture quiet;
    ASSERT_EQ(data_queue_init(0, fd, 10), 1);
    ASSERT_EQ(init_recoding(), 1);
  }
  StdoutCapture quiet;
  command(MSG_RECORD_READY);
  feed(150, 3);  // five seconds, with sound
  const int reader = record_manager->normal_pop_id;
  // The reader keeps the index of the record it handed out last.
  ASSERT_TRUE(eventually([&] { return (data_queue_get_popid(reader) + 1u) % QV_QUEUE_ENTRIES == q_->push_id; }));
  command(MSG_RECORD_CLOSE);
  quiet.text();

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(card_ + "/NORMAL")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  const Av2Walk w = walk_av2(card_ + "/NORMAL/" + names[0]);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(av2_index_problems(w, 0), "");
  EXPECT_EQ(names[0], av2_final_name(0, av2_headers(w), 'I'));
  // The file's records are the queue's from the reader's first on: the
  // sound, and both cameras', each from its first I-frame (where the
  // reader starts it).
  ASSERT_FALSE(w.records.empty());
  const std::vector<QueueRecord> all = records();
  size_t from = 0;
  while (from < all.size() && std::memcmp(&all[from].h, &w.records[0].h, sizeof(qv_fsh_t)) != 0) ++from;
  ASSERT_LT(from, all.size());
  std::vector<QueueRecord> queued;
  bool started[2] = {false, false};
  for (size_t i = from; i < all.size(); ++i) {
    const QueueRecord& r = all[i];
    const unsigned ch = r.h.v_ch_id_l;
    if (!r.audio() && (ch >= 2 || (!started[ch] && r.h.vop_type != 1))) continue;
    if (!r.audio()) started[ch] = true;
    queued.push_back(r);
  }
  ASSERT_EQ(w.records.size(), queued.size());
  for (size_t i = 0; i < queued.size(); ++i)
    ASSERT_EQ(std::memcmp(&queued[i].h, &w.records[i].h, sizeof(qv_fsh_t)), 0) << "record " << i;
  size_t sound = 0;
  for (const auto& r : w.records) sound += r.h.a_length ? 1 : 0;
  EXPECT_GT(sound, 0u);
  for (unsigned ch = 0; ch < 2; ++ch) {
    size_t pictures = 0;
    const auto h264 = av2_camera_stream(w, ch, &pictures);
    EXPECT_GT(pictures, 100u) << "camera " << ch;
    const FfmpegDecode d = ffmpeg_decode_h264(h264, plat::host::root() + "/tmpdir/camera.h264");
    EXPECT_EQ(d.status, 0) << "camera " << ch;
    EXPECT_EQ(d.errors, "") << "camera " << ch;
    EXPECT_EQ(d.pictures, pictures) << "camera " << ch;
  }
}

}  // namespace
