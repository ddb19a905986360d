// The event manager's thread against a record manager played by the test:
// which record commands each event command sends, how it is acknowledged
// (a refusal is not reported as done), the start and stop checks of the
// triggers, manual expiry on the board clock and the mode change.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card_status.h"
#include "event/event_manager.h"
#include "not_yet_built.h"
#include "own_queue.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "sandbox_fixture.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

namespace {

// Runs the event manager against a scripted peer on a message queue of the test's own and compares
// the record commands it sends, in order, with an expected list. A command goes from the test to
// the event manager's thread, on to FakeRecordManager, which notes it and sets an acknowledgement
// word, and back to the waiting test. The status word, acknowledgement words and global manager
// pointers are shared between these threads, so tests poll with eventually(), which retries every
// 10 ms and returns the condition's final value. The start and stop checks are instead called
// directly on a local event manager, without a thread.
bool eventually(const std::function<bool()>& done, int limit_ms = 10000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

struct Sent {
  int cmd;
  int arg;
  // Lets EXPECT_EQ compare whole vectors, so a missing, extra or reordered command fails a test.
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) { *os << s.cmd << "/" << s.arg; }

// Takes the record commands, notes them, answers as told and keeps the
// status word as the record manager would.
class FakeRecordManager {
 public:
  FakeRecordManager() {
    // The pointer is set before the thread starts. The thread is started in the body, not in an
    // initializer, because thread_ is declared before stop_, lock_ and sent_, which run() uses at
    // once.
    record_manager = &state_;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRecordManager() {
    stop_ = true;
    // The join comes before the pointer is cleared and the members go, since run() works on them
    // until it sees stop_.
    thread_.join();
    record_manager = nullptr;
  }
  // Holds one command at a time; a later call replaces the earlier one, and -1 matches no command
  // used here.
  void refuse(int cmd) { refused_ = cmd; }
  void set_status(uint32_t s) { state_.status = s; }
  // Returns a copy made under the lock, so a test can compare it while the thread goes on
  // appending.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    sent_.clear();
  }

 private:
  void run() {
    while (!stop_) {
      SystemMsg m;
      // An empty queue and a failed receive are treated alike: pause briefly, then look at stop_
      // again.
      if (SystemMsgQueueRcv(&m, MSGTYPE_RECORD_MANAGER, 1) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      {
        // The command is noted before it is answered, so a sender that has its acknowledgement can
        // rely on finding it in sent(). Refused commands are noted too, which is why StartRefused
        // expects {600, 0}.
        std::lock_guard<std::mutex> g(lock_);
        sent_.push_back({m.cmd, m.arg2});
      }
      // A refusal leaves the status word as it was; only the acknowledgement tells the sender.
      if (m.cmd == refused_) {
        _XApp_MsgAckSet(m.cmd, MSG_ACK_FAILED);
        continue;
      }
      const uint32_t mode = state_.status & RECORD_MODE_MASK;
      switch (m.cmd) {
        case MSG_RECORD_READY:
          // Keeps a mode that is already set and falls back to normal. From 0 the word becomes
          // RECORD_MODE_NORMAL | 1; from parking it stays RECORD_MODE_PARKING with the low bit
          // clear.
          state_.status = (mode ? mode : RECORD_MODE_NORMAL) | (mode == RECORD_MODE_PARKING ? 0u : 1u);
          break;
        case MSG_RECORD_EVENT_START:
          state_.status = state_.status | RECORD_STATUS_EVENT;
          continue;  // never acknowledged
        case MSG_RECORD_EVENT_STOP:
          state_.status = state_.status & ~RECORD_STATUS_EVENT;
          break;
        case MSG_RECORD_CHANGE_MODE:
          // The argument replaces the whole word, so the mode is changed without any recording or
          // event bit; a following 600 sets the low bit again for normal mode.
          state_.status = static_cast<uint32_t>(m.arg2);
          NowModeChangedAck = 0;
          break;
        case MSG_RECORD_CLOSE:
          state_.status = 0;
          NowModeChangedAck = 0;
          break;
        default:
          break;
      }
      // Set after the status word has changed, so a sender that waits for it reads the new state.
      // Commands without a case of their own are also answered as done.
      _XApp_MsgAckSet(m.cmd, MSG_ACK_DONE);
    }
  }

  // Zeroed, so nothing is recording until a test calls set_status() or a 600 arrives.
  record_manager_t state_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{-1};
  // Guards sent_, which the fake's thread appends to while the test reads or clears it.
  std::mutex lock_;
  std::vector<Sent> sent_;
};

class EventManagerTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The queue has to exist before the fake, whose constructor starts a thread that receives from
    // it straight away.
    queue_ = std::make_unique<OwnQueue>(0x42000000);
    // The range spans the event commands and the record commands, so an answer left by an earlier
    // test cannot end a wait in this one.
    for (int cmd = 300; cmd <= 604; ++cmd) _XApp_MsgAckSet(cmd, MSG_ACK_PENDING);
    records_ = std::make_unique<FakeRecordManager>();
  }
  void TearDown() override {
    if (event_manager) {
      // Both threads are told to end and waited for before event_manager is deleted, because they
      // may still be using it.
      for (int slot : {THREAD_ID_EVENT_MANAGER, THREAD_ID_KEYPAD}) XApp_ThreadStatus_SetCmd(slot, THREAD_CMD_DIE);
      eventually([] {
        return XApp_ThreadStatus_GetSta(THREAD_ID_EVENT_MANAGER) == 0 && XApp_ThreadStatus_GetSta(THREAD_ID_KEYPAD) == 0;
      });
      // Clears the die command, so that threads started by the next test do not find it waiting.
      for (int slot : {THREAD_ID_EVENT_MANAGER, THREAD_ID_KEYPAD}) XApp_ThreadStatus_SetCmd(slot, 0);
      delete event_manager;
      event_manager = nullptr;
    }
    // Joins the fake's thread while the queue it reads still exists; the queue goes further down.
    records_.reset();
    plat::host::set_clock_offset_us(0 * 1000000LL);
    queue_.reset();
    SandboxTest::TearDown();
  }

  void start() {
    ASSERT_EQ(init_event_manager(), 1);
    ASSERT_TRUE(eventually([] { return XApp_ThreadStatus_GetSta(THREAD_ID_EVENT_MANAGER) == 1; }));
  }
  // Sends an event command and waits for its acknowledgement.
  uint32_t command(int cmd, int arg = 0) {
    EXPECT_EQ(_XApp_SendEventMsg(cmd, arg), 0);
    eventually([cmd] { return _XApp_MsgAckGet(cmd) != MSG_ACK_PENDING; });
    return _XApp_MsgAckGet(cmd);
  }
  // Sends an unacknowledged event command; the thread has handled it once
  // the record commands expected have been seen (or a moment has passed).
  void post(int cmd, size_t expect_sent) {
    SystemMsg m{MSGTYPE_EVENT_MANAGER, cmd, 0, 0};
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);
    if (expect_sent == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    else
      eventually([&] { return records_->sent().size() >= expect_sent; });
  }
  // Starts while recording, with a shock pending on the test's own trigger
  // as the G-sensor thread leaves it before it sends 305. Its time.
  int32_t start_with_shock(event_trigger_t* shock) {
    records_->set_status(RECORD_MODE_NORMAL | RECORD_STATUS_NORMAL);
    // Has to come before the trigger is attached, since event_manager is set up by it.
    start();
    shock->type = QV_EVENT_TYPE_GSENSOR;
    event_manager->gsensor = shock;
    const int32_t now = static_cast<int32_t>(plat::time(nullptr));
    shock->start_t = now;
    shock->end_t = now + 10;
    return now;
  }
  void remove_card() {
    std::filesystem::rename(host("/mnt/SD0"), host("/mnt/SD0.out"));
    card_status_.pulled();
  }

  CardStatus card_status_;
  std::unique_ptr<FakeRecordManager> records_;
  std::unique_ptr<OwnQueue> queue_;
};

constexpr uint32_t kRecording = RECORD_MODE_NORMAL | RECORD_STATUS_NORMAL;

// ---- commands and their acknowledgements ------------------------------------------------
struct CommandCase {
  const char* name;
  int cmd;
  int arg;
  uint32_t status_before;  // the record manager's status word
  bool card;
  int refused;  // a record command the record manager refuses, or -1
  uint32_t ack;
  // The full list in order; an empty one means that no record command may be sent at all.
  std::vector<Sent> sent;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Commands : public EventManagerTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, SendTheRecordCommandsAndAcknowledgeAsTheOutcomeWas) {
  const CommandCase& c = GetParam();
  // Status, refusal and card are all settled before the thread starts, so its first command
  // already meets them.
  records_->set_status(c.status_before);
  records_->refuse(c.refused);
  if (!c.card) remove_card();
  start();
  EXPECT_EQ(command(c.cmd, c.arg), c.ack);
  // The record commands that follow an acknowledgement have had their turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(records_->sent(), c.sent);
}

// In StopRefused, for example, 300 makes the event manager send 604, the fake notes and refuses
// it, and 300 itself must then be acknowledged as failed. The name function supplies the test
// name's suffix, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Commands,
    ::testing::Values(
        CommandCase{"StartRecording", 301, 0, 0, true, -1, MSG_ACK_DONE, {{600, 0}}},
        CommandCase{"StartRefused", 301, 0, 0, true, 600, MSG_ACK_FAILED, {{600, 0}}},
        CommandCase{"StartWithoutCard", 301, 0, 0, false, -1, MSG_ACK_FAILED, {}},
        CommandCase{"StopWhileNothingRecords", 300, 0, 0, true, -1, MSG_ACK_DONE, {}},
        CommandCase{"StopAtShutdown", 300, 1, kRecording, true, -1, MSG_ACK_DONE, {{604, 1}}},
        CommandCase{"StopRefused", 300, 0, kRecording, true, 604, MSG_ACK_FAILED, {{604, 0}}},
        CommandCase{"StopWithoutCard", 300, 0, kRecording, false, -1, MSG_ACK_FAILED, {}},
        CommandCase{"Manual", 303, 0, kRecording, true, -1, MSG_ACK_DONE, {{601, 0}}},
        CommandCase{"ManualWithoutCard", 303, 0, kRecording, false, -1, MSG_ACK_FAILED, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventManagerTest, StartEnablesSensorEventsAndStopDisablesThem) {
  start();
  EXPECT_EQ(_XApp_GetEnableSensorEvent(), 0);
  ASSERT_EQ(command(301), MSG_ACK_DONE);
  // Read without a further wait, so the flag must already be changed when the acknowledgement is
  // set.
  EXPECT_EQ(_XApp_GetEnableSensorEvent(), 1);
  ASSERT_EQ(command(300), MSG_ACK_DONE);
  EXPECT_EQ(_XApp_GetEnableSensorEvent(), 0);
}

// ---- start and stop checks -----------------------------------------------------------------
struct CheckCase {
  const char* name;
  uint32_t bits_before;
  uint32_t trigger_type;
  int start_result;
  uint32_t bits_after_start;
  bool trigger_cleared;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StartCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartCheck, TakesOverExtendsOrRefusesTheTrigger) {
  const CheckCase& c = GetParam();
  event_manager_t em;
  em.status = c.bits_before;
  // The event runs from 100 to 150 and the trigger from 120 to 170, so an end of 170 afterwards
  // can only have come from the trigger.
  em.start_t = 100;
  em.end_t = 150;
  event_manager = &em;
  event_trigger_t t;
  t.type = c.trigger_type;
  t.start_t = 120;
  t.end_t = 170;
  EXPECT_EQ(__check_event_start(&t), c.start_result);
  EXPECT_EQ(em.status.load(), c.bits_after_start);
  // Whether it took over or extended, the event now lasts until the later end.
  if (!c.trigger_cleared) {
    EXPECT_EQ(em.end_t.load(), 170);
  }
  // A start time of 0 marks a trigger as cleared. Among the cases only a shock during a manual
  // event ends that way.
  EXPECT_EQ(t.start_t.load() == 0, c.trigger_cleared);
  event_manager = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartCheck,
    ::testing::Values(CheckCase{"ShockWithNoEvent", 0, 1, 1, 1, false},
                      CheckCase{"ShockDuringMotion", 2, 1, 0, 3, false},
                      CheckCase{"MotionDuringShock", 1, 2, 0, 3, false},
                      CheckCase{"ManualDuringShock", 1, 4, 1, 4, false},
                      CheckCase{"ShockDuringManual", 4, 1, 0, 4, true},
                      CheckCase{"ManualDuringManual", 4, 4, 1, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopCheck, EndsTheFileOnlyOnceTheEndTimeHasPassed) {
  event_manager_t em;
  event_manager = &em;
  const int32_t now = static_cast<int32_t>(plat::time(nullptr));
  event_trigger_t shock;
  shock.type = QV_EVENT_TYPE_GSENSOR;

  em.status = 3;  // shock and motion
  // The end is still ahead and motion remains, so the check returns 0 while taking the shock's
  // bit: 3 becomes 2.
  em.end_t = now + 5;
  EXPECT_EQ(__check_event_stop(&shock), 0);
  EXPECT_EQ(em.status.load(), 2u) << "the shock's bit goes, the motion event goes on";

  em.status = 1;
  // The last bit goes and the end has passed, so this time the check returns 1.
  em.end_t = now - 1;
  EXPECT_EQ(__check_event_stop(&shock), 1);
  EXPECT_EQ(em.status.load(), 0u);

  // A manual event is not ended by another source, nor before its end.
  em.manual.type = QV_EVENT_TYPE_MANUAL;
  em.status = 4;
  em.end_t = now + 5;
  EXPECT_EQ(__check_event_stop(&shock), 0);
  EXPECT_EQ(__check_event_stop(&em.manual), 0);
  EXPECT_EQ(em.status.load(), 4u);
  em.end_t = now - 1;
  EXPECT_EQ(__check_event_stop(&em.manual), 1);
  EXPECT_EQ(em.status.load(), 0u);

  testing::internal::CaptureStdout();
  // The manual stop above left no bits set, so there is nothing to end: the check prints its error
  // and returns 0.
  EXPECT_EQ(__check_event_stop(&shock), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR Nothing to stop event!"), std::string::npos);
  event_manager = nullptr;
}

// ---- shocks, manual events and the mode change on the thread ---------------------------------------
TEST_F(EventManagerTest, ShockOpensAnEventFileAndItsEndClosesIt) {
  event_trigger_t shock;
  const int32_t now = start_with_shock(&shock);
  post(MSG_EVENT_GSENSOR_ON, 1);
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{601, 0}}));
  EXPECT_EQ(get_event_status(), QV_EVENT_TYPE_GSENSOR);
  EXPECT_EQ(led_get_status(), 16);

  // A second 305 while the event file is open is refused and clears the
  // trigger, so that the next shock reports again.
  shock.start_t = now + 1;
  post(MSG_EVENT_GSENSOR_ON, 0);
  EXPECT_TRUE(eventually([&] { return shock.start_t == 0; }));
  EXPECT_EQ(records_->sent().size(), 1u);

  // 306 before the end time keeps the file; after it, the file ends.
  post(MSG_EVENT_GSENSOR_OFF, 0);
  EXPECT_EQ(records_->sent().size(), 1u);
  EXPECT_EQ(get_event_status(), 0u) << "the stop check took the shock's bit";
}

TEST_F(EventManagerTest, ShockEndsTheFileAfterTheEventEndTime) {
  event_trigger_t shock;
  start_with_shock(&shock);
  post(MSG_EVENT_GSENSOR_ON, 1);
  // The shock's event ends 10 s after its start, so 11 s puts the clock just past it.
  plat::host::set_clock_offset_us(11 * 1000000LL);
  post(MSG_EVENT_GSENSOR_OFF, 2);
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{601, 0}, {602, 0}}));
  // Polled, because the 602 can be seen before the LED has changed.
  EXPECT_TRUE(eventually([] { return led_get_status() == 128; }));
}

