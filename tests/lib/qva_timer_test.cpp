// Periodic timers: the callback comes at once on start and then per
// interval, stops when stopped, and the thread ends on destroy. Bounds are
// generous ("it happened within seconds"); nothing measures the period.
#include "qva/qva_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"

namespace {

using namespace std::chrono_literals;

struct Calls {
  std::atomic<int> count{0};
  std::atomic<uintptr_t> last_arg{0};
};

Calls g_calls;

void on_tick(uintptr_t arg) {
  g_calls.last_arg = arg;
  g_calls.count.fetch_add(1);
}

bool wait_for_calls(int n, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (g_calls.count.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

timespec ms(long v) { return timespec{v / 1000, v % 1000 * 1000000}; }

class qva_timer : public testing::Test {
 protected:
  void SetUp() override {
    g_calls.count = 0;
    blocks_ = malloc_get_count();
  }
  void TearDown() override {
    if (timer_) {
      EXPECT_EQ(qva_timer_destroy(timer_), 0);
    }
    EXPECT_EQ(malloc_get_count(), blocks_);
  }
  void create(long interval_ms) {
    timespec interval = ms(interval_ms);
    timer_ = qva_timer_create(&interval, on_tick, 0x1234);
    ASSERT_NE(timer_, nullptr);
  }
  qva_timer_t* timer_ = nullptr;
  int blocks_ = 0;
};

TEST_F(qva_timer, CreatedTimerIsSilentUntilStarted) {
  create(20);
  msleep(100);
  EXPECT_EQ(g_calls.count.load(), 0);
  EXPECT_EQ(qva_timer_running(timer_), 0);
}

// The interval is far longer than the wait: only an immediate first call
// can pass. Starting right after creation also catches a lost wake-up.
TEST_F(qva_timer, StartCallsBackAtOnce) {
  create(60000);
  ASSERT_EQ(qva_timer_start(timer_), 0);
  EXPECT_TRUE(wait_for_calls(1));
  EXPECT_EQ(g_calls.last_arg.load(), 0x1234u);
  EXPECT_EQ(qva_timer_running(timer_), 1);
}

TEST_F(qva_timer, RunningTimerCallsBackEveryInterval) {
  create(20);
  qva_timer_start(timer_);
  EXPECT_TRUE(wait_for_calls(5));
}

TEST_F(qva_timer, StopSilencesAndStartCallsBackAtOnceAgain) {
  create(60000);
  qva_timer_start(timer_);
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(qva_timer_stop(timer_), 0);
  EXPECT_EQ(qva_timer_running(timer_), 0);
  EXPECT_EQ(qva_timer_stop(timer_), -1);  // not running any more
  EXPECT_EQ(qva_timer_start(timer_), 0);
  EXPECT_TRUE(wait_for_calls(2));
}

// The callback runs under the timer's lock, so once stop returns no call can
// still be on its way.
TEST_F(qva_timer, NoCallbackAfterStopReturns) {
  create(10);
  qva_timer_start(timer_);
  ASSERT_TRUE(wait_for_calls(3));
  qva_timer_stop(timer_);
  int seen = g_calls.count.load();
  msleep(100);
  EXPECT_EQ(g_calls.count.load(), seen);
}

TEST_F(qva_timer, DestroyEndsARunningTimer) {
  create(10);
  qva_timer_start(timer_);
  ASSERT_TRUE(wait_for_calls(2));
  EXPECT_EQ(qva_timer_destroy(timer_), 0);
  timer_ = nullptr;
  int seen = g_calls.count.load();
  msleep(50);
  EXPECT_EQ(g_calls.count.load(), seen);
}

TEST(qva_timer_null, CallsOnNullFail) {
  timespec interval = ms(10);
  EXPECT_EQ(qva_timer_create(nullptr, on_tick, 0), nullptr);
  EXPECT_EQ(qva_timer_create(&interval, nullptr, 0), nullptr);
  EXPECT_EQ(qva_timer_start(nullptr), -1);
  EXPECT_EQ(qva_timer_stop(nullptr), -1);
  EXPECT_EQ(qva_timer_running(nullptr), 0);
  EXPECT_EQ(qva_timer_destroy(nullptr), -1);
}

}  // namespace
