// The system message queue: one System V queue shared by every long-lived
// thread and by the outside command runner. The message type is the
// destination; each receiving thread takes only its own type.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- destinations ----------------------------------------------------------
constexpr long MSGTYPE_DISK_MANAGER = 100;
constexpr long MSGTYPE_MAIN = 200;
constexpr long MSGTYPE_EVENT_MANAGER = 300;
constexpr long MSGTYPE_AUDIO_RECORD = 500;
constexpr long MSGTYPE_RECORD_MANAGER = 600;
constexpr long MSGTYPE_AVX_WRITER = 700;
constexpr long MSGTYPE_AVX_EVENT_WRITER = 800;
constexpr long MSGTYPE_LIVE_DISPLAY = 1200;
constexpr long MSGTYPE_PLAYBACK_MANAGER = 1500;
constexpr long MSGTYPE_SPEAKER = 1600;
constexpr long MSGTYPE_SNAPSHOT = 2000;
constexpr long MSGTYPE_SYSTEM_COMMAND = 4000;        // request to the command runner
constexpr long MSGTYPE_SYSTEM_COMMAND_REPLY = 5000;  // its answer

// Commands of the power loop (destination MSGTYPE_MAIN).
constexpr int32_t MSG_POWER_ON = 200;
constexpr int32_t MSG_POWER_OFF = 201;
constexpr int32_t MSG_POWER_RESET = 202;

// ---- records -----------------------------------------------------------------
// The part after the type is what travels; its layout is shared with the
// command runner (another process), so it is fixed below.
struct SystemMsg {
  long type;     // destination, one of MSGTYPE_
  int32_t cmd;   // command id ("MsgId" in log lines)
  int32_t arg1;  // most senders leave it unset
  int32_t arg2;  // the argument of record, event and disk commands
};
constexpr size_t SYSTEM_MSG_PAYLOAD_SIZE = 12;

constexpr size_t SYSTEM_COMMAND_SIZE = 132;  // the command line with its terminating zero
struct SystemCommandMsg {
  long type;        // MSGTYPE_SYSTEM_COMMAND or MSGTYPE_SYSTEM_COMMAND_REPLY
  uint32_t unused;  // not written by the client
  char command[SYSTEM_COMMAND_SIZE];
};
constexpr size_t SYSTEM_COMMAND_PAYLOAD_SIZE = 136;

static_assert(offsetof(SystemMsg, cmd) == sizeof(long));
static_assert(offsetof(SystemMsg, arg1) == sizeof(long) + 4);
static_assert(offsetof(SystemMsg, arg2) == sizeof(long) + 8);
static_assert(offsetof(SystemMsg, arg2) + sizeof(int32_t) - offsetof(SystemMsg, cmd) == SYSTEM_MSG_PAYLOAD_SIZE);
static_assert(offsetof(SystemCommandMsg, unused) == sizeof(long));
static_assert(offsetof(SystemCommandMsg, command) == sizeof(long) + 4);
static_assert(sizeof(SystemCommandMsg) - sizeof(long) == SYSTEM_COMMAND_PAYLOAD_SIZE);

// ---- queue ---------------------------------------------------------------------
// Creates or opens the queue (key from the board, permissions 0666). Every
// operation below opens it on first use, so calling this is optional; later
// calls change nothing. Returns 1.
int SystemMsgQueueOpen(void);
// Sends one message without waiting (a full queue fails at once). Returns 0,
// or -1 with errno.
int SystemMsgQueueSend(const SystemMsg* msg);
// Takes the oldest message of exactly that type. no_wait non-zero returns at
// once when none is queued. Returns SYSTEM_MSG_PAYLOAD_SIZE, or -1 with errno.
int SystemMsgQueueRcv(SystemMsg* buf, long type, int no_wait);
// The same for shell-command requests and replies (SYSTEM_COMMAND_PAYLOAD_SIZE).
int SystemMsgQueueSendSystemCommand(const SystemCommandMsg* request);
int SystemMsgQueueRecvSystemCommand(SystemCommandMsg* buf, long type, int no_wait);
// Takes and drops every queued message of that type. Returns 1.
int SystemMsgQueueReset(long type);
// Remove the queue from the system (msgctl result, and 1). The next
// operation creates it again.
int SystemMsgQueueRemove(void);
int SystemMsgQueueClose(void);

// ---- shell-command client ---------------------------------------------------------
// Hands the command line to the command runner and waits, without a time
// limit, until it answers. Commands run strictly one after the other across
// all threads. n is ignored. Returns 0 once answered, -1 for a null or too
// long command (more than SYSTEM_COMMAND_SIZE - 1 characters) or a failed
// send or receive. The answer says nothing about the command's exit status.
int send_system_command(const char* command, int n);
// send_system_command(command, 1000).
int SYSTEM_RUN(const char* command);
