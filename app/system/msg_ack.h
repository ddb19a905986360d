// Acknowledgement words of the queued commands, indexed by command id. The
// sender clears a word just before it sends; the receiver sets it; the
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