TEST_F(EventManagerTest, ShockIsIgnoredWhileNothingRecords) {
  start();
  event_trigger_t shock;
  shock.type = QV_EVENT_TYPE_GSENSOR;
  event_manager->gsensor = &shock;
  // Any start other than 0 would do; it makes the clearing visible.
  shock.start_t = 5;
  shock.end_t = 15;
  post(MSG_EVENT_GSENSOR_ON, 0);
  EXPECT_TRUE(eventually([&] { return shock.start_t == 0; }));
  EXPECT_TRUE(records_->sent().empty());
}

TEST_F(EventManagerTest, ManualEventEndsOnTheFirstIdleTurnAfterItsEndTime) {
  records_->set_status(kRecording);
  start();
  ASSERT_EQ(command(303), MSG_ACK_DONE);
  EXPECT_EQ(get_event_status(), QV_EVENT_TYPE_MANUAL);
  EXPECT_EQ(led_get_status(), 64);
  // A second press during the manual event is skipped.
  ASSERT_EQ(command(303), MSG_ACK_DONE);
  records_->clear();
  // No stop command is posted. Moving the clock is enough for the thread to send the 602 by
  // itself.
  plat::host::set_clock_offset_us(11 * 1000000LL);
  ASSERT_TRUE(eventually([&] { return records_->sent().size() >= 1; }));
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{602, 0}}));
  EXPECT_EQ(get_event_status(), 0u);
}

