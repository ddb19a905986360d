// The board clock moves by an offset; the host clock stays where it is.
#include <sys/time.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "plat/plat.h"

namespace {

class PlatClock : public ::testing::Test {
 protected:
  void TearDown() override { plat::host::set_clock_offset_us(0); }
};

TEST_F(PlatClock, SettingTheBoardClockLeavesTheHostClockAlone) {
  const time_t host_before = ::time(nullptr);
  struct timeval tv = {1262304000, 250000};  // 2010-01-01 00:00:00.25 UTC: the board's reset time
  ASSERT_EQ(plat::settimeofday(&tv), 0);

  time_t board = plat::time(nullptr);
  EXPECT_GE(board, 1262304000);
  EXPECT_LT(board, 1262304000 + 60);
  struct timeval now;
  ASSERT_EQ(plat::gettimeofday(&now), 0);
  EXPECT_GE(now.tv_sec, 1262304000);
  EXPECT_LT(now.tv_sec, 1262304000 + 60);
  struct timespec ts;
  ASSERT_EQ(plat::clock_gettime_realtime(&ts), 0);
  EXPECT_LT(ts.tv_sec, 1262304000 + 60);

  const time_t host_after = ::time(nullptr);
  EXPECT_GE(host_after, host_before);
  EXPECT_LT(host_after - host_before, 60);
}

TEST_F(PlatClock, TimesBeforeTheEpochSplitLikeTheKernel) {
  struct timeval tv = {-2, 500000};
  ASSERT_EQ(plat::settimeofday(&tv), 0);
  struct timeval now;
  ASSERT_EQ(plat::gettimeofday(&now), 0);
  EXPECT_GE(now.tv_usec, 0);
  EXPECT_LT(now.tv_usec, 1000000);
}

TEST_F(PlatClock, RejectsABadTime) {
  struct timeval tv = {0, 1000000};
  errno = 0;
  EXPECT_EQ(plat::settimeofday(&tv), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plat::settimeofday(nullptr), -1);
  EXPECT_EQ(plat::host::clock_offset_us(), 0);
}

// A wait for a deadline on the board's wall clock ends when that clock is
// set past the deadline, however far the host clock is from it.
TEST_F(PlatClock, WaitOnTheWallClockFollowsItsMoves) {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  struct timespec deadline;
  ASSERT_EQ(plat::clock_now(CLOCK_REALTIME, &deadline), 0);
  deadline.tv_sec += 3600;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    pthread_mutex_lock(&lock);
    int r;
    while ((r = plat::cond_clockwait(&cond, &lock, CLOCK_REALTIME, &deadline)) == 0) {
    }
    result = r;
    pthread_mutex_unlock(&lock);
  });
  struct timeval later;
  ASSERT_EQ(plat::gettimeofday(&later), 0);
  later.tv_sec += 7200;
  ASSERT_EQ(plat::settimeofday(&later), 0);
  waiter.join();  // bounded by the move: without it the wait takes an hour
  EXPECT_EQ(result.load(), ETIMEDOUT);

  struct timespec now;
  ASSERT_EQ(plat::clock_now(CLOCK_REALTIME, &now), 0);
  EXPECT_GE(now.tv_sec, later.tv_sec);
}

}  // namespace
