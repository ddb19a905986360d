#include "capture_board.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "devices/board_devices.h"
#include "hal/quince/hal_capture.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "uapi/qv_mux.h"

namespace capture_test {
namespace {

struct MuxLog {
  std::mutex lock;
  std::vector<MuxRequest> requests;
};
// Built on first use, so it does not depend on the order in which static objects are initialised.
MuxLog& mux_log() {
  static MuxLog log;
  return log;
}

// Argument bytes of each request the recorder sends.
size_t arg_size(unsigned long request) {
  // MuxFile copies this many bytes from the argument. A request not listed is read as a pointer to
  // an int, so one that carries a larger structure or a plain value needs its own case.
  switch (request) {
    case IOCTL_SET_MUX_DISP:
      return sizeof(mux_disp);
    case IOCTL_SET_MUX_ZOOM:
    case IOCTL_SET_MUX_JPEG_ZOOM:
    case IOCTL_SET_MUX_JPEG_SNAP:
      return sizeof(mux_zoom_rect);
    case IOCTL_SET_MUX_LCD_RES:
    case IOCTL_SET_MUX_CVBS_RES:
      return sizeof(mux_rect);
    case IOCTL_SET_MUX_MOTION_CONTROL:
      return sizeof(MOTION);
    case IOCTL_SET_MUX_LIVE:
    case IOCTL_SET_MUX_DEC:
      return 0;
    default:
      return sizeof(int);
  }
}

class MuxFile final : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long request, uintptr_t arg) override {
    MuxRequest r{request, {}, 0};
    // The bytes are copied during the call because the caller's structure may be gone when a test
    // looks at the log. A null argument is logged with no bytes.
    if (const size_t n = arg_size(request); n && arg) {
      const auto* p = reinterpret_cast<const uint8_t*>(arg);
      r.arg.assign(p, p + n);
    }
    std::lock_guard<std::mutex> g(mux_log().lock);
    mux_log().requests.push_back(std::move(r));
    return 0;
  }
  // Logged as request 0 with the length in the last field. The caller gets private, zero-filled
  // memory.
  void* mmap(size_t len, int prot, int, off_t) override {
    {
      std::lock_guard<std::mutex> g(mux_log().lock);
      mux_log().requests.push_back({0, {}, len});
    }
    return ::mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  int munmap(void* addr, size_t len) override { return ::munmap(addr, len); }
};

enc_stream_param g_table[ENC_STREAM_RECORDS];
std::vector<sim::devices::OutputRequest> g_init_outputs;
std::vector<MuxRequest> g_init_mux;
std::string g_init_console;

// Each step builds on the ones before it: the sandbox, the board, its devices and the mux node are
// in place before the modules load, and initialisation comes last. A failed assertion leaves SetUp
// at once, so the later steps do not run.
class CaptureBoard : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    root_ = open_sandbox(&error);
    ASSERT_FALSE(root_.empty()) << error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    sim::devices::install_board_devices();
    plat::host::register_device("/dev/qv_mux", [](int) { return std::make_shared<MuxFile>(); });
    ASSERT_EQ(hostk::insmod(SENSOR_MODULE, "", &error), 0) << error << hostk::printk_text();
    ASSERT_EQ(hostk::insmod(ENCUNIT_MODULE, "", &error), 0) << error << hostk::printk_text();
    for (int ch = 0; ch < hostk::bsp::camera::kPaths; ++ch) {
      // Set before the path's module is loaded, so the hold is already in place when the module
      // starts.
      hostk::bsp::hold_capture(ch, true);
      const std::string ko = std::string(CAPTURE_MODULE_DIR) + "/qv_capture" + std::to_string(ch) + "_drv.ko";
      ASSERT_EQ(hostk::insmod(ko, "", &error), 0) << error << hostk::printk_text();
    }
    // Records 0 and 1 get the main size and records 2 and 3 the sub size: c = 1 fills g_table[1]
    // and g_table[3].
    for (int c = 0; c < 2; ++c) {
      g_table[c].width = g_table[c].width2 = kMainW;
      g_table[c].height = g_table[c].height2 = kMainH;
      g_table[c].fps = 30;
      g_table[2 + c].width = g_table[2 + c].width2 = kSubW;
      g_table[2 + c].height = g_table[2 + c].height2 = kSubH;
      g_table[2 + c].fps = 30;
    }
    Console console;
    ASSERT_EQ(hal_capture_init(2, g_table), 0);
    g_init_console = console.text();
    // The copies must be taken before the logs are cleared below, or the requests of
    // initialisation would be lost.
    g_init_outputs = sim::devices::output_trace();
    g_init_mux = mux_requests();
    sim::devices::clear_output_trace();
    clear_mux_requests();
  }
  // The modules stay: the capture layer holds its nodes to the end.
  void TearDown() override { remove_sandbox(root_); }

 private:
  std::string root_;
};

// Registered during static initialisation, ahead of the test run. GoogleTest owns the object and
// deletes it, so nothing here may.
const auto* const g_board = ::testing::AddGlobalTestEnvironment(new CaptureBoard);

}  // namespace

const enc_stream_param* stream_table() { return g_table; }

// Returns a copy made under the lock, so a test can walk it while further requests are being
// logged.
std::vector<MuxRequest> mux_requests() {
  std::lock_guard<std::mutex> g(mux_log().lock);
  return mux_log().requests;
}

void clear_mux_requests() {
  std::lock_guard<std::mutex> g(mux_log().lock);
  mux_log().requests.clear();
}

// These references need no lock: the snapshots are filled in SetUp and not changed afterwards.
const std::vector<sim::devices::OutputRequest>& init_output_requests() { return g_init_outputs; }
const std::vector<MuxRequest>& init_mux_requests() { return g_init_mux; }
const std::string& init_console() { return g_init_console; }

}  // namespace capture_test
