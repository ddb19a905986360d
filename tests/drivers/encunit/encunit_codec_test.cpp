// The encoder module's codec instances: closing them, and what the module
// does when the codec kit fails or its interrupt does not come.
#include <memory>
#include <utility>

#include "encunit_fixture.h"

// The codec kit's operation and result codes.
#define HOSTK_IMPL 1
#include "linux/types.h"
#include "linux/wait.h"
#include <mach/ost_vpu.h>

namespace {

class EncunitCodecTest : public EncunitTest {
 protected:
  size_t stored(int ch) const { return video(records(), ch).size(); }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(EncunitCodecTest, DeinitClosesBothInstancesAndALaterInitWorks) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  step(1, 3);
  ASSERT_EQ(kit::open_instances(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(plat::ioctl(fd_, V_ENC_DEINIT), 0) << "deinit " << i;
    EXPECT_EQ(kit::open_instances(), 0u);
    EXPECT_EQ(handle(0), 0u);
    EXPECT_EQ(handle(1), 0u);
  }
  EXPECT_EQ(hostk::printk_text().find("ERROR : encoder_deinit"), std::string::npos) << hostk::printk_text();

  // Frames go on arriving: handed back, nothing encoded, nothing stored.
  kit::reset();
  const uint32_t pushed = q_->push_id;
  step(0, 10);
  step(1, 10);
  EXPECT_TRUE(kit::encodes().empty());
  EXPECT_EQ(q_->push_id, pushed);
  EXPECT_LE(cam::stats(0).outstanding, 1u);
  EXPECT_LE(cam::stats(1).outstanding, 1u);

  start({640, 360, 30, 30, 2000});
  EXPECT_EQ(kit::open_instances(), 2u);
  step(0, 4);
  step(1, 4);
  expect_intact();
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("ch " + std::to_string(ch));
    // The new instance's pictures, the last records of the channel, begin
    // with an I-picture.
    const auto fresh = encodes(handle(ch));
    const auto v = video(records(), ch);
    ASSERT_GE(fresh.size(), 3u);
    ASSERT_GE(v.size(), fresh.size() + 2);
    EXPECT_TRUE(fresh[0].force_i);
    EXPECT_EQ(v[v.size() - fresh.size()].h.vop_type, 1u);
    EXPECT_EQ(v[v.size() - fresh.size() + 1].h.vop_type, 0u);
  }
}

TEST_F(EncunitCodecTest, AnotherOpenLeavesTheRunningChannelsAlone) {
  // A recorder that restarts opens the device again with the module loaded
  // and encoding.
  start({640, 360, 15, 15, 2000});
  step(0, 6);
  hostk::printk_clear();
  const int again = plat::open("/dev/vpu_enc", O_RDWR);
  ASSERT_GE(again, 0);
  EXPECT_NE(hostk::printk_text().find("Vpu has been already opened"), std::string::npos);
  const size_t before = stored(0);
  step(0, 12);
  const auto v = video(records(), 0);
  ASSERT_EQ(v.size(), before + 6);
  for (size_t i = before; i < v.size(); ++i) EXPECT_EQ(v[i].h.fps, 15u) << "picture " << i;
  EXPECT_EQ(plat::close(again), 0);
}

TEST_F(EncunitCodecTest, FramesOfAnotherSizeThanTheChannelsAreDropped) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  ASSERT_EQ(cam::configure(0, 1280, 720, 30), 0);
  kit::reset();
  hostk::printk_clear();
  const size_t before = stored(0);
  step(0, 5);
  // Only the frame of the old size the ring kept reaches the codec, which
  // would read past the larger ones.
  EXPECT_EQ(kit::encodes().size(), 1u);
  EXPECT_EQ(stored(0), before + 1);
  EXPECT_NE(hostk::printk_text().find("frame 1280x720, set up for 640x360: dropped"), std::string::npos)
      << hostk::printk_text();
  EXPECT_LE(cam::stats(0).outstanding, 1u);
}

