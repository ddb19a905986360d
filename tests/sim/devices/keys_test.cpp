// The board's three keys on their GPIO lines, as the recorder's key thread
// samples them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "devices/board_devices.h"
#include "devices/gpio_model.h"
#include "devices/keys.h"
#include "sandbox_fixture.h"

namespace {

using namespace sim::devices;
using namespace std::chrono_literals;

constexpr int kCodes[] = {31, 32, 33};

class KeysTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    install_board_devices();
  }
  void TearDown() override {
    install_keys();
    SandboxTest::TearDown();
  }
  // The three lines as the key thread reads them.
  static std::vector<int> lines() { return {gpio_level(4, 14), gpio_level(4, 15), gpio_level(4, 16)}; }
  // Expects a code from 31 to 33, which indexes the list directly: 32 gives {1, 0, 1}.
  static std::vector<int> only_down(int code) {
    std::vector<int> l{1, 1, 1};
    l[static_cast<size_t>(code - 31)] = 0;
    return l;
  }
};

TEST_F(KeysTest, APressHoldsItsLineLowForSeveralSamplesThenLetsGo) {
  EXPECT_EQ(lines(), (std::vector<int>{1, 1, 1})) << "idle high";
  // On the stepped clock the hold runs out by the steps below and not by real time, so the number
  // of low samples is exact.
  use_stepped_key_clock();
  for (int code : kCodes) {
    SCOPED_TRACE(code);
    // Without this the trace would still hold the changes of the previous key in the loop.
    clear_key_trace();
    ASSERT_TRUE(press_key(code));
    int low_samples = 0;
    // The bound of 100 ends the loop if the line never rises, and the count below then fails.
    while (lines() == only_down(code) && low_samples < 100) {
      ++low_samples;
      step_key_clock(50ms);  // the key thread's sampling period
    }
    EXPECT_GE(low_samples, 2);
    // Dividing two durations gives a plain number: how many sampling periods fit in the hold.
    EXPECT_EQ(low_samples, kKeyPressHold / 50ms);
    EXPECT_EQ(lines(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(key_changes(), (std::vector<KeyChange>{{code, true}, {code, false}}));
  }
}

TEST_F(KeysTest, DownHoldsUntilUp) {
  use_stepped_key_clock();
  ASSERT_TRUE(key_down(31));
  ASSERT_TRUE(press_key(33));
  ASSERT_TRUE(key_down(33));  // the press's release is dropped
  step_key_clock(10s);
  EXPECT_EQ(lines(), (std::vector<int>{0, 1, 0}));
  ASSERT_TRUE(key_up(31));
  EXPECT_EQ(lines(), (std::vector<int>{1, 1, 0}));
  // key_up ends a press early, with no clock step needed; the second key_up finds the key up and
  // adds nothing to the trace.
  ASSERT_TRUE(press_key(32));
  ASSERT_TRUE(key_up(32));
  ASSERT_TRUE(key_up(32));
  EXPECT_EQ(key_changes(), (std::vector<KeyChange>{{31, true}, {33, true}, {31, false}, {32, true}, {32, false}}))
      << "a key already in a state changes nothing";
  install_board_devices();
  EXPECT_EQ(lines(), (std::vector<int>{1, 1, 1})) << "power-on releases every key";
}

TEST_F(KeysTest, OtherCodesAreNoKeys) {
  // 30 and 34 are the neighbours just outside the valid codes 31 to 33.
  for (int code : {0, 30, 34, -1}) {
    EXPECT_EQ(key_pin(code), -1) << code;
    EXPECT_FALSE(press_key(code)) << code;
    EXPECT_FALSE(key_down(code)) << code;
    EXPECT_FALSE(key_up(code)) << code;
  }
  EXPECT_TRUE(key_changes().empty());
}

TEST_F(KeysTest, OnTheHostClockAPressLetsGoByItself) {
  ASSERT_TRUE(press_key(32));
  // Polls for at most 500 * 20 ms = 10 s and stops as soon as all lines are high, so a slow host
  // does not fail the test.
  for (int i = 0; i < 500 && lines() != std::vector<int>{1, 1, 1}; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines(), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(key_changes(), (std::vector<KeyChange>{{32, true}, {32, false}}));
}

}  // namespace
