#include "system/msg_ack.h"

std::atomic<uint32_t> MsgQueueAckBuf[MSG_ACK_WORDS];

void _XApp_MsgAckSet(int cmd, uint32_t value) {
  if (cmd < 0 || cmd >= MSG_ACK_WORDS) return;
  // Release: what the receiver did before acknowledging is visible to the
  // sender that sees the word.
  MsgQueueAckBuf[cmd].store(value, std::memory_order_release);
}
