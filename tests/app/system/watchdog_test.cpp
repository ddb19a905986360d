// The watchdog wrappers keep the first timeout until the watchdog is
// stopped. The watchdog device layer reports each call on standard output.
#include <string>

#include <gtest/gtest.h>

#include "system/watchdog.h"

namespace {

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { Stop(); }
  void TearDown() override { Stop(); }

  static void Stop() {
    ::testing::internal::CaptureStdout();
    WdtStop();
    ::testing::internal::GetCapturedStdout();
  }
  // What the call passed on to the device layer.
  static std::string KeepAlive(int seconds) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(WdtKeepAlive(seconds), 0);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(Watchdog, TheFirstTimeoutStaysUntilStopped) {
  EXPECT_NE(KeepAlive(25).find("timeout 25 s"), std::string::npos);
  EXPECT_EQ(KeepAlive(45), "");
  EXPECT_EQ(KeepAlive(10), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(WdtStop(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(KeepAlive(45).find("timeout 45 s"), std::string::npos);
}

TEST_F(Watchdog, KeepAliveAfterARebootRequestDoesNotCancelIt) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(WdtReboot(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(KeepAlive(25), "");
}

}  // namespace
