// What the panel shows: live view of the synthetic cameras full screen and
// picture-in-picture, rotation, zoom, the preview freeze, the output switch,
// playback frames through the decoder hook and still pictures.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "dispmux_fixture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"

#include "linux/types.h"
#include <mach/ost_frame.h>

namespace dispmux_test {
namespace {

namespace cam = hostk::bsp::camera;

constexpr unsigned kSubW = 640, kSubH = 360;  // the sub streams' default size


using DispmuxViewTest = DispmuxTest;

TEST_F(DispmuxViewTest, LiveViewFullScreenShowsTheMainCameraUpright) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    capture(3);  // the inset channel of a full-screen layout is not shown
    const uint32_t n = capture(2);
    ASSERT_TRUE(show());
    EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, n}));
  }
  // Rotation 270 by default: the composed 480 x 320 picture fills the
  // portrait panel's 320 x 480 scan.
  const auto rc = disp::read_channel(disp::kLcdVideo);
  EXPECT_TRUE(rc.enabled);
  EXPECT_EQ(rc.width, 320u);
  EXPECT_EQ(rc.height, 480u);
}

TEST_F(DispmuxViewTest, PictureInPictureShowsTheInsetWhereTheLayoutPutsIt) {
  struct Case {
    const char* what;
    mux_disp d;
    unsigned x, y, w, h;  // where the inset lands on the 480 x 320 output
    bool main_code_clear;  // the inset leaves the main picture's code uncovered
  } cases[] = {
      {"lower-right quarter", layout(MUX_DISP_PIP, 2, 3, 240, 160, 240, 160), 240, 160, 240, 160, false},
      // A window reaching past the output is cut at its edge.
      {"window cut at the output's edge", layout(MUX_DISP_PIP, 2, 3, 200, 120, 360, 240), 200, 120, 280, 200, false},
      {"upper-left, channels swapped", layout(MUX_DISP_PIP, 3, 2, 0, 0, 240, 160), 0, 0, 240, 160, true},
      {"upper-right", layout(MUX_DISP_PIP, 2, 3, 240, 0, 240, 160), 240, 0, 240, 160, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, c.d), 0);
    const uint32_t inset = capture(c.d.second_ch);
    const uint32_t main = capture(c.d.ch);
    ASSERT_TRUE(show());
    const Luma p = panel();
    EXPECT_EQ(read_code(crop(p, c.x, c.y, c.w, c.h), kSubW, kSubH), (blockcode::Reading{c.d.second_ch, inset}));
    if (c.main_code_clear) {
      EXPECT_EQ(read_code(p, kSubW, kSubH), (blockcode::Reading{c.d.ch, main}));
    }
  }
}

TEST_F(DispmuxViewTest, PictureInPictureWithOnlyTheMainCameraShowsItFullScreen) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_PIP, 2, 3, 240, 160, 240, 160)), 0);
  const uint32_t n = capture(2);
  ASSERT_TRUE(show());
  const Luma p = panel();
  EXPECT_EQ(read_code(p, kSubW, kSubH), (blockcode::Reading{2, n}));
  EXPECT_FALSE(read_code(crop(p, 240, 160, 240, 160), kSubW, kSubH).has_value());
}

TEST_F(DispmuxViewTest, RotationByNinetyAndTwoSeventyAfterLcdOn) {
  struct Case {
    int rotation;
    bool upside_down;  // as the user sees the landscape panel
  } cases[] = {{1, true}, {3, false}};
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation));
    ASSERT_EQ(cmd(IOCTL_SET_MUX_ROTATE, c.rotation), 0);
    ASSERT_EQ(cmd(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    const auto rc = disp::read_channel(disp::kLcdVideo);
    EXPECT_EQ(rc.width, kH);  // height x width for 90 and 270 degrees
    EXPECT_EQ(rc.height, kW);
    EXPECT_EQ(rc.format, 24u);
    EXPECT_TRUE(rc.convert);
    const uint32_t n = capture(2);
    ASSERT_TRUE(show());
    const Luma p = panel();
    EXPECT_EQ(read_code(c.upside_down ? turn180(p) : p, kSubW, kSubH), (blockcode::Reading{2, n}));
  }
}

