// The G-sensor thread on the board's accelerometer model: which motions
// are shocks at a given mode and level (only the spread within a second
// counts), the quiet turns after a start, and the begin and end commands
// it sends to the event manager.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../io/board_fixture.h"
#include "devices/accelerometer.h"
#include "devices/i2c_bus.h"
#include "event/event_gsensor.h"
#include "event/event_manager.h"
#include "own_queue.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

namespace {

namespace dev = sim::devices;

bool eventually(const std::function<bool()>& done, int limit_ms = 10000) {
  for (int waited = 0; !done() && waited < limit_ms; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

uint64_t samples_served() {
  const auto s = dev::accel_samples();
  return s.empty() ? 0 : s.back().index + 1;
}

class GSensorEventsTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    queue_ = std::make_unique<OwnQueue>(0x43000000);
    record_manager = &records_;
    _XApp_EnableSensorEvent(1);
  }
  void TearDown() override {
    event_deinit_gsensor();
    XApp_ThreadStatus_SetCmd(THREAD_ID_GSENSOR, 0);
    reset_event_gsensor_status();
    _XApp_SetGSensorSensVal(0, 0);
    _XApp_SetGSensorSensVal(1, 0);
    _XApp_EnableSensorEvent(0);
    record_manager = nullptr;
    plat::host::set_clock_offset_us(0);
    queue_.reset();
    BoardTest::TearDown();
  }

  // Starts the thread and waits until it tests shocks: 20 turns fill the
  // ring, 19 more settle.
  void start_and_settle() {
    ASSERT_NE(event_init_gsensor(), nullptr);
    ASSERT_TRUE(eventually([] { return samples_served() >= 45; }));
  }
  // The G-sensor commands sent to the event manager so far.
  std::vector<int> commands() {
    std::vector<int> out;
    SystemMsg m;
    while (SystemMsgQueueRcv(&m, MSGTYPE_EVENT_MANAGER, 1) > 0) out.push_back(m.cmd);
    return out;
  }
  // Lets the thread test the next second of samples.
  static void next_second() {
    const uint64_t from = samples_served();
    ASSERT_TRUE(eventually([from] { return samples_served() >= from + 25; }));
  }

  record_manager_t records_{};
  std::unique_ptr<OwnQueue> queue_;
};

struct MotionCase {
  const char* name;
  bool parking;
  int level;
  std::function<void()> before;  // the board before the thread starts
  std::function<void()> motion;
  bool shock;
};
void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class Motions : public GSensorEventsTest, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(Motions, AreShocksWhenTheirSpreadReachesTheThreshold) {
  const MotionCase& c = GetParam();
  records_.status = (c.parking ? RECORD_MODE_PARKING : RECORD_MODE_NORMAL) | (c.parking ? 0u : 1u);
  ASSERT_EQ(_XApp_SetGSensorSensVal(c.parking ? 1 : 0, c.level), 0);
  testing::internal::CaptureStdout();
  c.before();
  start_and_settle();
  EXPECT_TRUE(commands().empty());
  c.motion();
  next_second();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(commands(), c.shock ? std::vector<int>{MSG_EVENT_GSENSOR_ON} : std::vector<int>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Motions,
    ::testing::Values(
        // 1/64 g steps: 1.9 g is served as 1.90625 g, 1.921 g as 1.921875 g.
        MotionCase{"SteepTiltIsNoShock", false, 9, [] { dev::accel_set_tilt(1.9, -1.9, -1.9); }, [] {}, false},
        MotionCase{"JustUnderTheNormalThreshold", false, 0, [] {}, [] { dev::accel_shock(0, 1.9); }, false},
        MotionCase{"AtTheNormalThreshold", false, 0, [] {}, [] { dev::accel_shock(0, 1.921); }, true},
        MotionCase{"OnTheZAxis", false, 0, [] {}, [] { dev::accel_shock(2, 2.5); }, true},
        MotionCase{"VibrationUnderAMoreSensitiveLevel", false, 4, [] {}, [] { dev::accel_set_vibration(0.5); }, true},
        MotionCase{"VibrationUnderALessSensitiveLevel", false, 3, [] {}, [] { dev::accel_set_vibration(0.5); }, false},
        MotionCase{"SmallKnockWhileParked", true, 0, [] {}, [] { dev::accel_shock(1, 0.1); }, true},
        MotionCase{"SmallerKnockWhileParked", true, 0, [] {}, [] { dev::accel_shock(1, 0.05); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GSensorEventsTest, NothingIsReportedWhileTheRingFillsAndSettles) {
  records_.status = RECORD_MODE_NORMAL | 1u;
  testing::internal::CaptureStdout();
  // A strong shock from the first sample on, then quiet.
  dev::accel_shock(0, 3);
  ASSERT_NE(event_init_gsensor(), nullptr);
  ASSERT_TRUE(eventually([] { return samples_served() >= 45; }));
  EXPECT_TRUE(commands().empty());
  // A mode change restarts the settling turns: a shock within them goes
  // unreported (until it is the 20th turn's window).
  GSensor_ResetEventStabilizeTime();
  dev::accel_shock(0, 3);
  const uint64_t from = samples_served();
  ASSERT_TRUE(eventually([from] { return samples_served() >= from + 15; }));
  EXPECT_TRUE(commands().empty());
  next_second();
  commands();
  reset_event_gsensor_status();
  dev::accel_shock(0, 3);
  next_second();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(commands(), std::vector<int>{MSG_EVENT_GSENSOR_ON});
}

TEST_F(GSensorEventsTest, AShockBeginsOnceAndEndsWhenItsEventTimeHasPassed) {
  records_.status = RECORD_MODE_NORMAL | 1u;
  testing::internal::CaptureStdout();
  start_and_settle();
  dev::accel_shock(0, 3);
  next_second();
  dev::accel_shock(0, 3);  // pending: only its end moves
  next_second();
  EXPECT_EQ(commands(), std::vector<int>{MSG_EVENT_GSENSOR_ON});
  plat::host::set_clock_offset_us(11 * 1000000LL);
  next_second();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(commands(), std::vector<int>{MSG_EVENT_GSENSOR_OFF});
}

TEST_F(GSensorEventsTest, NoShockIsReportedWhileSensorEventsAreOff) {
  records_.status = RECORD_MODE_NORMAL | 1u;
  _XApp_EnableSensorEvent(0);
  testing::internal::CaptureStdout();
  start_and_settle();
  dev::accel_shock(0, 3);
  next_second();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(commands().empty());
}

TEST_F(GSensorEventsTest, LevelsOutsideTheTableAreRefused) {
  testing::internal::CaptureStdout();
  for (int level : {-1, 10, 1000}) {
    EXPECT_EQ(_XApp_SetGSensorSensVal(0, level), -1) << level;
    EXPECT_EQ(_XApp_SetGSensorSensVal(1, level), -1) << level;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(_XApp_SetGSensorSensVal(1, 9), 0);
}

TEST_F(GSensorEventsTest, WithoutAChipThereIsNoThreadAndNoTrigger) {
  {
    std::ofstream conf(host("/state/board.conf"), std::ios::app);
    conf << "gsensor=none\n";
  }
  dev::unregister_i2c_chip(dev::kAccelBus, dev::kAccelAddr7);
  dev::install_accelerometer();
  testing::internal::CaptureStdout();
  EXPECT_EQ(event_init_gsensor(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR gSensor INIT"), std::string::npos);
}

}  // namespace
