/*
 * Creates temporary folders and deletes them from their destructor or, on a stop signal, from a
 * detached thread. Both ways share one registry of folder paths and child pids, guarded by its
 * mutex.
 */
#include "sandbox_dir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace bench {
namespace {

struct Registry {
  std::mutex lock;
  std::set<std::string> dirs;
  std::set<pid_t> children;
};
Registry& registry() {
  static auto* r = new Registry;  // used by the signal thread until the end
  return *r;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-" + tag + "-XXXXXX";
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor does
  // nothing.
  if (!::mkdtemp(pattern.data())) return;
  path_ = pattern;
  std::lock_guard<std::mutex> g(registry().lock);
  registry().dirs.insert(path_);
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::lock_guard<std::mutex> g(registry().lock);
  registry().dirs.erase(path_);
}

void clean_up_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  // Threads started later inherit this mask, which leaves the signals pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Reaping comes before the folders go, so a killed child no longer writes into them.
    for (pid_t pid : r.children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    for (const auto& d : r.dirs) std::filesystem::remove_all(d, ec);
    std::fprintf(stderr, "benchmark stopped by signal %d; its sandboxes are removed\n", sig);
    // Skips destructors and exit handlers; SIGINT (2) gives status 130.
    std::_Exit(128 + sig);
  }).detach();
}

void child_started(pid_t pid) {
  std::lock_guard<std::mutex> g(registry().lock);
  registry().children.insert(pid);
}

// A reaped pid can be reused, so a stale entry could get an unrelated process killed.
void child_ended(pid_t pid) {
  std::lock_guard<std::mutex> g(registry().lock);
  registry().children.erase(pid);
}

}  // namespace bench