TEST_F(DispmuxViewTest, CompositeOutputTakesOverFromTheLcd) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  ASSERT_EQ(cmd(IOCTL_SET_MUX_CVBS_ONOFF, 1), 0);
  EXPECT_FALSE(disp::read_channel(disp::kLcdVideo).enabled);
  // The composite picture is composed at its own size, unturned, and paced
  // by its own refreshes, once the LCD refresh waited for has come.
  ASSERT_TRUE(disp::step_vsync(0, 1));
  const uint32_t n = capture(2);
  ASSERT_TRUE(show(1));
  const auto rc = disp::read_channel(disp::kCvbsVideo);
  EXPECT_EQ(rc.width, 720u);
  EXPECT_EQ(rc.height, 576u);
  EXPECT_EQ(disp::mixer_layer(disp::kCvbsMixer, 2).y, 1u);
  EXPECT_EQ(read_code(luma(disp::composite_image()), kSubW, kSubH), (blockcode::Reading{2, n}));
  // Back to the LCD.
  ASSERT_EQ(cmd(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
  ASSERT_TRUE(disp::step_vsync(1, 1));
  const uint32_t m = capture(2);
  ASSERT_TRUE(show(0));
  EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, m}));
}

TEST_F(DispmuxViewTest, ZoomRedrawsTheLastFrameThroughItsWindow) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  const uint32_t n = capture(2);
  ASSERT_TRUE(show());
  // The lower half of the frame, asked taller than what is left of it: cut
  // at the frame's edge. The zoom redraws the frame shown last.
  const mux_zoom_rect z{0, 180, 640, 400, 0, 0, 480, 320};
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_ZOOM, z), 0);
  ASSERT_TRUE(show());
  // Put the magnified half back where it lies in the frame.
  const Luma half = resample(panel(), kSubW, kSubH / 2);
  Luma frame{kSubW, kSubH, std::vector<uint8_t>(size_t{kSubW} * kSubH, 128)};
  std::memcpy(&frame.y[size_t{kSubH / 2} * kSubW], half.y.data(), half.y.size());
  EXPECT_EQ(blockcode::read(frame.y.data(), kSubW, kSubH, kSubW), (blockcode::Reading{2, n}));
  EXPECT_FALSE(read_code(panel(), kSubW, kSubH).has_value());

  // Zoom out, and a zoom with all sizes 0, show the whole frame again.
  for (bool zeros : {false, true}) {
    SCOPED_TRACE(zeros ? "zoom of zeros" : "zoom out");
    ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_ZOOM, z), 0);
    ASSERT_TRUE(show());
    ASSERT_EQ(zeros ? cmd_rec(IOCTL_SET_MUX_ZOOM, mux_zoom_rect{}) : cmd(IOCTL_SET_MUX_ZOOMOUT), 0);
    ASSERT_TRUE(show());
    EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, n}));
  }
}

TEST_F(DispmuxViewTest, PreviewFreezeDropsFramesUntilReleased) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  const uint32_t before = capture(2);
  ASSERT_TRUE(show());
  ASSERT_EQ(cmd(IOCTL_SET_MUX_PREVIEW, 1), 0);
  capture(2);
  capture(2);
  EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, before}));
  ASSERT_EQ(cmd(IOCTL_SET_MUX_PREVIEW, 0), 0);
  const uint32_t after = capture(2);
  ASSERT_TRUE(show());
  EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, after}));
}

