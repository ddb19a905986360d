/*
 * Stands in for the display driver nodes: most requests are checked, copied as 32-bit words into a
 * shared trace and answered with success. The framebuffer does more, as it reports its geometry,
 * switches the LCD's UI channel and maps real screen memory. That memory is found through
 * "/proc/pmap" and mapped from the kernel's RAM file, so what a program draws in a shared mapping
 * lands where the simulated kernel sees it.
 */
#include "devices/display_outputs.h"

#include <linux/fb.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "bsp/display/regs.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "uapi/qv_output.h"

// The screens are the kernel's physical memory. Programs that link no
// kernel (the I/O layer's tests) still get the nodes; their framebuffer
// cannot be mapped.
namespace hostk {
// Being weak, it has a null address when no kernel is linked, so it must be tested before it is
// called.
[[gnu::weak]] int ram_fd();
}

namespace sim::devices {
namespace {

constexpr const char* kFb = "/dev/fb0";
constexpr const char* kOverlay = "/dev/overlay";
constexpr const char* kComposite = "/dev/composite";
constexpr unsigned kLineBytes = kFbWidth * 2;

struct Trace {
  std::mutex lock;
  std::vector<OutputRequest> requests;
};
// Built on first use, so it is ready whatever the order in which other static objects start up.
Trace& trace() {
  static Trace t;
  return t;
}

// Returns 0 so that an ioctl can record and succeed in one statement.
int record(const char* node, unsigned long request, std::vector<int32_t> words) {
  Trace& t = trace();
  std::lock_guard<std::mutex> g(t.lock);
  t.requests.push_back({node, request, std::move(words)});
  return 0;
}

int fail(int error) {
  errno = error;
  return -1;
}

// The argument record of n 32-bit words (or of bytes, widened).
template <typename T>
std::vector<int32_t> words_of(uintptr_t arg, size_t n) {
  // Copied at once, so the trace does not depend on the caller's memory afterwards. A byte 0xFF
  // widens to 255, while a uint32_t above 0x7FFFFFFF shows as negative.
  std::vector<int32_t> w(n);
  const T* p = reinterpret_cast<const T*>(arg);
  for (size_t i = 0; i < n; ++i) w[i] = static_cast<int32_t>(p[i]);
  return w;
}

// The LCD's UI read channel on or off, as the driver switches it: the
// channel's enable and the mixer's update, so the next refresh shows it.
void set_lcd_ui_channel(bool on) {
  namespace regs = hostk::bsp::display::regs;
  regs::update(regs::rdma(0, regs::kUi) + regs::kRdmaCtrl, regs::kEnable, on ? regs::kEnable : 0);
  regs::latch(0);
}

// Physical base of the screens: the start of "fb_video" in "/proc/pmap".
bool screens_base(uint32_t* base) {
  FILE* f = plat::fopen("/proc/pmap", "r");
  if (!f) return false;
  unsigned start = 0, size = 0;
  char name[64];
  bool found = false;
  // Stops at the first fitting entry or at a line that does not parse. An "fb_video" too small for
  // all the screens is passed over, and *base changes only on success. The width 63 leaves room
  // for the terminator in name.
  while (!found && std::fscanf(f, "%x %x %63s", &start, &size, name) == 3)
    found = std::strcmp(name, "fb_video") == 0 && size >= kFbBytes;
  std::fclose(f);
  if (found) *base = start;
  return found;
}

class FbFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    switch (request) {
      case FBIOGET_FSCREENINFO: {
        if (!arg) return fail(EFAULT);
        fb_fix_screeninfo fix{};
        std::snprintf(fix.id, sizeof fix.id, "qv_fb");
        uint32_t base = 0;
        // Without a screen area the request still succeeds, with a start address of 0.
        if (screens_base(&base)) fix.smem_start = base;
        fix.smem_len = kFbBytes;
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = FB_VISUAL_TRUECOLOR;
        fix.line_length = kLineBytes;
        std::memcpy(reinterpret_cast<void*>(arg), &fix, sizeof fix);
        return 0;
      }
      case FBIOGET_VSCREENINFO: {
        if (!arg) return fail(EFAULT);
        fb_var_screeninfo var{};
        var.xres = var.xres_virtual = kFbWidth;
        var.yres = kFbHeight;
        // The screens lie one below the other in a single tall virtual picture.
        var.yres_virtual = kFbHeight * kFbScreens;
        var.bits_per_pixel = 16;
        // Offset and length of each colour in a 16-bit pixel: pure red is 0xF800, green 0x07E0 and
        // blue 0x001F.
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
        std::memcpy(reinterpret_cast<void*>(arg), &var, sizeof var);
        return 0;
      }
      case FB_SET_OUTPUT:
      case FB_VSYNC_ON:
      case FB_VSYNC_OFF:
        if (!arg) return fail(EFAULT);
        return record(kFb, request, words_of<int32_t>(arg, 1));
      case FB_LCD_CH_ON:
      case FB_LCD_CH_OFF:
        // These two requests take no argument, so arg is not looked at. The hardware registers
        // change before the request appears in the trace.
        set_lcd_ui_channel(request == FB_LCD_CH_ON);
        return record(kFb, request, {});
      default:
        return fail(ENOTTY);
    }
  }

