// Vertical sync of the two display devices: 60 refreshes a second of real
// time, or, once a test takes the vsync clock, only the refreshes it steps.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bsp/display.h"
#include "internal.h"

#include "linux/types.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include <mach/ost_display.h>

namespace hostk::bsp::display {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::nanoseconds(1000000000 / 60);
constexpr auto kStepWait = std::chrono::seconds(3);
// How often a stepped wait looks whether its kthread is asked to stop (a
// module unloading while no test steps its refreshes).
constexpr auto kStopPoll = std::chrono::milliseconds(20);

struct Vsync {
  std::mutex lock;
  std::condition_variable cv;
  bool manual = false;
  uint64_t mode = 0;  // changes with every take and release
  Clock::time_point epoch = Clock::now();
  uint64_t base[2] = {0, 0};     // refreshes before epoch (real time) or all of them (stepped)
  uint64_t step[2] = {0, 0};     // stepped refreshes of the device so far
  unsigned waiting[2] = {0, 0};  // threads waiting for the next step

  uint64_t elapsed(Clock::time_point now) const { return static_cast<uint64_t>((now - epoch) / kPeriod); }
  uint64_t count(int dev, Clock::time_point now) const { return manual ? base[dev] : base[dev] + elapsed(now); }
};

Vsync& vs() {
  static auto* v = new Vsync;
  return *v;
}

void wait(int dev) {
  Vsync& v = vs();
  std::unique_lock<std::mutex> lk(v.lock);
  for (;;) {
    const uint64_t mode = v.mode;
    if (!v.manual) {
      const auto next = v.epoch + kPeriod * (v.elapsed(Clock::now()) + 1);
      if (!v.cv.wait_until(lk, next, [&] { return v.mode != mode; })) return;
      continue;  // the clock changed hands: wait by its new rule
    }
    const uint64_t step = v.step[dev];
    ++v.waiting[dev];
    v.cv.notify_all();
    while (v.mode == mode && v.step[dev] == step) {
      if (v.cv.wait_for(lk, kStopPoll, [&] { return v.mode != mode || v.step[dev] != step; })) break;
      lk.unlock();
      const bool stop = hostk_kthread_should_stop();
      lk.lock();
      if (stop && v.mode == mode && v.step[dev] == step) {
        --v.waiting[dev];
        return;
      }
    }
    if (v.step[dev] != step) return;
  }
}

}  // namespace

void reset_vsync() {
  Vsync& v = vs();
  std::lock_guard<std::mutex> g(v.lock);
  v.manual = false;
  ++v.mode;
  v.epoch = Clock::now();
  for (int d = 0; d < 2; ++d) {
    v.base[d] = 0;
    v.waiting[d] = 0;
  }
  v.cv.notify_all();
}

void take_vsync() {
  Vsync& v = vs();
  std::lock_guard<std::mutex> g(v.lock);
  if (v.manual) return;
  const auto now = Clock::now();
  for (int d = 0; d < 2; ++d) v.base[d] = v.count(d, now);
  v.manual = true;
  ++v.mode;
  v.waiting[0] = v.waiting[1] = 0;
  v.cv.notify_all();
}

void release_vsync() {
  Vsync& v = vs();
  std::lock_guard<std::mutex> g(v.lock);
  if (!v.manual) return;
  v.manual = false;
  ++v.mode;
  v.epoch = Clock::now();
  v.waiting[0] = v.waiting[1] = 0;
  v.cv.notify_all();
}

bool step_vsync(int dev, unsigned n) {
  if (dev < 0 || dev > 1) return false;
  Vsync& v = vs();
  std::unique_lock<std::mutex> lk(v.lock);
  for (unsigned i = 0; i < n; ++i) {
    if (!v.manual) return false;
    const uint64_t mode = v.mode;
    if (!v.cv.wait_for(lk, kStepWait, [&] { return v.mode != mode || v.waiting[dev] > 0; }) || v.mode != mode)
      return false;
    v.waiting[dev] = 0;
    ++v.step[dev];
    ++v.base[dev];
    v.cv.notify_all();
  }
  return true;
}

uint64_t vsync_count(int dev) {
  if (dev < 0 || dev > 1) return 0;
  Vsync& v = vs();
  std::lock_guard<std::mutex> g(v.lock);
  return v.count(dev, Clock::now());
}

}  // namespace hostk::bsp::display

extern "C" {

void hostk_ovk_vsync0_wait(void) {
  hostk_might_sleep("ovk_vsync0_wait");
  hostk::bsp::display::wait(0);
}

void hostk_ovk_vsync1_wait(void) {
  hostk_might_sleep("ovk_vsync1_wait");
  hostk::bsp::display::wait(1);
}

}  // extern "C"
