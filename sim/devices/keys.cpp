/*
 * Turns key pushes and releases into levels on three GPIO input lines and records each change of
 * state. A timed press leaves a deadline that release_due acts on, called by a background thread
 * under the host's clock or by step_key_clock under the stepped one. The state sits in one object
 * under one lock, and the GPIO model's lock is taken inside it.
 */
#include "devices/keys.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "devices/gpio_model.h"

namespace sim::devices {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeyPort = 4;
constexpr int kFirstCode = 31;
constexpr std::array<int, 3> kPins{14, 15, 16};
constexpr size_t kTraceLimit = 4096;

// Lives for the whole process: the release thread may still wait on it
// while the program ends.
struct Keys {
  std::mutex lock;
  std::condition_variable changed;
  std::array<bool, 3> down{};
  std::array<std::optional<milliseconds>, 3> release_at{};  // on the key clock
  bool stepped = false;
  milliseconds stepped_now{0};
  bool thread_started = false;
  std::deque<KeyChange> trace;
};

Keys& keys() {
  static Keys* k = new Keys;
  return *k;
}

// Codes 31, 32 and 33 give 0, 1 and 2, the index shared by kPins, down and release_at.
int index_of(int code) { return code >= kFirstCode && code < kFirstCode + 3 ? code - kFirstCode : -1; }

// The two clocks have unrelated zero points, so a deadline taken on one means nothing on the
// other; switching clocks has to empty release_at.
milliseconds now(const Keys& k) {
  return k.stepped ? k.stepped_now : std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch());
}

// Called with the lock held.
void set_key(Keys& k, int i, bool down) {
  // Dropped before the state check on purpose: key_down on a key that press_key already holds
  // changes no level, but must still cancel the timed release.
  k.release_at[static_cast<size_t>(i)].reset();
  if (k.down[static_cast<size_t>(i)] == down) return;
  k.down[static_cast<size_t>(i)] = down;
  set_gpio_input(kKeyPort, kPins[static_cast<size_t>(i)], down ? 0 : 1);
  k.trace.push_back({kFirstCode + i, down});
  if (k.trace.size() > kTraceLimit) k.trace.pop_front();
}

// Lets go the keys whose release has come; the earliest release still
// pending, if any. Called with the lock held.
std::optional<milliseconds> release_due(Keys& k) {
  std::optional<milliseconds> next;
  const milliseconds t = now(k);
  for (int i = 0; i < 3; ++i) {
    const auto& at = k.release_at[static_cast<size_t>(i)];
    if (!at) continue;
    // A deadline equal to the present time counts as due: at 200, deadlines 200 and 350 release
    // the first key and return 350. set_key empties the optional behind at, so at must not be read
    // after that call.
    if (*at <= t)
      set_key(k, i, false);
    else if (!next || *at < *next)
      next = *at;
  }
  return next;
}

void release_loop() {
  Keys& k = keys();
  std::unique_lock<std::mutex> g(k.lock);
  for (;;) {
    // Under the stepped clock the thread only sleeps. Each wakeup starts the loop afresh, so
    // spurious wakeups and moved deadlines need no special handling.
    if (k.stepped) {
      k.changed.wait(g);
      continue;
    }
    const std::optional<milliseconds> next = release_due(k);
    if (next)
      k.changed.wait_until(g, Clock::time_point(std::chrono::duration_cast<Clock::duration>(*next)));
    else
      k.changed.wait(g);
  }
}

}  // namespace

int key_pin(int code) {
  const int i = index_of(code);
  return i < 0 ? -1 : kPins[static_cast<size_t>(i)];
}

bool press_key(int code) {
  const int i = index_of(code);
  if (i < 0) return false;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  set_key(k, i, true);
  // Has to follow set_key, which clears the deadline. A second press 100 ms after the first moves
  // the release from 200 to 300 ms and adds no trace entry.
  k.release_at[static_cast<size_t>(i)] = now(k) + kKeyPressHold;
  // Started by the first press and kept for the life of the process; install_keys leaves this flag
  // alone so that no second thread appears.
  if (!k.thread_started) {
    k.thread_started = true;
    std::thread(release_loop).detach();
  }
  k.changed.notify_all();
  return true;
}

bool key_down(int code) {
  const int i = index_of(code);
  if (i < 0) return false;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  set_key(k, i, true);
  return true;
}

bool key_up(int code) {
  const int i = index_of(code);
  if (i < 0) return false;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  set_key(k, i, false);
  return true;
}

std::vector<KeyChange> key_changes() {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  return {k.trace.begin(), k.trace.end()};
}

void install_keys() {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  // Sets the lines directly instead of through set_key, so they go high whatever the recorded
  // state was.
  for (int i = 0; i < 3; ++i) set_gpio_input(kKeyPort, kPins[static_cast<size_t>(i)], 1);
  k.down = {};
  k.release_at = {};
  k.stepped = false;
  k.stepped_now = milliseconds{0};
  k.trace.clear();
  // Wakes the release thread, which may be asleep in its stepped-clock branch.
  k.changed.notify_all();
}

void clear_key_trace() {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  k.trace.clear();
}

void use_stepped_key_clock() {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  k.stepped = true;
  k.stepped_now = milliseconds{0};
  for (auto& at : k.release_at) at.reset();
  k.changed.notify_all();
}

void step_key_clock(milliseconds step) {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.lock);
  if (!k.stepped) return;
  k.stepped_now += step;
  // Runs in the caller with the lock held, so a step of exactly kKeyPressHold after a press has
  // raised the line by the time this returns.
  release_due(k);
}

}  // namespace sim::devices