TEST_F(DispmuxViewTest, OutputOffBlanksThePanelAndOnResumes) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_DISP, layout(MUX_DISP_FULL, 2, 3)), 0);
  capture(2);
  ASSERT_TRUE(show());
  ASSERT_EQ(cmd(IOCTL_SET_MUX_DISP_ONOFF, 0), 0);
  EXPECT_LT(mean(panel()), 20.0);
  capture(2);
  EXPECT_LT(mean(panel()), 20.0);
  ASSERT_EQ(cmd(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
  const uint32_t n = capture(2);
  ASSERT_TRUE(show());
  EXPECT_EQ(read_code(panel(), kSubW, kSubH), (blockcode::Reading{2, n}));
}

// Playback: the capture paths stand still and a decoder thread hands its
// frames to the decoder hook, which holds it back while the output queue is
// full. The test owns the kernel clock, so a held-back decoder waits until
// the output moves or the test lets the wait run out.
class DispmuxDecoderTest : public DispmuxTest {
 protected:
  static constexpr unsigned kFrames = 12;
  static constexpr uint32_t kFrameBytes = kSubW * kSubH * 3 / 2;

  void SetUp() override {
    DispmuxTest::SetUp();
    ASSERT_EQ(cmd(IOCTL_SET_MUX_DEC), 0);
    ASSERT_EQ(cmd(IOCTL_SET_MUX_FPS, 30), 0);
    for (unsigned i = 0; i < kFrames; ++i)
      frames_.push_back(draw_frame(kTestFrames + i * kFrameBytes, kSubW, kSubH, 0, 100 + i));
    hostk::take_clock();
  }
  void TearDown() override {
    hostk::release_clock();
    if (decoder_.joinable()) decoder_.join();
    DispmuxTest::TearDown();
  }
  void start_decoder() {
    // The decoder path calls its hook from its own thread, where the hook
    // may hold it back by sleeping.
    decoder_ = std::thread([this] {
      for (auto& f : frames_) {
        mux_queue_unit u = f;
        hostk::bsp::push_dec(&u);
        ++pushed_;
      }
    });
  }
  // Waits (in real time, giving up after a while) until n frames were handed
  // over; with let_wait_run_out the kernel clock moves on meanwhile.
  bool handed_over(unsigned n, bool let_wait_run_out) {
    for (int i = 0; i < 10000 && pushed_ < n; ++i) {
      if (let_wait_run_out) hostk::advance(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pushed_ >= n;
  }
  uint32_t shown_frame() {
    auto r = read_code(panel(), kSubW, kSubH);
    EXPECT_TRUE(r.has_value());
    return r ? r->frame : 0;
  }

  std::vector<mux_queue_unit> frames_;
  std::thread decoder_;
  std::atomic<unsigned> pushed_{0};
};

TEST_F(DispmuxDecoderTest, FramesAreShownInOrderWithoutLoss) {
  start_decoder();
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(show()) << "picture " << i;
    EXPECT_EQ(shown_frame(), 100 + i);
  }
  EXPECT_TRUE(handed_over(kFrames, false));
}

TEST_F(DispmuxDecoderTest, HeldBackDecoderGoesOnWhenItsWaitRunsOut) {
  // No refresh is stepped. Three pictures fill the output queue and one
  // frame waits in the input ring; the next hand-over is held back.
  start_decoder();
  ASSERT_TRUE(handed_over(4, false));
  // Each wait that runs out lets the decoder on; a backed-up ring then loses
  // its oldest frame, so of the rest only the last committed one is left.
  ASSERT_TRUE(handed_over(kFrames, true));
  for (uint32_t want : {100u, 101u, 102u, 110u}) {
    ASSERT_TRUE(show());
    EXPECT_EQ(shown_frame(), want);
  }
}

TEST_F(DispmuxViewTest, StillPictureFromTheSnapshotBufferAndItsZoom) {
  uint8_t* m = map();
  ASSERT_NE(m, nullptr);
  // The viewer puts a separate-block YUV 4:2:0 picture at the buffer's start.
  const unsigned w = 800, h = 480;
  std::memset(m, 128, w * h * 3 / 2);
  blockcode::draw(m, w, h, w, 1, 4242);
  jpeg_queue_unit j{};
  j.unit[0].cap.ch = 0;
  j.unit[0].cap.width = w;
  j.unit[0].cap.height = h;
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG, j), 0);
  ASSERT_TRUE(show());
  EXPECT_EQ(read_code(panel(), w, h), (blockcode::Reading{1, 4242}));

  const mux_zoom_rect z{0, 240, 800, 240, 0, 0, 480, 320};
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_ZOOM, z), 0);
  ASSERT_TRUE(show());
  const Luma half = resample(panel(), w, h / 2);
  Luma frame{w, h, std::vector<uint8_t>(size_t{w} * h, 128)};
  std::memcpy(&frame.y[size_t{h / 2} * w], half.y.data(), half.y.size());
  EXPECT_EQ(blockcode::read(frame.y.data(), w, h, w), (blockcode::Reading{1, 4242}));
}

}  // namespace
}  // namespace dispmux_test
