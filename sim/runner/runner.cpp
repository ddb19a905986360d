#include "runner.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hostk/hostk.h"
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

std::mutex g_trace_lock;
std::atomic<bool> g_running{false};
std::thread g_thread;

void trace(int status, const std::string& line) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  FILE* f = std::fopen(trace_path().c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%d %s\n", status, line.c_str());
  std::fclose(f);
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
      else w += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(w);
      w.clear();
      in_word = false;
    } else {
      w += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(w);
  return words;
}

// "echo TEXT > FILE" and "echo TEXT >> FILE" on a board file that exists
// (the kernel's tunables and the backlight) or, for ">>", a file on the card.
int echo_to_file(const std::vector<std::string>& w, std::string* out) {
  size_t redirect = 0;
  for (size_t i = 1; i < w.size(); ++i)
    if (w[i] == ">" || w[i] == ">>") redirect = i;
  if (redirect == 0 || redirect + 2 != w.size()) return 127;
  std::string text;
  for (size_t i = 1; i < redirect; ++i) text += (i > 1 ? " " : "") + w[i];
  text += "\n";
  const bool append = w[redirect] == ">>";
  int fd = plat::open(w.back().c_str(), O_WRONLY | (append ? O_APPEND | O_CREAT : O_TRUNC), 0644);
  if (fd < 0) {
    if (out) *out = "sh: can't create " + w.back() + ": " + std::strerror(errno) + "\n";
    return 1;
  }
  bool ok = plat::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  plat::close(fd);
  return ok ? 0 : 1;
}

int act(const std::string& line, std::string* out) {
  std::vector<std::string> w = words_of(line);
  if (w.empty()) return 0;
  if (w[0] == "insmod" || w[0] == "rmmod") return hostk::run_command(line, out);
  if (w[0] == "sync" && w.size() == 1) return 0;  // the card folder is written through
  if (w[0] == "echo") return echo_to_file(w, out);
  return 127;
}

void serve() {
  const int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  if (q < 0) {
    std::fprintf(stderr, "runner: no system message queue: %s\n", std::strerror(errno));
    return;
  }
  while (g_running) {
    CommandMsg msg{};
    ssize_t n = plat::msgrcv(q, &msg, kPayload, kRequest, IPC_NOWAIT);
    if (n < 0) {
      if (errno == EIDRM || errno == EINVAL) return;  // the queue went away
      ::usleep(5000);
      continue;
    }
    msg.command[sizeof msg.command - 1] = '\0';
    run(msg.command, nullptr);
    msg.type = kReply;
    // The client waits for every answer; a full queue is retried.
    while (plat::msgsnd(q, &msg, kPayload, IPC_NOWAIT) != 0 && errno == EAGAIN && g_running) ::usleep(5000);
  }
}

}  // namespace

std::string trace_path() { return plat::host::root() + "/state/runner.trace"; }

int run(const std::string& line, std::string* output) {
  std::string out;
  int status = act(line, &out);
  if (status == 127) std::fprintf(stderr, "runner: refused, not a board command: %s\n", line.c_str());
  else if (!out.empty()) std::fputs(out.c_str(), stdout);
  trace(status, line);
  if (output) *output = out;
  return status;
}

int start(std::string* error) {
  if (g_running.exchange(true)) return 0;
  g_thread = std::thread(serve);
  plat::host::set_command_runner([](const std::string& line, std::string* out) { return run(line, out); });
  (void)error;
  return 0;
}

void stop() {
  plat::host::set_command_runner(nullptr);
  if (!g_running.exchange(false)) return;
  if (g_thread.joinable()) g_thread.join();
}

}  // namespace sim::runner
