// Acknowledgement words: every command id has its own word, ids outside
// the table touch nothing.
#include <gtest/gtest.h>

#include "system/msg_ack.h"

namespace {

TEST(MsgAck, EachCommandIdHasItsOwnWord) {
  for (int cmd : {0, 300, 3001}) {
    _XApp_MsgAckSet(cmd, MSG_ACK_FAILED);
    EXPECT_EQ(MsgQueueAckBuf[cmd].load(), MSG_ACK_FAILED) << cmd;
    if (cmd > 0) {
      EXPECT_EQ(MsgQueueAckBuf[cmd - 1].load(), MSG_ACK_PENDING) << cmd;
    }
    _XApp_MsgAckSet(cmd, MSG_ACK_PENDING);
  }
}

TEST(MsgAck, IdsOutsideTheTableAreIgnored) {
  for (int cmd : {-1, MSG_ACK_WORDS, 100000}) _XApp_MsgAckSet(cmd, MSG_ACK_DONE);
  for (int cmd = 0; cmd < MSG_ACK_WORDS; ++cmd) ASSERT_EQ(MsgQueueAckBuf[cmd].load(), MSG_ACK_PENDING) << cmd;
}

}  // namespace
