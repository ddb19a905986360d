#include "capture_nodes.h"

#include <linux/videodev2.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "plat/host.h"
#include "sandbox_fixture.h"

namespace capture_nodes {
namespace {

std::mutex g_lock;
std::vector<Window> g_windows;

class Node final : public plat::host::DeviceFile {
 public:
  explicit Node(int node) : node_(node) {}
  int ioctl(unsigned long request, uintptr_t arg) override {
    if (request == VIDIOC_G_FMT && arg) {
      auto* f = reinterpret_cast<v4l2_format*>(arg);
      f->fmt.pix.width = 1280;
      f->fmt.pix.height = 720;
    } else if (request == VIDIOC_USER_CAMERA_FRAME && arg) {
      std::lock_guard<std::mutex> g(g_lock);
      g_windows.push_back({node_, *reinterpret_cast<const camera_frame_rect*>(arg)});
    }
    // Requests not handled above, or handled ones with a null argument, also succeed and leave no
    // trace.
    return 0;
  }

 private:
  int node_;
};

class Nodes : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    root_ = open_sandbox(&error);
    ASSERT_FALSE(root_.empty()) << error;
    for (int n = 0; n < 4; ++n)
      plat::host::register_device("/dev/video" + std::to_string(n), [n](int) { return std::make_shared<Node>(n); });
  }
  void TearDown() override { remove_sandbox(root_); }

 private:
  std::string root_;
};

// Registered during static initialisation, ahead of the test run; GoogleTest owns the object and
// deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Nodes);

}  // namespace

std::vector<Window> windows() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_windows;
}

void clear_windows() {
  std::lock_guard<std::mutex> g(g_lock);
  g_windows.clear();
}

}  // namespace capture_nodes
