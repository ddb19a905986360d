// The framebuffer, overlay and composite nodes as the recorder's capture
// set-up uses them: screen information, the mapped screens on the
// display's physical memory, the set-up requests, which succeed, are
// traced and leave the display controller as it is, and the framebuffer's
// requests that show and hide the UI layer on the panel.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/bsp.h"
#include "bsp/display.h"
#include "devices/board_devices.h"
#include "devices/display_outputs.h"
#include "devices/soc_registers.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "uapi/qv_output.h"

namespace {

using namespace sim::devices;
namespace disp = hostk::bsp::display;

// Looks a memory region up by name. An unknown name yields base 0 and size 0 rather than an error,
// so callers must pass a name that exists.
hostk::bsp::Region region(const char* name) {
  for (const auto& r : hostk::bsp::regions())
    if (std::string(r.name) == name) return r;
  return {name, 0, 0};
}

// Fixture that brings up the board support before the devices. The set-up check is fatal, so no
// test body runs on a board that failed to initialise.
class DisplayOutputsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    install_board_devices();
  }
  void TearDown() override {
    for (int fd : fds_) plat::close(fd);
    SandboxTest::TearDown();
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failure the test goes on with the negative descriptor.
  int open(const char* node) {
    const int fd = plat::open(node, O_RDWR);
    EXPECT_GE(fd, 0) << node << ": " << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // The request's result, or -errno.
  static int request(int fd, unsigned long cmd, const void* arg) {
    errno = 0;
    // The cast only satisfies the ioctl signature. Information requests write through `arg`, so
    // those callers must pass a writable object.
    const int r = plat::ioctl(fd, cmd, const_cast<void*>(arg));
    return r < 0 ? -errno : r;
  }
  std::vector<int> fds_;
};

TEST_F(DisplayOutputsTest, TheFramebufferDescribesThePortraitPanelsTwoScreens) {
  const int fb = open("/dev/fb0");
  fb_fix_screeninfo fix{};
  ASSERT_EQ(request(fb, FBIOGET_FSCREENINFO, &fix), 0);
  EXPECT_EQ(fix.smem_start, region("fb_video").base);
  // Two screens of 320 x 480 pixels at 2 bytes each: 614400 bytes. One line is 320 * 2 = 640
  // bytes, and the virtual height is 2 * 480 = 960.
  EXPECT_EQ(fix.smem_len, 4u * 320 * 480);
  EXPECT_EQ(fix.line_length, 640u);
  EXPECT_EQ(fix.visual, unsigned{FB_VISUAL_TRUECOLOR});
  fb_var_screeninfo var{};
  ASSERT_EQ(request(fb, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 320u);
  EXPECT_EQ(var.yres, 480u);
  EXPECT_EQ(var.xres_virtual, 320u);
  EXPECT_EQ(var.yres_virtual, 960u);
  EXPECT_EQ(var.bits_per_pixel, 16u);
  // Red at bit 11, six bits of green and blue at bit 0 make up the 16-bit RGB565 pixel.
  EXPECT_EQ(var.red.offset, 11u);
  EXPECT_EQ(var.green.length, 6u);
  EXPECT_EQ(var.blue.offset, 0u);
  EXPECT_EQ(request(fb, FBIOGET_VSCREENINFO, nullptr), -EFAULT);
}

TEST_F(DisplayOutputsTest, TheScreensMapOntoTheDisplaysMemory) {
  const int fb = open("/dev/fb0");
  const hostk::bsp::Region r = region("fb_video");
  // Turns the region's physical address into a host pointer by its distance from the start of RAM.
  uint8_t* phys = hostk::ram() + (r.base - hostk::kRamBase);
  auto* map = static_cast<uint8_t*>(plat::mmap(nullptr, kFbBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0));
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  // The first and last bytes show that the whole length is backed. Stores are visible in RAM at
  // once, with no unmap needed, unlike those to a register block through "/dev/mem".
  map[0] = 0x1F;
  map[kFbBytes - 1] = 0xF8;
  EXPECT_EQ(phys[0], 0x1F);
  EXPECT_EQ(phys[kFbBytes - 1], 0xF8);
  // The other direction: a change in RAM shows through the mapping.
  phys[kFbBytes / 2] = 0x5A;
  EXPECT_EQ(map[kFbBytes / 2], 0x5A) << "the second screen";
  EXPECT_EQ(plat::munmap(map, kFbBytes), 0);
  // The second screen alone; nothing past the two.
  auto* second = static_cast<uint8_t*>(plat::mmap(nullptr, kFbBytes / 2, PROT_READ, MAP_SHARED, fb, kFbBytes / 2));
  ASSERT_NE(second, MAP_FAILED) << std::strerror(errno);
  EXPECT_EQ(second[0], 0x5A);
  EXPECT_EQ(plat::munmap(second, kFbBytes / 2), 0);
  // One page too long, starting right at the end, and an offset that is not page-aligned: all
  // three give EINVAL.
  for (const auto& [len, offset] : {std::pair<size_t, off_t>{kFbBytes + 4096, 0}, {4096, kFbBytes}, {4096, 100}}) {
    errno = 0;
    EXPECT_EQ(plat::mmap(nullptr, len, PROT_READ, MAP_SHARED, fb, offset), MAP_FAILED) << len << "@" << offset;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(DisplayOutputsTest, SetUpRequestsSucceedAreTracedAndLeaveTheDisplayAlone) {
  const int fb = open("/dev/fb0"), overlay = open("/dev/overlay"), composite = open("/dev/composite");
  // Snapshots taken before the first request, to be compared with the state after the last one.
  const disp::Image lcd = disp::scan_image(0), cvbs = disp::scan_image(1);
  const disp::Device dev0 = disp::device(0);
  const bool video_on = disp::read_channel(disp::kLcdVideo).enabled, ui_on = disp::read_channel(disp::kLcdUi).enabled;

  const int output = 2, zero = 0;
  const overlay_window window{0, 0, 320, 480, 0};
  const composite_mode on{1, 1}, off{0, 1};
  hdmi_display timing{};
  // Two non-zero words among zeros. The trace must hold all the words of the record in their
  // places, not just the ones set here.
  timing.word[0] = 2;
  timing.word[3] = 576;
  struct Case {
    int fd;
    const char* node;
    unsigned long cmd;
    const void* arg;
    // The argument record as the trace should show it, word by word; empty for a request that
    // takes no record.
    std::vector<int32_t> words;
  };
  const Case cases[] = {
      {composite, "/dev/composite", COMPOSITE_INIT, &timing, std::vector<int32_t>(std::begin(timing.word), std::end(timing.word))},
      {composite, "/dev/composite", COMPOSITE_SET_MODE, &on, {1, 1}},
      {fb, "/dev/fb0", FB_SET_OUTPUT, &output, {2}},
      {fb, "/dev/fb0", FB_VSYNC_OFF, &zero, {0}},
      {overlay, "/dev/overlay", OVERLAY_SET_WINDOW, &window, {0, 0, 320, 480, 0}},
      {composite, "/dev/composite", COMPOSITE_END, &off, {0, 1}},
      {overlay, "/dev/overlay", OVERLAY_START, nullptr, {}},
      {fb, "/dev/fb0", FB_VSYNC_ON, &zero, {0}},
  };
  std::vector<OutputRequest> want;
  // Builds the expected trace in the order of sending, since the final comparison depends on order
  // as well as content.
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.fd, c.cmd, c.arg), 0) << c.node << " " << c.cmd;
    want.push_back({c.node, c.cmd, c.words});
  }
  // Refused and not traced: a record at address 0, a request the node does not have.
  struct Refused {
    int fd;
    unsigned long cmd;
    int result;
  };
  // All of these pass a null argument. It gives EFAULT where the node needs a record and ENOTTY
  // where it does not know the request. OVERLAY_START succeeded with null above because it takes
  // no record.
  for (const Refused& r : {Refused{fb, FB_SET_OUTPUT, -EFAULT}, Refused{overlay, OVERLAY_SET_WINDOW, -EFAULT},
                           Refused{composite, COMPOSITE_SET_MODE, -EFAULT}, Refused{fb, 0x4601, -ENOTTY},
                           Refused{overlay, 51, -ENOTTY}, Refused{composite, 40, -ENOTTY}})
    EXPECT_EQ(request(r.fd, r.cmd, nullptr), r.result) << r.cmd;
  // Equality with `want` also proves that the six refused requests left no entry.
  EXPECT_EQ(output_trace(), want);

  EXPECT_EQ(disp::scan_image(0).rgb, lcd.rgb);
  EXPECT_EQ(disp::scan_image(1).rgb, cvbs.rgb);
  EXPECT_EQ(disp::device(0).on, dev0.on);
  EXPECT_EQ(disp::read_channel(disp::kLcdVideo).enabled, video_on);
  EXPECT_EQ(disp::read_channel(disp::kLcdUi).enabled, ui_on);
  clear_device_traces();
  EXPECT_TRUE(output_trace().empty());
}

// Requests 81 and 80 hide and show the UI layer (the framebuffer's first
// screen, keyed on magenta) over the boot picture; what the panel shows
// follows at once.
TEST_F(DisplayOutputsTest, UiChannelRequestsHideAndShowTheUiLayerOnThePanel) {
  const int fb = open("/dev/fb0");
  auto* screen = static_cast<uint16_t*>(plat::mmap(nullptr, kFbBytes / 2, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0));
  ASSERT_NE(screen, MAP_FAILED) << std::strerror(errno);
  // Green, with a keyed square through which the video shows.
  constexpr unsigned kKeyed = 100;
  // In RGB565, 0xF81F is full red and blue without green, the magenta key, and 0x07E0 is full
  // green. The keyed square covers 100 x 100 pixels in the top left corner.
  for (unsigned y = 0; y < kFbHeight; ++y)
    for (unsigned x = 0; x < kFbWidth; ++x) screen[y * kFbWidth + x] = x < kKeyed && y < kKeyed ? 0xF81F : 0x07E0;
  // The recorder's format word (RGB565) and the screen as the channel's base.
  write_register(kDisplayBlock + 0x400, 10);
  write_register(kDisplayBlock + 0x410, region("fb_video").base);
  const size_t pixels = size_t{kFbWidth} * kFbHeight;
  // The panel's pixels of one colour.
  auto count = [](const disp::Image& img, uint8_t r, uint8_t g, uint8_t b) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
      n += img.rgb[i] == r && img.rgb[i + 1] == g && img.rgb[i + 2] == b;
    return n;
  };
  // Two full rounds, so that hiding and showing are each checked from the other state, and a
  // repeat must give the same picture.
  struct Step {
    unsigned long request;
    bool shown;
  } steps[] = {{FB_LCD_CH_OFF, false}, {FB_LCD_CH_ON, true}, {FB_LCD_CH_OFF, false}, {FB_LCD_CH_ON, true}};
  // Drops whatever was traced earlier, so the final comparison covers these four requests alone.
  clear_output_trace();
  std::vector<OutputRequest> want;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.request);
    ASSERT_EQ(request(fb, st.request, nullptr), 0);
    want.push_back({"/dev/fb0", st.request, {}});
    EXPECT_EQ(disp::read_channel(disp::kLcdUi).enabled, st.shown);
    const disp::Image panel = disp::panel_image();
    // Fatal, because the counts below mean something only for a panel of the full size.
    ASSERT_EQ(panel.rgb.size(), pixels * 3);
    // On a 320 x 480 screen that is 153600 - 10000 = 143600 green pixels when shown, with the
    // 10000 keyed ones black from the video beneath. Hidden, no pixel is green and all 153600 are
    // black.
    EXPECT_EQ(count(panel, 0, 255, 0), st.shown ? pixels - kKeyed * kKeyed : 0);
    EXPECT_EQ(count(panel, 0, 0, 0), st.shown ? kKeyed * kKeyed : pixels) << "the boot picture";
  }
  EXPECT_EQ(output_trace(), want);
  EXPECT_TRUE(disp::read_channel(disp::kLcdVideo).enabled) << "the video stays";
  EXPECT_EQ(plat::munmap(screen, kFbBytes / 2), 0);
}

}  // namespace
