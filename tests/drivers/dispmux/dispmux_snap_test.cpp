// Snapshot copies into the mapped "fb_jpeg": frames of the JPEG paths and
// live copies of the shown frame, each at its channel's half, and the done
// mask the recorder polls.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "dispmux_fixture.h"
#include "hostk/hostk.h"

namespace dispmux_test {
namespace {

namespace cam = hostk::bsp::camera;

class DispmuxSnapTest : public DispmuxTest {
 protected:
  void SetUp() override {
    DispmuxTest::SetUp();
    ASSERT_NE(map(), nullptr);
  }
  // Polls IOCTL_GET_MUX_JPEG_DONE with 0, as the recorder does, until the
  // mask holds bits; the last mask.
  int wait_done(int bits) {
    int mask = 0;
    for (int i = 0; i < 10000; ++i) {
      mask = 0;
      EXPECT_EQ(cmd_ptr(IOCTL_GET_MUX_JPEG_DONE, &mask), 0);
      if ((mask & bits) == bits) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return mask;
  }
  int done(int value) {
    EXPECT_EQ(cmd_ptr(IOCTL_GET_MUX_JPEG_DONE, &value), 0);
    return value;
  }
  int jpeg(int ch, uint32_t frame, unsigned w = 640, unsigned h = 360) {
    mux_queue_unit u = draw_frame(kTestFrames + ch * 0x400000u, w, h, ch, frame);
    return hostk::bsp::push_jpeg(ch, &u);
  }
  // The code of a src_w x src_h picture copied at w x h.
  std::optional<blockcode::Reading> copy_at(size_t offset, unsigned w, unsigned h, unsigned src_w = 640,
                                            unsigned src_h = 360) {
    Luma l{w, h, std::vector<uint8_t>(map_ + offset, map_ + offset + size_t{w} * h)};
    return read_code(l, src_w, src_h);
  }
};

TEST_F(DispmuxSnapTest, JpegPathFrameIsCopiedIntoItsChannelsHalf) {
  struct Case {
    int ch;
    size_t offset;
    mux_zoom_rect snap;
  } cases[] = {
      {0, 0, {0, 0, 640, 360, 0, 0, 640, 360}},
      {1, kJpegHalf, {0, 0, 640, 360, 0, 0, 640, 360}},
      // Scaled up: the code is read at the output size.
      {3, kJpegHalf, {0, 0, 640, 360, 0, 0, 1280, 720}},
      // A source window larger than the frame is cut to it.
      {2, 0, {0, 0, 1920, 1080, 0, 0, 640, 360}},
  };
  uint32_t frame = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.ch) + " to " + std::to_string(c.snap.w2));
    ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, c.snap), 0);
    EXPECT_EQ(done(0), 0) << "the snapshot size clears the mask";
    ASSERT_EQ(jpeg(c.ch, ++frame), 0);
    ASSERT_EQ(wait_done(1 << c.ch), 1 << c.ch);
    EXPECT_EQ(copy_at(c.offset, c.snap.w2, c.snap.h2), (blockcode::Reading{unsigned(c.ch), frame}));
  }
}

TEST_F(DispmuxSnapTest, DoneMaskAnswers) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, mux_zoom_rect{0, 0, 640, 360, 0, 0, 640, 360}), 0);
  ASSERT_EQ(jpeg(0, 1), 0);
  ASSERT_EQ(wait_done(1), 1);
  // The mask is cleared only when the value passed equals it.
  EXPECT_EQ(done(3), 1);
  EXPECT_EQ(done(0), 1);
  ASSERT_EQ(jpeg(1, 2), 0);
  ASSERT_EQ(wait_done(3), 3);
  EXPECT_EQ(done(3), 3);
  EXPECT_EQ(done(0), 0);
  // The live copy's answer: 1 shifted by the value while the mask is
  // exactly 1, the value itself otherwise.
  ASSERT_EQ(jpeg(0, 3), 0);
  ASSERT_EQ(wait_done(1), 1);
  int v = 2;
  ASSERT_EQ(cmd_ptr(IOCTL_GET_MUX_LIVE_COPY_DONE, &v), 0);
  EXPECT_EQ(v, 4);
  v = 2;
  ASSERT_EQ(cmd_ptr(IOCTL_GET_MUX_LIVE_COPY_DONE, &v), 0);
  EXPECT_EQ(v, 2) << "the answer cleared the mask";
}

TEST_F(DispmuxSnapTest, DoneBitsNeverVouchForAStaleCopy) {
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, mux_zoom_rect{0, 0, 640, 360, 0, 0, 640, 360}), 0);
  ASSERT_EQ(jpeg(1, 50), 0);
  ASSERT_EQ(wait_done(2), 2);
  // The recorder polls with 0 and never clears the mask itself. A new frame
  // of the channel takes its bit away until that frame is copied.
  for (uint32_t f = 51; f < 56; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(jpeg(1, f), 0);
    ASSERT_EQ(wait_done(2), 2);
    EXPECT_EQ(copy_at(kJpegHalf, 640, 360), (blockcode::Reading{1, f}));
  }
  // So does the next snapshot size, for every channel.
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, mux_zoom_rect{0, 0, 640, 360, 0, 0, 320, 180}), 0);
  EXPECT_EQ(done(0), 0);
}

TEST_F(DispmuxSnapTest, LiveCopyTakesTheShownFrameOfChannelZero) {
  // Channel 0 full screen, as after load.
  const uint32_t n = capture(0);
  ASSERT_TRUE(show());
  ASSERT_EQ(cmd_rec(IOCTL_SET_MUX_JPEG_SNAP, mux_zoom_rect{0, 0, 1920, 1080, 0, 0, 960, 540}), 0);
  ASSERT_EQ(cmd(IOCTL_SET_MUX_LIVE_COPY, 0), 0);
  int v = 0;
  for (int i = 0; i < 10000 && v == 0; ++i) {
    v = 0;
    ASSERT_EQ(cmd_ptr(IOCTL_GET_MUX_LIVE_COPY_DONE, &v), 0);
    if (!v) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(v, 1);
  EXPECT_EQ(copy_at(0, 960, 540, 1920, 1080), (blockcode::Reading{0, n}));
}

}  // namespace
}  // namespace dispmux_test