TEST_F(EventManagerTest, ManualDuringShockAndMotionEndsTheRunningFileFirst) {
  records_->set_status(kRecording | RECORD_STATUS_EVENT);
  start();
  event_manager->status = QV_EVENT_TYPE_GSENSOR | QV_EVENT_TYPE_MOTION;
  // The end is kept ahead, so the 602 expected below comes from the manual command and not from
  // expiry. It carries 1, where an ordinary end carries 0.
  event_manager->end_t = static_cast<int32_t>(plat::time(nullptr)) + 10;
  ASSERT_EQ(command(303), MSG_ACK_DONE);
  ASSERT_TRUE(eventually([&] { return records_->sent().size() >= 2; }));
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{602, 1}, {601, 0}}));
  EXPECT_EQ(get_event_status(), QV_EVENT_TYPE_MANUAL);
}

TEST_F(EventManagerTest, ModeChangeClosesChangesModeAndStartsAgain) {
  records_->set_status(kRecording);
  start();
  // Gives the mode change an event state to clear; otherwise the check for 0 below would prove
  // nothing.
  event_manager->status = QV_EVENT_TYPE_GSENSOR;
  EXPECT_EQ(_XAppIf_StartParkingRecord(), 0);
  // Read as soon as the call returns, so the call must have seen all three steps through. The
  // fake's status goes to 0 on 604, to parking on 603, and stays parking on 600.
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{604, 1}, {603, static_cast<int>(RECORD_MODE_PARKING)}, {600, 0}}));
  EXPECT_EQ(get_record_system_mode(), RECORD_MODE_PARKING);
  EXPECT_EQ(get_event_status(), 0u) << "the mode change clears the event state";
  EXPECT_EQ(led_get_status(), 32);
  EXPECT_EQ(_XApp_GetEnableSensorEvent(), 1);

  records_->clear();
  EXPECT_EQ(_XAppIf_BackToNormalRecord(), 0);
  EXPECT_EQ(records_->sent(), (std::vector<Sent>{{604, 1}, {603, static_cast<int>(RECORD_MODE_NORMAL)}, {600, 0}}));
  EXPECT_EQ(get_record_system_mode(), RECORD_MODE_NORMAL);
  EXPECT_EQ(led_get_status(), 128);
}

