#include "runner.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "forms.h"
#include "plat/host.h"
#include "plat/plat.h"

namespace sim::runner {
namespace {

// The request and reply record on the queue: a type, one unused word and
// the 132-byte command line.
struct CommandMsg {
  long type;
  uint32_t unused;
  char command[132];
};
constexpr size_t kPayload = sizeof(CommandMsg) - sizeof(long);
static_assert(kPayload == 136);
constexpr long kRequest = 4000, kReply = 5000;
// A request that only wakes the runner's wait, so that it sees it is to stop
// (the system's requests leave the word 0).
constexpr uint32_t kStopWord = 0x53544f50;

std::mutex g_trace_lock;
std::atomic<bool> g_running{false};
std::atomic<bool> g_served{false};  // the runner's thread has left its loop
std::thread g_thread;

void trace(int status, const std::string& line) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  FILE* f = std::fopen(trace_path().c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%d %s\n", status, line.c_str());
  std::fclose(f);
}

// The queue of the run's key, made when missing.
int open_queue() {
  const int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  if (q < 0) std::fprintf(stderr, "runner: no system message queue: %s\n", std::strerror(errno));
  return q;
}

void serve() {
  struct Ended {
    ~Ended() { g_served = true; }
  } ended;
  int q = open_queue();
  while (g_running && q >= 0) {
    CommandMsg msg{};
    ssize_t n = plat::msgrcv(q, &msg, kPayload, kRequest, 0);
    if (n < 0) {
      if (errno == EIDRM || errno == EINVAL) {
        // Removed under the board (by anything): the recorder opens it
        // again by its key and asks again, so the runner follows.
        std::fprintf(stderr, "runner: the system message queue was removed; opening it again\n");
        q = g_running ? open_queue() : -1;
        continue;
      }
      if (errno != EINTR) ::usleep(5000);  // not the wait's end: no busy loop
      continue;
    }
    if (msg.unused == kStopWord) continue;  // stop() ends the wait
    msg.command[sizeof msg.command - 1] = '\0';
    run(msg.command, nullptr);
    msg.type = kReply;
    // The client waits for every answer; a full queue is retried. An answer
    // to a removed queue is dropped: its client asks again.
    while (plat::msgsnd(q, &msg, kPayload, IPC_NOWAIT) != 0 && errno == EAGAIN && g_running) ::usleep(5000);
  }
}

}  // namespace

std::string trace_path() { return plat::host::root() + "/state/runner.trace"; }

int run(const std::string& line, std::string* output) {
  Output io;
  const int status = run_form(line, &io);
  if (status == 127) std::fprintf(stderr, "runner: refused, not a board command: %s\n", line.c_str());
  if (!io.err.empty()) std::fputs(io.err.c_str(), stderr);
  if (output) *output = io.out;
  else if (!io.out.empty()) std::fputs(io.out.c_str(), stdout);
  trace(status, line);
  return status;
}

int start(std::string* error) {
  if (g_running.exchange(true)) return 0;
  g_served = false;
  g_thread = std::thread(serve);
  plat::host::set_command_runner([](const std::string& line, std::string* out) { return run(line, out); });
  (void)error;
  return 0;
}

void stop() {
  plat::host::set_command_runner(nullptr);
  if (!g_running.exchange(false)) return;
  if (!g_thread.joinable() || g_thread.get_id() == std::this_thread::get_id()) return;
  // Wakes the blocking receive. The runner may be opening a removed queue
  // again meanwhile, so the wake is sent again until the runner has ended;
  // without a queue it has ended already or is about to open one.
  while (!g_served.load()) {
    const int q = plat::msgget(plat::system_msg_queue_key(), 0);
    if (q >= 0) {
      CommandMsg wake{};
      wake.type = kRequest;
      wake.unused = kStopWord;
      (void)plat::msgsnd(q, &wake, kPayload, IPC_NOWAIT);
    }
    for (int i = 0; i < 50 && !g_served.load(); ++i) ::usleep(1000);
  }
  g_thread.join();
}

}  // namespace sim::runner
