#include "system/msg_queue.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plat/plat.h"
#include "qva/qva_debug.h"
#include "qva/qva_sleep.h"

namespace {

// Threads start sending before start-up gets round to opening the queue, so
// every operation opens it on first use.
std::mutex g_open_lock;
std::atomic<int> g_queue{-1};
std::atomic<unsigned> g_reopened{0};  // times the queue went away and was opened again
bool g_open_failure_logged = false;  // one loud line per run of failures

int queue_id() {
  int q = g_queue.load(std::memory_order_acquire);
  if (q >= 0) return q;
  SystemMsgQueueOpen();
  return g_queue.load(std::memory_order_acquire);
}

// True when the call on q failed because the queue is gone (another
// program removed it): the next operation opens it again by its key, so
// that the power messages still reach the power loop.
bool queue_gone(int q) {
  const int e = errno;
  struct msqid_ds ds;
  if ((e != EIDRM && e != EINVAL) || plat::msgctl(q, IPC_STAT, &ds) == 0) {
    errno = e;
    return false;
  }
  std::lock_guard<std::mutex> guard(g_open_lock);
  if (g_queue.load(std::memory_order_relaxed) == q) {
    std::fprintf(stderr, "system message queue: queue %d was removed under the recorder; opening it again\n", q);
    g_queue.store(-1, std::memory_order_release);
    ++g_reopened;
  }
  return true;
}

int receive(void* buf, size_t payload, long type, int flags) {
  int q = queue_id();
  ssize_t n = plat::msgrcv(q, buf, payload, type, flags);
  if (n < 0 && queue_gone(q)) n = plat::msgrcv(queue_id(), buf, payload, type, flags);
  return n < 0 ? -1 : static_cast<int>(n);
}

int send_one(const void* msg, size_t payload) {
  int q = queue_id();
  int r = plat::msgsnd(q, msg, payload, IPC_NOWAIT);
  if (r != 0 && queue_gone(q)) r = plat::msgsnd(queue_id(), msg, payload, IPC_NOWAIT);
  return r;
}

// ---- shell-command client ----------------------------------------------------
pthread_mutex_t g_client_lock = PTHREAD_MUTEX_INITIALIZER;

// The reply is polled rather than waited for in one blocking receive: a
// signal cannot end the wait, and a runner that never answers shows in the
// log. There is no time limit: formatting and checking a card take minutes.
constexpr int kReplyPollMs = 20;
constexpr int kWaitLogSeconds = 30;

// generation: g_reopened when the request was sent.
int wait_for_reply(SystemCommandMsg* buf, unsigned generation) {
  const SystemCommandMsg request = *buf;
  const auto start = std::chrono::steady_clock::now();
  int next_log = kWaitLogSeconds;
  for (;;) {
    if (SystemMsgQueueRecvSystemCommand(buf, MSGTYPE_SYSTEM_COMMAND_REPLY, 1) >= 0) return 0;
    if (errno != ENOMSG && errno != EINTR) return -1;
    if (const unsigned now = g_reopened.load(); now != generation) {
      // The request went with the removed queue: ask again on the new one.
      generation = now;
      if (SystemMsgQueueSendSystemCommand(&request) != 0) return -1;
    }
    msleep(kReplyPollMs);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (waited.count() >= next_log) {
      std::fprintf(stderr, "waiting for command runner (%d s)\n", static_cast<int>(waited.count()));
      while (next_log <= waited.count()) next_log += kWaitLogSeconds;
    }
  }
}

// Runs under the client lock, so at most one request is outstanding and the
// untagged reply can only belong to it.
int run_command_locked(const char* command) {
  if (!command) return -1;
  const size_t len = std::strlen(command);
  if (len >= SYSTEM_COMMAND_SIZE) {
    // Cutting the line would run a different command.
    std::fprintf(stderr, "send system command: refused, %zu characters (at most %zu): %.60s...\n", len,
                 SYSTEM_COMMAND_SIZE - 1, command);
    return -1;
  }
  // A reply left over from an earlier wait that failed must not complete this one.
  SystemMsgQueueReset(MSGTYPE_SYSTEM_COMMAND_REPLY);

  SystemCommandMsg msg{};
  msg.type = MSGTYPE_SYSTEM_COMMAND;
  std::memcpy(msg.command, command, len + 1);
  const unsigned generation = g_reopened.load();
  if (SystemMsgQueueSendSystemCommand(&msg) != 0) {
    qva_debug(__FILE__, __LINE__, 1, " FAIL. send system command : %s\n", command);
    return -1;
  }
  return wait_for_reply(&msg, generation);
}

}  // namespace

int SystemMsgQueueOpen(void) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  if (g_queue.load(std::memory_order_relaxed) >= 0) return 1;
  const key_t key = plat::system_msg_queue_key();
  const int q = plat::msgget(key, IPC_CREAT | 0666);
  if (q < 0) {
    // Every queue operation fails until an open succeeds; say so once.
    if (!g_open_failure_logged) {
      std::fprintf(stderr, "system message queue: msgget(key %d) failed: %s; messages are lost\n",
                   static_cast<int>(key), std::strerror(errno));
      g_open_failure_logged = true;
    }
    return 1;
  }
  g_open_failure_logged = false;
  g_queue.store(q, std::memory_order_release);
  return 1;
}

int SystemMsgQueueSend(const SystemMsg* msg) { return send_one(msg, SYSTEM_MSG_PAYLOAD_SIZE); }

int SystemMsgQueueRcv(SystemMsg* buf, long type, int no_wait) {
  return receive(buf, SYSTEM_MSG_PAYLOAD_SIZE, type, no_wait ? IPC_NOWAIT : 0);
}

int SystemMsgQueueSendSystemCommand(const SystemCommandMsg* request) {
  return send_one(request, SYSTEM_COMMAND_PAYLOAD_SIZE);
}

int SystemMsgQueueRecvSystemCommand(SystemCommandMsg* buf, long type, int no_wait) {
  return receive(buf, SYSTEM_COMMAND_PAYLOAD_SIZE, type, no_wait ? IPC_NOWAIT : 0);
}

int SystemMsgQueueReset(long type) {
  // The largest record as the sink; MSG_NOERROR drops longer ones too.
  SystemCommandMsg sink;
  for (;;) {
    if (receive(&sink, SYSTEM_COMMAND_PAYLOAD_SIZE, type, IPC_NOWAIT | MSG_NOERROR) < 0 && errno != EINTR) break;
  }
  return 1;
}

int SystemMsgQueueRemove(void) {
  std::lock_guard<std::mutex> guard(g_open_lock);
  int q = g_queue.load(std::memory_order_relaxed);
  if (q < 0) q = plat::msgget(plat::system_msg_queue_key(), 0);
  if (q < 0) return -1;
  const int rc = plat::msgctl(q, IPC_RMID, nullptr);
  g_queue.store(-1, std::memory_order_release);
  return rc;
}

int SystemMsgQueueClose(void) {
  SystemMsgQueueRemove();
  return 1;
}

int send_system_command(const char* command, int n) {
  (void)n;
  if (pthread_mutex_lock(&g_client_lock) != 0) return -1;
  const int result = run_command_locked(command);
  pthread_mutex_unlock(&g_client_lock);
  return result;
}

int SYSTEM_RUN(const char* command) { return send_system_command(command, 1000); }
