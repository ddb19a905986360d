// Levelled debug print and its switches; msleep.
#include "qva/qva_debug.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "qva/qva_sleep.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The switches outlive a single test, so they are turned off on both sides: no test starts with
// levels left on by another, and none leaves them on.
class qva_debug_print : public testing::Test {
 protected:
  void SetUp() override { qva_debug_mesg_off(); }
  void TearDown() override { qva_debug_mesg_off(); }
};

struct LevelCase {
  int level;
  bool prints;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "level " << c.level; }

class qva_debug_level : public qva_debug_print, public testing::WithParamInterface<LevelCase> {};

TEST_P(qva_debug_level, PrintsOnlyLevelsOneToNine) {
  const LevelCase c = GetParam();
  qva_debug_mesg_on();
  CaptureStdout();
  // The return value is the number of characters printed, prefix included: "[cam.c:12] " is 11 and
  // "frame 7\n" is 8, which makes 19. The bare variant has no prefix and gives 7.
  int n = qva_debug("cam.c", 12, c.level, "frame %d\n", 7);
  int m = qva_printf(c.level, "bare %s\n", "x");
  std::string out = GetCapturedStdout();
  if (c.prints) {
    EXPECT_EQ(out, "[cam.c:12] frame 7\nbare x\n");
    EXPECT_EQ(n, 19);
    EXPECT_EQ(m, 7);
  } else {
    EXPECT_EQ(out, "");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(m, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, qva_debug_level,
                         testing::Values(LevelCase{-1, false}, LevelCase{0, false}, LevelCase{1, true},
                                         LevelCase{9, true}, LevelCase{10, false}));

TEST_F(qva_debug_print, NothingPrintsWhileSwitchesAreOff) {
  CaptureStdout();
  for (int level = 0; level < 10; ++level) qva_debug("cam.c", 1, level, "x\n");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(qva_get_debug_mode(), 0);
}

struct ModeCase {
  const char* on;
  const char* level;
  // Bit n of a mask stands for level n, so 0x00A means levels 1 and 3.
  int mask_before;
  int mask_after;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "(\"" << c.on << "\", \"" << c.level << "\")"; }

class qva_debug_mode : public qva_debug_print, public testing::WithParamInterface<ModeCase> {};

TEST_P(qva_debug_mode, SetDebugModeSwitchesLevels) {
  const ModeCase c = GetParam();
  // Builds the starting mask from nothing, one level at a time. Level "0" addresses all levels at
  // once, so mask_before must keep bit 0 clear; otherwise the first round would switch everything
  // on.
  qva_set_debug_mode("0", "0");
  for (int level = 0; level < 10; ++level) {
    if (c.mask_before >> level & 1) qva_set_debug_mode("1", std::to_string(level).c_str());
  }
  // Bit 0 is masked out here and below, so these cases make no claim about level 0. A wrong
  // starting mask ends the test, as the result after it would mean nothing.
  ASSERT_EQ(qva_get_debug_mode() & 0x3FE, c.mask_before & 0x3FE);
  EXPECT_EQ(qva_set_debug_mode(c.on, c.level), 1);
  EXPECT_EQ(qva_get_debug_mode() & 0x3FE, c.mask_after & 0x3FE);
}

// For example, "7" and "9" on 0x002 add bit 9 (0x200) and give 0x202, while "0" and "3" on 0x00A
// clear bit 3 and leave 0x002.
INSTANTIATE_TEST_SUITE_P(
    Modes, qva_debug_mode,
    testing::Values(ModeCase{"1", "0", 0x000, 0x3FF},                                    // all on
                    ModeCase{"0", "0", 0x3FE, 0x000},                                    // all off
                    ModeCase{"1", "5", 0x000, 0x020}, ModeCase{"7", "9", 0x002, 0x202},  // any non-zero is on
                    ModeCase{"0", "3", 0x00A, 0x002}, ModeCase{"1", "10", 0x004, 0x004},  // no such level
                    ModeCase{"1", "-1", 0x004, 0x004}, ModeCase{"1", "x", 0x004, 0x004}));

TEST_F(qva_debug_print, SetDebugModeAllOnIncludesLevelZero) {
  qva_set_debug_mode("1", "0");
  EXPECT_EQ(qva_get_debug_mode(), 0x3FF);
  qva_debug_mesg_off();
  qva_debug_mesg_on();
  EXPECT_EQ(qva_get_debug_mode(), 0x3FF);
}

TEST(qva_msleep, ZeroReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(msleep(0), 0);
  EXPECT_EQ(msleep(-5), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(qva_msleep, WaitsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  msleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// 2147484 ms is past what ms * 1000 holds in 32 bits: with narrow arithmetic
// the wait goes wrong (a negative timeout ends it at once). It must still be
// sleeping after a while; a signal then ends it.
TEST(qva_msleep, LongWaitDoesNotOverflow) {
  struct sigaction sa = {};
  // An empty handler is enough to interrupt the wait. Without one, the default action of SIGUSR1
  // would end the whole test process.
  sa.sa_handler = [](int) {};
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> done{false};
  pthread_t sleeper_id;
  std::atomic<bool> started{false};
  std::thread sleeper([&] {
    // Must be stored before started is set: the atomic store is what makes the id visible to the
    // main thread.
    sleeper_id = pthread_self();
    started = true;
    msleep(2147484);
    done = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // Repeats the signal until the sleeper reports back, since a single one could arrive outside the
  // wait. The thread is not joined yet, so its id stays valid even if it has just finished.
  while (!done) {
    pthread_kill(sleeper_id, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sleeper.join();
  // Restored only after the join, when no signal can still be on its way to the sleeper.
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