TEST_F(EncunitCodecTest, InitReportsACodecFailure) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* line;
    bool encodes[2];  // channels that encode after the failed init
  } cases[] = {
      // The first init of the load: it ends before the encoder thread exists,
      // and the capture paths keep their frames.
      {"headers", [] { kit::fail_next(VPU_ENC_PUT_HEADER, VPU_RET_FAILURE); },
       "ERROR : encoder_gen_header failed!!!!!!!!!! ret = 1\n", {false, false}},
      // The first open is channel 0's; channel 1 still opens.
      {"open", [] { kit::fail_next(VPU_ENC_INIT, VPU_RET_FAILURE); }, "VPU_ENC_INIT Failed Return Code = 1\n",
       {false, true}},
      // The codec manager refuses an instance: the set-up ends, and neither
      // the refused one nor one opened before it stays open.
      {"pre-init of channel 0", [] { hostk::bsp::fail_vpu_close(1); },
       "ERROR : encoder_pre_init failed!!!!!!!! ret : 0x1\n", {false, false}},
      {"pre-init of channel 1", [] { hostk::bsp::fail_vpu_close(1, 1); },
       "ERROR : encoder_pre_init failed!!!!!!!! ret : 0x1\n", {false, false}},
      // Channel 0's fails and channel 1's is not tried: neither can encode.
      {"frame buffers", [] { kit::fail_next(VPU_ENC_REG_FRAME_BUFFER, VPU_RET_FAILURE); },
       "ERROR : encoder_reg_framebuffer_set failed!!!! ret = 1\n", {false, false}},
  };
  ASSERT_EQ(cam::configure(0, 640, 360, 30), 0);
  ASSERT_EQ(cam::configure(1, 320, 180, 30), 0);
  HAL_ENC_CH cfg = config({640, 360, 30, 30, 2000}, {320, 180, 30, 30, 1000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostk::printk_clear();
    kit::reset();
    c.fault();
    errno = 0;
    EXPECT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(hostk::printk_text().find(c.line), std::string::npos) << hostk::printk_text();
    EXPECT_EQ(kit::open_instances(), unsigned(c.encodes[0] + c.encodes[1])) << "what cannot encode is closed";
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_START), 0);
    size_t before[2] = {stored(0), stored(1)};
    step(0, 4);
    step(1, 4);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(stored(ch) > before[ch], c.encodes[ch]) << "ch " << ch;
      EXPECT_LE(cam::stats(ch).outstanding, 1u) << "ch " << ch << ": frames go back";
    }

    // The next init sets both channels up again, leaving no instance behind.
    hostk::printk_clear();
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), 0) << hostk::printk_text();
    EXPECT_EQ(kit::open_instances(), 2u);
    before[0] = stored(0);
    before[1] = stored(1);
    step(0, 4);
    step(1, 4);
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(stored(ch), before[ch]) << "ch " << ch;
    expect_intact();
  }
}

TEST_F(EncunitCodecTest, AFailedEncodeStoresNothingAndTheNextPictureIsI) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* line;
  } cases[] = {
      {"codec error", [] { kit::fail_next(VPU_ENC_ENCODE, VPU_RET_FAILURE); },
       "ERROR : encoder_run failed!!!! ret = 1\n"},
      // Larger than the 19-bit length of a record: the codec runs out of room.
      {"picture too large for a record",
       [] {
         auto once = std::make_shared<bool>(true);
         kit::set_picture_size([once](bool, int) { return std::exchange(*once, false) ? size_t{600000} : 0; });
       },
       "ERROR : encoder_run failed!!!! ret = 6\n"},
  };
  start({640, 360, 30, 30, 2000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    step(0, 5);
    kit::reset();
    hostk::printk_clear();
    c.fault();
    step(0, 4);
    const auto e = encodes(handle(0));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_NE(e[0].result, 0);
    EXPECT_FALSE(e[0].force_i);
    EXPECT_TRUE(e[1].force_i) << "the reference chain restarts";
    EXPECT_EQ(e[1].result, 0);
    EXPECT_NE(hostk::printk_text().find(c.line), std::string::npos) << hostk::printk_text();
    EXPECT_NE(hostk::printk_text().find("=============dump_enc_encode_strust=============\n"), std::string::npos);
    // Three records for four frames, in sequence, the first an I-picture.
    auto v = video(records(), 0);
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v[v.size() - 3].h.vop_type, 1u);
    EXPECT_EQ(v[v.size() - 2].h.vop_type, 0u);
    expect_intact();
    EXPECT_EQ(cam::stats(0).outstanding, 1u) << "the failed picture's frame went back";
  }
}

TEST_F(EncunitCodecTest, AnInterruptThatNeverComesTimesOutAndEncodingGoesOn) {
  start({640, 360, 30, 30, 2000});
  step(0, 3);
  const uint32_t pushed = q_->push_id;
  hostk::printk_clear();
  kit::reset();
  kit::skip_interrupts(1);
  step(0, 4);
  EXPECT_EQ(count(hostk::printk_text(), "Encoder Encoding Time Out Encoder Library....."), 1u) << hostk::printk_text();
  const auto e = encodes(handle(0));
  ASSERT_EQ(e.size(), 4u);
  for (const auto& x : e) EXPECT_EQ(x.result, 0);
  EXPECT_EQ((q_->push_id + QV_QUEUE_ENTRIES - pushed) % QV_QUEUE_ENTRIES, 4u) << "every picture stored";
  expect_intact();
}

}  // namespace
