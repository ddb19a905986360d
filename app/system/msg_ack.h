// Acknowledgement words of the queued commands, indexed by command id, and
// the acknowledged sending and waiting that every sender of a command uses.
// The sender clears a word just before it sends; the receiver sets it; the
// sender polls it. Each word has one writer at a time, so no lock.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int MSG_ACK_WORDS = 3002;  // command ids 0 to 3001
constexpr uint32_t MSG_ACK_PENDING = 0;
constexpr uint32_t MSG_ACK_DONE = 1;
constexpr uint32_t MSG_ACK_FAILED = 2;

// Atomic so that the sender's unlocked polling is well defined.
extern std::atomic<uint32_t> MsgQueueAckBuf[MSG_ACK_WORDS];

// Writes one word; a command id outside 0..3001 is ignored.
void _XApp_MsgAckSet(int cmd, uint32_t value);
// The word; MSG_ACK_FAILED for an id outside 0..3001.
uint32_t _XApp_MsgAckGet(int cmd);

// Clear the command's word, then send {destination, cmd, -, arg} without
// blocking: to the event manager (300), the record manager (600) or the
// disk manager (100). 0 sent; 1 after marking the word failed (2).
int _XApp_SendEventMsg(int cmd, int arg);
int _XApp_SendRecordMsg(int cmd, int arg);
int _XApp_SendDiskManMsg(int cmd, int arg);
// The same to any destination.
int _XApp_SendAckedMsg(long destination, int cmd, int arg);

// Takes one message of destination 300 into buffer; 1 taken, 0 none.
struct SystemMsg;
int _XApp_GetEventMsg(SystemMsg* buffer, int no_wait);

// Results of a wait for an acknowledgement.
constexpr int MSG_WAIT_DONE = 0;     // the receiver did it
constexpr int MSG_WAIT_FAILED = 1;   // the send failed or the receiver refused
constexpr int MSG_WAIT_TIMEOUT = 2;  // no answer within the polls
// Logs the wait's start; 0.
int _XApp_MsgAck_WaitSleepIn(const char* label);
// Polls the word every 100 ms until it is set, up to polls sleeps (0: no
// limit). A time-out logs "### ERROR : Wait Msg Time Out (label)".
int _XApp_MsgAck_WaitSleepOut(int cmd, int polls, const char* label);

// Asks the power loop to reset (reset 1) or to power off. 1 sent, 0 when
// the send failed.
int send_power_off_msg(int reset);