TEST_F(EventManagerTest, ModeChangeWithoutCardOnlyReenablesSensorEvents) {
  records_->set_status(kRecording);
  remove_card();
  start();
  EXPECT_EQ(_XAppIf_StartParkingRecord(), 0);
  EXPECT_TRUE(records_->sent().empty());
  // A plain start leaves the flag at 0, so the 1 comes from the mode change call.
  EXPECT_EQ(_XApp_GetEnableSensorEvent(), 1);
}

// ---- sending -------------------------------------------------------------------------------------
TEST_F(EventManagerTest, AFailedSendMarksTheWordFailedAndIsReported) {
  // A full queue refuses the next message at once.
  SystemMsg filler{MSGTYPE_PLAYBACK_MANAGER, 1, 0, 0};
  // The filler is of a type the fake does not receive, so it stays in the queue and keeps it full.
  while (SystemMsgQueueSend(&filler) == 0) {
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(_XApp_SendEventMsg(303, 0), 1);
  EXPECT_EQ(_XApp_MsgAckGet(303), MSG_ACK_FAILED);
  // The queue is still full here; this function returns 0 where _XApp_SendEventMsg returns 1.
  EXPECT_EQ(send_power_off_msg(0), 0);
  EXPECT_EQ(_XApp_MsgAck_WaitSleepOut(303, 0, "full"), MSG_WAIT_FAILED) << "ends at once, unlimited or not";
  testing::internal::GetCapturedStderr();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("(MsgId:303)"), std::string::npos);
  // Takes the filler out again, so that later sends find room.
  SystemMsgQueueReset(MSGTYPE_PLAYBACK_MANAGER);
}

TEST(MsgAckWait, TellsDoneFailedAndTimedOutApart) {
  struct {
    uint32_t word;
    int result;
  } cases[] = {{MSG_ACK_DONE, MSG_WAIT_DONE}, {MSG_ACK_FAILED, MSG_WAIT_FAILED}, {MSG_ACK_PENDING, MSG_WAIT_TIMEOUT}};
  testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    // 2999 lies outside the range the fixture resets and its commands use, so this word belongs to
    // this test alone.
    _XApp_MsgAckSet(2999, c.word);
    EXPECT_EQ(_XApp_MsgAck_WaitSleepOut(2999, 2, "wait"), c.result) << c.word;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("### ERROR : Wait Msg Time Out (wait)"), std::string::npos);
  _XApp_MsgAckSet(2999, MSG_ACK_PENDING);
}

}  // namespace
