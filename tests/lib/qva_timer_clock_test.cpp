// Timers against moves of the board's wall clock (host only: on the board
// plat::settimeofday would set the real clock). A wait on the board's wall
// clock follows its moves as on the board, so a timer whose deadlines were
// on the wall clock would stall for the hour the clock goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plat/host.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "qva/qva_timer.h"

namespace {

std::atomic<int> g_count{0};
void on_tick(uintptr_t) { g_count.fetch_add(1); }

class qva_timer_clock : public testing::Test {
 protected:
  void SetUp() override { saved_offset_ = plat::host::clock_offset_us(); }
  void TearDown() override { plat::host::set_clock_offset_us(saved_offset_); }
  int64_t saved_offset_ = 0;
};

int calls_during(int ms) {
  int before = g_count.load();
  msleep(ms);
  return g_count.load() - before;
}

TEST_F(qva_timer_clock, SettingTheClockNeitherStallsNorFloodsATimer) {
  timespec interval{0, 20 * 1000000};
  qva_timer_t* timer = qva_timer_create(&interval, on_tick, 0);
  ASSERT_NE(timer, nullptr);
  qva_timer_start(timer);

  for (int64_t shift_s : {-3600, +7200}) {
    // A call first: the deadline the timer then waits for was taken before
    // the clock moves.
    const int before = g_count.load();
    for (int i = 0; i < 500 && g_count.load() == before; ++i) msleep(10);
    ASSERT_GT(g_count.load(), before) << "the timer does not run";
    timeval now;
    plat::gettimeofday(&now);
    now.tv_sec += shift_s;
    ASSERT_EQ(plat::settimeofday(&now), 0);
    // 500 ms at a 20 ms period: at most 26 calls can come; a stalled timer
    // gives none, a flooding one thousands.
    int calls = calls_during(500);
    EXPECT_GE(calls, 2) << "after a shift of " << shift_s << " s";
    EXPECT_LE(calls, 100) << "after a shift of " << shift_s << " s";
  }
  EXPECT_EQ(qva_timer_destroy(timer), 0);
}

}  // namespace
