// The thread registry: commands reach threads, statuses reach the shutdown.
#include <thread>

#include <gtest/gtest.h>

#include "qva/qva_sleep.h"
#include "system/thread_registry.h"

namespace {

// Exercises the slot table through which threads are told to stop and report that they are
// running. A slot holds a command, set from outside, and a status, set by the worker itself;
// GetSta32 folds the statuses into one mask. The table outlives a single test, so its slots are
// zeroed before and after each one.
class ThreadRegistry : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (int slot = 0; slot < THREAD_SLOT_COUNT; ++slot) {
      XApp_ThreadStatus_SetSta(slot, 0);
      XApp_ThreadStatus_SetCmd(slot, 0);
    }
  }
};

TEST_F(ThreadRegistry, DieAllReachesEverySlot) {
  XApp_ThreadStatus_Send_DieAll();
  for (int slot = 0; slot < THREAD_SLOT_COUNT; ++slot) {
    EXPECT_EQ(XApp_ThreadStatus_GetCmd(slot), THREAD_CMD_DIE) << "slot " << slot;
    // Sending a command must leave the status alone, since a worker clears that itself on its way
    // out.
    EXPECT_EQ(XApp_ThreadStatus_GetSta(slot), 0) << "slot " << slot;
  }
}

TEST_F(ThreadRegistry, StatusMaskHasOneBitPerRunningSlot) {
  XApp_ThreadStatus_SetSta(THREAD_ID_EVENT_MANAGER, 1);
  XApp_ThreadStatus_SetSta(12, 7);  // any non-zero status counts
  XApp_ThreadStatus_SetSta(THREAD_ID_SUBMICOM_ALIVE, 1);
  // Slot n gives bit n, so slots 0, 12 and 20 make 0x101001; the status 7 in slot 12 adds one bit,
  // not 7 << 12.
  EXPECT_EQ(XApp_ThreadStatus_GetSta32(), (1u << 0) | (1u << 12) | (1u << 20));
  XApp_ThreadStatus_SetSta(12, 0);
  EXPECT_EQ(XApp_ThreadStatus_GetSta32(), (1u << 0) | (1u << 20));
}

TEST_F(ThreadRegistry, SlotsOutsideTheTableAreIgnored) {
  for (int slot : {-1, THREAD_SLOT_COUNT, 32}) {
    XApp_ThreadStatus_SetSta(slot, 1);
    XApp_ThreadStatus_SetCmd(slot, THREAD_CMD_DIE);
    EXPECT_EQ(XApp_ThreadStatus_GetSta(slot), 0);
    EXPECT_EQ(XApp_ThreadStatus_GetCmd(slot), 0);
  }
  EXPECT_EQ(XApp_ThreadStatus_GetSta32(), 0u);
  for (int slot = 0; slot < THREAD_SLOT_COUNT; ++slot) EXPECT_EQ(XApp_ThreadStatus_GetCmd(slot), 0);
}

// A worker in the way the threads use their slot: the die command from
// another thread ends its loop and its status says so.
TEST_F(ThreadRegistry, AThreadToldToDieLeavesAndSaysSo) {
  std::thread worker([] {
    XApp_ThreadStatus_SetSta(THREAD_ID_GPS, 1);
    while (XApp_ThreadStatus_GetCmd(THREAD_ID_GPS) != THREAD_CMD_DIE) msleep(1);
    XApp_ThreadStatus_SetSta(THREAD_ID_GPS, 0);
  });
  while (XApp_ThreadStatus_GetSta(THREAD_ID_GPS) != 1) msleep(1);
  // The wait above is needed because the worker may not have set its status yet, and the mask
  // would then still be 0.
  EXPECT_EQ(XApp_ThreadStatus_GetSta32(), 1u << THREAD_ID_GPS);
  XApp_ThreadStatus_SetCmd(THREAD_ID_GPS, THREAD_CMD_DIE);
  worker.join();
  // The join orders the worker's last status write before this read.
  EXPECT_EQ(XApp_ThreadStatus_GetSta(THREAD_ID_GPS), 0);
}

}  // namespace