  void* mmap(size_t len, int prot, int flags, off_t offset) override {
    uint32_t base = 0;
    if (len == 0 || offset < 0 || offset % 4096 != 0 || static_cast<uint64_t>(offset) + len > kFbBytes) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    // The order matters: the weak function's address is tested before the call, and the memory map
    // is read only when there is RAM to map.
    if (!hostk::ram_fd || hostk::ram_fd() < 0 || !screens_base(&base)) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    // The RAM file starts at kRamBase, so a physical address becomes a file position by
    // subtraction: screens 0x100000 above it, mapped at offset 4096, start at 0x101000.
    const off_t at = static_cast<off_t>(base - hostk::kRamBase) + offset;
    return ::mmap(nullptr, len, prot, (flags & MAP_PRIVATE) ? MAP_PRIVATE : MAP_SHARED, hostk::ram_fd(), at);
  }

  // The mapping came from the real mmap, so it is given back to the system directly.
  int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }
};

class OverlayFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    switch (request) {
      case OVERLAY_SET_WINDOW:
        if (!arg) return fail(EFAULT);
        return record(kOverlay, request, words_of<uint32_t>(arg, sizeof(overlay_window) / 4));
      case OVERLAY_START:
        return record(kOverlay, request, {});
      default:
        return fail(ENOTTY);
    }
  }
};

class CompositeFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    switch (request) {
      case COMPOSITE_SET_MODE:
      case COMPOSITE_END:
        if (!arg) return fail(EFAULT);
        // The mode is recorded one byte to a word, whereas COMPOSITE_INIT below records whole
        // 32-bit words, so the two traces are indexed differently.
        return record(kComposite, request, words_of<uint8_t>(arg, sizeof(composite_mode)));
      case COMPOSITE_INIT:
        if (!arg) return fail(EFAULT);
        return record(kComposite, request, words_of<int32_t>(arg, sizeof(hdmi_display) / 4));
      default:
        return fail(ENOTTY);
    }
  }
};

// Each open gets a new File. These hold no state, so all opens share the one trace.
template <typename File>
void install(const char* node) {
  plat::host::register_device(node, [](int) { return std::make_shared<File>(); });
}

}  // namespace

void install_display_outputs() {
  install<FbFile>(kFb);
  install<OverlayFile>(kOverlay);
  install<CompositeFile>(kComposite);
  clear_output_trace();
}

std::vector<OutputRequest> output_trace() {
  Trace& t = trace();
  std::lock_guard<std::mutex> g(t.lock);
  // Returns a copy made under the lock, which later requests or a clear do not alter.
  return t.requests;
}

void clear_output_trace() {
  Trace& t = trace();
  std::lock_guard<std::mutex> g(t.lock);
  t.requests.clear();
}

}  // namespace sim::devices
