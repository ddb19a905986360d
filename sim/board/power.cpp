#include "power.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "devices/gpio_model.h"
#include "plat/plat.h"

namespace sim::board {
namespace {

std::atomic<bool> g_supply{true};
char** g_argv = nullptr;
char** g_envp = nullptr;
std::vector<std::function<void()>> g_at_power_down;

constexpr int kHoldPort = 6, kHoldPin = 16;
constexpr int kResetPort = 5, kResetPin = 28;

void post_power_message(int cmd) {
  struct {
    long type;
    int32_t cmd, arg1, arg2;
  } msg = {200, cmd, 0, 0};
  int q = plat::msgget(plat::system_msg_queue_key(), IPC_CREAT | 0666);
  if (q < 0 || plat::msgsnd(q, &msg, 12, IPC_NOWAIT) != 0)
    std::fprintf(stderr, "board: cannot post power message %d: %s\n", cmd, std::strerror(errno));
}

[[noreturn]] void power_down() {
  for (auto& last_words : g_at_power_down) last_words();
  std::printf("board: power hold released with the supply off: board off\n");
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

[[noreturn]] void restart() {
  std::printf("board: reset: booting again\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // The boot scripts start the recorder without arguments: "fw_up" is given
  // only by the update hand-off, never by a boot.
  char* argv[] = {g_argv[0], nullptr};
  ::execve("/proc/self/exe", argv, g_envp);
  std::fprintf(stderr, "board: restart failed: %s\n", std::strerror(errno));
  ::_exit(1);
}

void on_line(int port, int pin, int level) {
  if (port == kHoldPort && pin == kHoldPin && level == 0 && !g_supply) power_down();
  if (port == kResetPort && pin == kResetPin && level == 1 && g_supply) restart();
}

}  // namespace

void power_init(char** argv, char** envp) {
  g_argv = argv;
  g_envp = envp;
  sim::devices::on_gpio_change(on_line);
}

void at_power_down(std::function<void()> last_words) { g_at_power_down.push_back(std::move(last_words)); }

bool supply_on() { return g_supply; }

void set_supply(bool on) {
  bool was = g_supply.exchange(on);
  if (was && !on) {
    std::printf("board: supply off\n");
    post_power_message(201);
    // Nothing holds the board any more: it is off at once.
    if (sim::devices::gpio_level(kHoldPort, kHoldPin) == 0) power_down();
  }
}

void request_reset() { post_power_message(202); }

void power_cut() {
  std::printf("board: power cut\n");
  std::fflush(stdout);
  // As a killed board: what the next boot on the root finds is what a real
  // one would, its stale message queue included.
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

void cut_supply_after(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    set_supply(false);
  }).detach();
}

void route_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) set_supply(false);
    }
  }).detach();
}

}  // namespace sim::board
