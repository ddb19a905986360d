// The system message queue on a real System V queue of its own per test.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "msg_queue_fixture.h"
#include "system/msg_queue.h"

namespace {

using MsgQueue = QueueFixture;

SystemMsg Msg(long type, int32_t cmd, int32_t arg2 = 0) {
  SystemMsg m{};
  m.type = type;
  m.cmd = cmd;
  m.arg2 = arg2;
  return m;
}

// No test here opens the queue first: threads send before start-up opens it.
TEST_F(MsgQueue, UsableBeforeAnyExplicitOpen) {
  const SystemMsg sent = Msg(MSGTYPE_RECORD_MANAGER, 603, 1);
  ASSERT_EQ(SystemMsgQueueSend(&sent), 0);
  SystemMsg got{};
  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_RECORD_MANAGER, 1), 12);
  EXPECT_EQ(got.type, MSGTYPE_RECORD_MANAGER);
  EXPECT_EQ(got.cmd, 603);
  EXPECT_EQ(got.arg2, 1);
  // Opening later keeps the same queue.
  ASSERT_EQ(SystemMsgQueueSend(&sent), 0);
  EXPECT_EQ(SystemMsgQueueOpen(), 1);
  EXPECT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_RECORD_MANAGER, 1), 12);
}

TEST_F(MsgQueue, ReceiveTakesOnlyItsTypeOldestFirst) {
  for (const SystemMsg& m : {Msg(MSGTYPE_DISK_MANAGER, 101), Msg(MSGTYPE_MAIN, MSG_POWER_OFF),
                             Msg(MSGTYPE_DISK_MANAGER, 102)}) {
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  }
  SystemMsg got{};
  errno = 0;
  EXPECT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_EVENT_MANAGER, 1), -1);
  EXPECT_EQ(errno, ENOMSG);

  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_MAIN, 1), 12);
  EXPECT_EQ(got.cmd, MSG_POWER_OFF);
  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_DISK_MANAGER, 1), 12);
  EXPECT_EQ(got.cmd, 101);
  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_DISK_MANAGER, 1), 12);
  EXPECT_EQ(got.cmd, 102);
}

TEST_F(MsgQueue, ResetDropsOnlyThatType) {
  for (const SystemMsg& m : {Msg(MSGTYPE_SPEAKER, 1600), Msg(MSGTYPE_SNAPSHOT, 2000), Msg(MSGTYPE_SPEAKER, 1601)}) {
    ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  }
  EXPECT_EQ(SystemMsgQueueReset(MSGTYPE_SPEAKER), 1);
  SystemMsg got{};
  EXPECT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_SPEAKER, 1), -1);
  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_SNAPSHOT, 1), 12);
  EXPECT_EQ(got.cmd, 2000);
}

TEST_F(MsgQueue, BlockingReceiveWaitsForTheMessage) {
  SystemMsg got{};
  std::atomic<int> result{0};
  std::thread receiver([&] { result = SystemMsgQueueRcv(&got, MSGTYPE_RECORD_MANAGER, 0); });
  const SystemMsg other = Msg(MSGTYPE_EVENT_MANAGER, 305);
  const SystemMsg mine = Msg(MSGTYPE_RECORD_MANAGER, 600);
  ASSERT_EQ(SystemMsgQueueSend(&other), 0);
  ASSERT_EQ(SystemMsgQueueSend(&mine), 0);
  receiver.join();
  EXPECT_EQ(result, 12);
  EXPECT_EQ(got.cmd, 600);
}

// Messages that nobody takes fill the queue; then every send fails at once
// instead of blocking the sender.
TEST_F(MsgQueue, AFullQueueFailsEverySendWithoutBlocking) {
  const SystemMsg nobodys = Msg(MSGTYPE_LIVE_DISPLAY, 1200);
  ASSERT_EQ(SystemMsgQueueSend(&nobodys), 0);  // creates the queue
  const int q = RawQueue();
  struct msqid_ds ds {};
  ASSERT_EQ(plat::msgctl(q, IPC_STAT, &ds), 0);
  ds.msg_qbytes = 10 * SYSTEM_MSG_PAYLOAD_SIZE;  // a small queue keeps the test short
  ASSERT_EQ(plat::msgctl(q, IPC_SET, &ds), 0);

  int rc = 0;
  for (int i = 0; i < 100 && rc == 0; ++i) rc = SystemMsgQueueSend(&nobodys);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errno, EAGAIN);
  const SystemMsg power = Msg(MSGTYPE_MAIN, MSG_POWER_OFF);
  EXPECT_EQ(SystemMsgQueueSend(&power), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(MsgQueue, RemoveForgetsTheQueueAndTheNextUseCreatesIt) {
  const SystemMsg m = Msg(MSGTYPE_MAIN, MSG_POWER_ON);
  ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  EXPECT_EQ(SystemMsgQueueRemove(), 0);
  EXPECT_EQ(plat::msgget(Key(), 0), -1);
  ASSERT_EQ(SystemMsgQueueSend(&m), 0);
  SystemMsg got{};
  ASSERT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_MAIN, 1), 12);
  EXPECT_EQ(SystemMsgQueueRcv(&got, MSGTYPE_MAIN, 1), -1);  // the old message went with the old queue
}

}  // namespace
