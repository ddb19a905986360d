// Liveness slots as the power loop sees them, one CRITICAL_SECTION_CHECK per
// turn; the report goes to the error stream.
#include <string>

#include <gtest/gtest.h>

#include "system/liveness.h"

namespace {

// The slots are shared by the whole process, so they are reset on both sides of a test; a slot
// left armed would go on being reported in later ones.
class Liveness : public ::testing::Test {
 protected:
  void SetUp() override { CRITICAL_SECTION_INIT(); }
  void TearDown() override { CRITICAL_SECTION_INIT(); }

  // One power-loop turn; what it reported.
  static std::string Turn() {
    ::testing::internal::CaptureStderr();
    // The check returns 1 whether or not it reports something, so the captured text is the only
    // sign of a report.
    EXPECT_EQ(CRITICAL_SECTION_CHECK(), 1);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Liveness, ReportedFirstOneTurnPastTheLimitAndThenEveryTurn) {
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 18);
  // The count goes up by one a turn and is reported when it exceeds the limit: 18 is still silent
  // and 19 is the first report. ASSERT stops at the first early report instead of repeating the
  // failure for the turns after it.
  for (int turn = 1; turn <= 18; ++turn) ASSERT_EQ(Turn(), "") << "turn " << turn;
  EXPECT_EQ(Turn(), "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL [19] #################\n\n");
  EXPECT_EQ(Turn(), "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_NORMAL [20] #################\n\n");
  CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
  EXPECT_EQ(Turn(), "");
}

TEST_F(Liveness, ReArmingRestartsTheCount) {
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_EVENT, 2);
  Turn();
  Turn();
  // Two turns have brought the count to its limit of 2. Without a restart the next turn would
  // report 3; after it, two more silent turns pass first.
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_EVENT, 2);
  EXPECT_EQ(Turn(), "");
  EXPECT_EQ(Turn(), "");
  EXPECT_NE(Turn().find("CRITICAL_SECTION_RECORD_EVENT [3]"), std::string::npos);
}

TEST_F(Liveness, ArmedAndDisarmedWithinATurnIsNeverReported) {
  for (int turn = 0; turn < 5; ++turn) {
    // With a limit of 0, a slot still armed at the check would be reported on that very turn with
    // a count of 1.
    CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 0);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
    EXPECT_EQ(Turn(), "");
  }
}

TEST_F(Liveness, ASlotOverItsLimitHoldsBackTheCountOfTheLaterSlots) {
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 0);
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_EVENT, 2);
  // The check ends its turn at the first slot over its limit, so the event slot, which comes
  // later, is not counted during these four turns.
  for (int turn = 1; turn <= 4; ++turn) {
    EXPECT_NE(Turn().find("CRITICAL_SECTION_RECORD_NORMAL"), std::string::npos) << "turn " << turn;
  }
  // Had slot 6 been counted in those turns it would be past its limit now.
  CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
  EXPECT_EQ(Turn(), "");
  EXPECT_EQ(Turn(), "");
  // The event slot starts counting from 0 once the earlier slot is disarmed: 1 and 2 are silent,
  // and 3 exceeds its limit.
  EXPECT_EQ(Turn(), "\n################# WATCHDOG : CRITICAL_SECTION_RECORD_EVENT [3] #################\n\n");
}

TEST_F(Liveness, ASlotBeforeTheStalledOneIsStillCounted) {
  CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
  CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, 0);
  EXPECT_NE(Turn().find("CRITICAL_SECTION_RECORD_NORMAL [1]"), std::string::npos);
  EXPECT_NE(Turn().find("CRITICAL_SECTION_RECORD_NORMAL [2]"), std::string::npos);
  // The encoder slot comes first and was counted to 1 and 2 while the later one was reported. At 3
  // it passes its own limit, and its report is then the only one of the turn.
  EXPECT_EQ(Turn(), "\n################# WATCHDOG : CRITICAL_SECTION_ENCODER_VPUSH [3] #################\n\n");
}

// Slot numbers outside 0..7 must not arm, disarm or overrun anything.
class LivenessBadSlot : public Liveness, public ::testing::WithParamInterface<int> {};

TEST_P(LivenessBadSlot, ChangesNothing) {
  // A valid slot armed as a witness. Its limit of 1 keeps the first turn silent, while a bad slot
  // armed with limit 0 would be reported there. The exact report of count 2 afterwards shows that
  // disarming the bad slot did not touch this one.
  CRITICAL_SECTION_IN(CRITICAL_SECTION_UNKNOW, 1);
  CRITICAL_SECTION_IN(GetParam(), 0);
  EXPECT_EQ(Turn(), "");
  CRITICAL_SECTION_OUT(GetParam());
  EXPECT_EQ(Turn(), "\n################# WATCHDOG : CRITICAL_SECTION_UNKNOW [2] #################\n\n");
}

// 8 is the first number past the last slot and -1 the last one before the first.
INSTANTIATE_TEST_SUITE_P(OutOfRange, LivenessBadSlot, ::testing::Values(8, 9, -1, 1000));

}  // namespace
