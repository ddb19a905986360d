// The board clock moves by an offset; the host clock stays where it is.
#include <sys/time.h>

#include <cerrno>
#include <ctime>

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

}  // namespace
