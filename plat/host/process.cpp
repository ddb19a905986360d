// Shell commands and System V IPC on the host.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "plat/host.h"
#include "plat/plat.h"

namespace plat::host {
namespace {

constexpr key_t kBoardMsgQueueKey = 4753;
constexpr key_t kRootKeyBase = 0x4b000000;
constexpr uint32_t kRootKeySpan = 0x00ffffff;

std::mutex g_lock;
CommandRunner g_runner;
key_t g_key = -1;
key_t g_ended_key = -1;  // the board went off: its queue is not made again

// The exit status of each stream plat::popen handed out, for pclose.
std::map<FILE*, int> g_pipes;

CommandRunner runner() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_runner;
}

}  // namespace

void set_command_runner(CommandRunner r) {
  std::lock_guard<std::mutex> g(g_lock);
  g_runner = std::move(r);
}

void set_msg_queue_key(key_t key) {
  std::lock_guard<std::mutex> g(g_lock);
  g_key = key;
}

key_t msg_queue_key_for_root(const std::string& root) {
  // The same folder by any spelling gives the same key, so a tool that is
  // handed the root finds the board's queue.
  std::string dir = root;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    dir = real;
    std::free(real);
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : dir) h = (h ^ c) * 16777619u;
  // A range of its own: clear of the board's key and of the tests' keys.
  return static_cast<key_t>(kRootKeyBase + h % kRootKeySpan);
}

int remove_msg_queue(key_t key) {
  const int q = ::msgget(key, 0);
  if (q < 0) return errno == ENOENT ? 0 : -1;
  return ::msgctl(q, IPC_RMID, nullptr);
}

int end_msg_queue() {
  const key_t key = plat::system_msg_queue_key();
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_ended_key = key;
  }
  return remove_msg_queue(key);
}

}  // namespace plat::host

namespace plat {

int system(const char* command) {
  if (!command) return 0;  // libc: "is a shell there": not on the host
  auto run = host::runner();
  if (!run) {
    std::fprintf(stderr, "plat: no command runner, refused: %s\n", command);
    errno = ENOSYS;
    return -1;
  }
  return run(command, nullptr);
}

FILE* popen(const char* command, const char* mode) {
  if (!command || !mode || mode[0] != 'r') {
    // Only reading pipes are used by the recorder.
    errno = EINVAL;
    return nullptr;
  }
  auto run = host::runner();
  if (!run) {
    std::fprintf(stderr, "plat: no command runner, refused: %s\n", command);
    errno = ENOSYS;
    return nullptr;
  }
  std::string output;
  int status = run(command, &output);
  FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (std::fwrite(output.data(), 1, output.size(), f) != output.size()) {
    std::fclose(f);
    return nullptr;
  }
  std::rewind(f);
  std::lock_guard<std::mutex> g(host::g_lock);
  host::g_pipes[f] = status;
  return f;
}

int pclose(FILE* stream) {
  int status = -1;
  {
    std::lock_guard<std::mutex> g(host::g_lock);
    auto it = host::g_pipes.find(stream);
    if (it == host::g_pipes.end()) {
      errno = ECHILD;
      return -1;
    }
    status = it->second;
    host::g_pipes.erase(it);
  }
  std::fclose(stream);
  return status;
}

key_t system_msg_queue_key() {
  {
    std::lock_guard<std::mutex> g(host::g_lock);
    if (host::g_key != -1) return host::g_key;
  }
  if (const char* env = std::getenv("DRVCAP_MSGKEY")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 0);
    if (end && *end == '\0' && v > 0) return static_cast<key_t>(v);
  }
  const std::string sandbox = host::root();
  return sandbox.empty() ? host::kBoardMsgQueueKey : host::msg_queue_key_for_root(sandbox);
}

key_t shm_key(key_t board_key) {
  // Mixed with the run's queue key and kept above the small numbers, so
  // that a host run meets neither another run's segments nor the board's
  // own keys that other software of the machine may use.
  const uint32_t mixed = uint32_t(system_msg_queue_key()) * 0x9E3779B1u ^ uint32_t(board_key) * 0x85EBCA77u;
  return static_cast<key_t>((mixed & 0x3FFFFFFFu) | 0x40000000u);
}


// A board that went off makes no queue of its own again (a thread that polls it in its last moments would
// leave one behind).
int msgget(key_t key, int flags) {
  if (flags & IPC_CREAT) {
    std::lock_guard<std::mutex> g(host::g_lock);
    if (host::g_ended_key != -1 && key == host::g_ended_key) {
      errno = ENOENT;
      return -1;
    }
  }
  return ::msgget(key, flags);
}

}  // namespace plat
