/*
 * Pairs each queued command with a word that tells its sender how it ended. _XApp_SendAckedMsg
 * clears the word and queues the command, the receiver sets the word, and
 * _XApp_MsgAck_WaitSleepOut polls it. Power requests use the queue alone, without a word.
 */
#include "system/msg_ack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qva/qva_sleep.h"
#include "system/msg_queue.h"

std::atomic<uint32_t> MsgQueueAckBuf[MSG_ACK_WORDS];

namespace {
bool valid(int cmd) { return cmd >= 0 && cmd < MSG_ACK_WORDS; }
}  // namespace

void _XApp_MsgAckSet(int cmd, uint32_t value) {
  if (!valid(cmd)) return;
  // Release: what the receiver did before acknowledging is visible to the
  // sender that sees the word.
  MsgQueueAckBuf[cmd].store(value, std::memory_order_release);
}

uint32_t _XApp_MsgAckGet(int cmd) {
  return valid(cmd) ? MsgQueueAckBuf[cmd].load(std::memory_order_acquire) : MSG_ACK_FAILED;
}

int _XApp_SendAckedMsg(long destination, int cmd, int arg) {
  // Clearing must precede the send: a fast receiver could answer before the send returns, and a
  // later clear would erase that answer.
  _XApp_MsgAckSet(cmd, MSG_ACK_PENDING);
  SystemMsg m{destination, cmd, 0, arg};
  if (SystemMsgQueueSend(&m) == 0) return 0;
  // Saved at once, since later calls may change errno.
  const int e = errno;
  _XApp_MsgAckSet(cmd, MSG_ACK_FAILED);
  std::printf("[%s:%d] error : %s (MsgId:%d)\n", __FILE__, __LINE__, std::strerror(e), cmd);
  return 1;
}

int _XApp_SendEventMsg(int cmd, int arg) { return _XApp_SendAckedMsg(MSGTYPE_EVENT_MANAGER, cmd, arg); }
int _XApp_SendRecordMsg(int cmd, int arg) { return _XApp_SendAckedMsg(MSGTYPE_RECORD_MANAGER, cmd, arg); }
int _XApp_SendDiskManMsg(int cmd, int arg) { return _XApp_SendAckedMsg(MSGTYPE_DISK_MANAGER, cmd, arg); }

int _XApp_GetEventMsg(SystemMsg* buffer, int no_wait) {
  return SystemMsgQueueRcv(buffer, MSGTYPE_EVENT_MANAGER, no_wait) > 0 ? 1 : 0;
}

int _XApp_MsgAck_WaitSleepIn(const char* label) {
  std::printf("Wait-MsgAck(\033[1;33m %s \033[0m) IN.. \033[1;33m=====>>\033[0m\n", label ? label : "");
  return 0;
}

int _XApp_MsgAck_WaitSleepOut(int cmd, int polls, const char* label) {
  const char* text = label ? label : "";
  // The word is tested before the limit, so an answer during the last sleep still counts. With
  // polls 3 the time-out comes after three sleeps, about 300 ms. An id out of range reads as
  // failed and ends the wait at once.
  for (int i = 0; _XApp_MsgAckGet(cmd) == MSG_ACK_PENDING; ++i) {
    if (polls > 0 && i >= polls) {
      std::printf("### ERROR : Wait Msg Time Out (%s)\n", text);
      return MSG_WAIT_TIMEOUT;
    }
    msleep(100);
  }
  std::printf("Wait-MsgAck(\033[1;33m %s \033[0m) OUT..  \033[1;33m<<=====\033[0m\n", text);
  // A refusal is not a success: the caller tells the two apart.
  return _XApp_MsgAckGet(cmd) == MSG_ACK_DONE ? MSG_WAIT_DONE : MSG_WAIT_FAILED;
}

int send_power_off_msg(int reset) {
  // Only 1 asks for a reset; any other value powers off.
  SystemMsg m{MSGTYPE_MAIN, reset == 1 ? MSG_POWER_RESET : MSG_POWER_OFF, 0, 0};
  if (SystemMsgQueueSend(&m) != 0) {
    std::fprintf(stderr, "%s:%d::msgsnd error : \n", __FILE__, __LINE__);
    return 0;
  }
  return 1;
}
