/*
 * Models a clock switch driven by ioctl requests on a device node. The open files hold no state of
 * their own: they all share the clock flag, the refusal flag and the request trace, which
 * installing the node resets. The flags are atomic and read without the lock, which guards only
 * the trace.
 */
#include "devices/clock_control.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "plat/host.h"

namespace sim::devices {
namespace {

std::atomic<bool> g_jpeg_clock{false};
std::atomic<bool> g_refuse_open{false};
std::mutex g_lock;
std::vector<ClockRequest> g_trace;

class ClockControlFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    // The request is checked before the argument, so an unknown one gives ENOTTY even with a null
    // argument.
    if (request != kClockJpegOn && request != kClockJpegOff) {
      errno = ENOTTY;
      return -1;
    }
    if (!arg) {
      errno = EFAULT;
      return -1;
    }
    int value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(arg), sizeof value);
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_trace.push_back({request, value});
    }
    // Only the request number decides; the int is kept for the trace alone.
    g_jpeg_clock = request == kClockJpegOn;
    return 0;
  }
};

}  // namespace

void install_clock_control() {
  g_jpeg_clock = false;
  g_refuse_open = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_trace.clear();
  }
  plat::host::register_device("/dev/clockctrl", [](int) -> std::shared_ptr<plat::host::DeviceFile> {
    // Checked at each open, so a change affects later opens and leaves files already open working.
    if (g_refuse_open) {
      errno = EACCES;
      return nullptr;
    }
    return std::make_shared<ClockControlFile>();
  });
}

bool jpeg_clock_on() { return g_jpeg_clock; }

std::vector<ClockRequest> clock_requests() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_trace;
}

void refuse_clock_control_open(bool on) { g_refuse_open = on; }

}  // namespace sim::devices
