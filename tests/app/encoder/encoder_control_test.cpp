// The encoder control on the encoder module: the set-up a configuration
// produces (what the module received and what was logged), rate changes
// within the video standard, the size and quality tables, and the chain's
// open and close.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_manager.h"
#include "encoder/encoder_video.h"
#include "encoder_board.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_display_mux.h"
#include "hostk/hostk.h"
#include "system/config.h"
#include "system/device_table.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The module logs the set-up frame rate in hexadecimal without a prefix, so 30 is looked up as 1e,
// 25 as 19 and 15 as f.
std::string hex(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

class ControlTest : public EncoderBoardTest {
 protected:
  // Changes the stored configuration only; the encoder sees it once open_video() or another set-up
  // call reads it. The frame rate goes to both cameras, while the resolution codes are set
  // separately.
  void configure(int pal, int res0, int res1, int fps, int quality) {
    CfgSetSystemVideoFormat(pal);
    CfgSetRecordResolution(0, res0);
    CfgSetRecordResolution(1, res1);
    CfgReadCamera(0)->Record.nFPS = uint8_t(fps);
    CfgReadCamera(1)->Record.nFPS = uint8_t(fps);
    _XApp_SetRecordVideoQuality(quality);
  }
  // The encoder control starts the cameras with their encoder paths off;
  // the camera set-up switches the two main streams on once they stream.
  static int open_video() {
    const int fd = OpenEncoderVideo();
    for (int node = 0; node < 2; ++node) XAppHal_capture_Enable_EncoderPath(node, 1);
    return fd;
  }
  // The last video record of a channel.
  qv_fsh_t last_video(unsigned ch) {
    // records() runs from oldest to newest, so the last match is the newest one. With no match the
    // header stays zeroed, and its rate of 0 fails the callers' rate checks.
    qv_fsh_t h{};
    for (const auto& r : records())
      if (r.video() && r.h.v_ch_id_l == ch) h = r.h;
    return h;
  }
};

TEST_F(ControlTest, SetUpSendsTheConfiguredStreamsWithinTheVideoStandard) {
  // The sizes, sent_fps, kbps and the two quantisers are the expected results of the five settings
  // before them. kbps and quant0 belong to camera 0, quant1 to camera 1: in the third row code 0
  // gives 24 and code 4 gives 20.
  struct Case {
    const char* what;
    int pal, res0, res1, fps, quality;
    unsigned w0, h0, w1, h1;
    int sent_fps, kbps, quant0, quant1;
  } cases[] = {
      {"NTSC, both HD", 0, 1, 1, 30, 1, 1280, 720, 1280, 720, 30, 4096, 20, 20},
      {"PAL: SD at 30 frames goes out at 25", 1, 2, 6, 30, 0, 720, 576, 640, 480, 25, 2048, 20, 20},
      {"NTSC: full HD and a small rear picture", 0, 0, 4, 15, 2, 1920, 1080, 360, 360, 15, 7168, 24, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.pal, c.res0, c.res1, c.fps, c.quality);
    // The stepped cameras have to deliver the sizes this case expects before the encoder control
    // starts them.
    ASSERT_EQ(cam::configure(0, c.w0, c.h0, 30), 0);
    ASSERT_EQ(cam::configure(1, c.w1, c.h1, 30), 0);
    // Without this, lines logged by an earlier case could satisfy the searches below.
    hostk::printk_clear();
    StdoutCapture out;
    const int fd = open_video();
    const std::string log = out.text();
    const std::string klog = hostk::printk_text();
    EXPECT_GT(fd, 0);
    EXPECT_EQ(encoder_init_F, 1);

    // The stream table.
    const enc_stream_param& m0 = enc_temp_param[0];
    EXPECT_EQ(m0.width, c.w0);
    EXPECT_EQ(m0.height, c.h0);
    EXPECT_EQ(m0.width2, c.w0);
    EXPECT_EQ(enc_temp_param[1].width, c.w1);
    EXPECT_EQ(enc_temp_param[1].height, c.h1);
    EXPECT_EQ(m0.fps, c.sent_fps);
    EXPECT_EQ(m0.fps2, c.sent_fps);
    EXPECT_EQ(m0.resolution, c.res0);
    EXPECT_EQ(m0.video_std, c.pal);
    // The standard is entered here for resolution code 2 only, so the second case expects 1 and
    // the other two expect 0.
    EXPECT_EQ(m0.sd_standard, c.res0 == 2 ? c.pal : 0);
    EXPECT_EQ(m0.bitrate, c.kbps);
    EXPECT_EQ(m0.init_quant, c.quant0);
    EXPECT_EQ(m0.min_quant, c.quant0);
    EXPECT_EQ(m0.max_quant, 50);
    EXPECT_EQ(enc_temp_param[1].min_quant, c.quant1);
    // The sub streams take their rate from the video standard and not from the recording rate: the
    // third case records at 15 while its sub streams stay at 30.
    for (int s = 2; s < 4; ++s) {
      int w = 0, h = 0;
      SystemDeviceGetSubRes(s, &w, &h);
      EXPECT_EQ(enc_temp_param[s].width, w);
      EXPECT_EQ(enc_temp_param[s].height, h);
      EXPECT_EQ(enc_temp_param[s].fps, c.pal ? 25 : 30) << "sub stream " << s;
      EXPECT_EQ(enc_temp_param[s].bitrate, 1024);
    }

    // What the module took: the standard, both channels' sizes and rates.
    EXPECT_TRUE(has(klog, "Set Video Mode : " + std::to_string(c.pal))) << klog;
    // The line break at the end of the pattern stops a number from matching the start of a longer
    // one. Taking the width from camera 0 and the height from camera 1 touches both channels,
    // which the third case tells apart with 1920 and 360.
    EXPECT_TRUE(has(klog, "enc.desWidth;          = " + std::to_string(c.w0) + "\n")) << klog;
    EXPECT_TRUE(has(klog, "enc.desHeight;         = " + std::to_string(c.h1) + "\n")) << klog;
    EXPECT_TRUE(has(klog, "enc.frameRate;         = " + hex(c.sent_fps) + "\n")) << klog;
    EXPECT_TRUE(has(klog, "QBR7040 Encoder Init [OK]")) << klog;
    EXPECT_TRUE(has(klog, "Audio Init : Push size = 4096")) << klog;

    // And the recorder's own lines.
    const std::string line0 = "enc[0]: res:" + std::to_string(c.w0) + "x" + std::to_string(c.h0) +
                              ", fps:" + std::to_string(c.sent_fps) + ", bitrate:" + std::to_string(c.kbps) +
                              ", gop:" + std::to_string(c.sent_fps) + ", substream:0, init_quant:" +
                              std::to_string(c.quant0) + ", min_quant:" + std::to_string(c.quant0) +
                              ", max_quant:50 <<<<<";
    // The gop equals the frame rate, which means one I-picture a second; the third case must log
    // fps:15, bitrate:7168, gop:15.
    EXPECT_TRUE(has(log, line0)) << log;
    EXPECT_TRUE(has(log, "HAL:: hal_encoder_init => OK")) << log;
    EXPECT_TRUE(has(log, "22050HZ:one packet audio size : 4096 <<<<<")) << log;
    EXPECT_TRUE(has(log, ": rotation=270, width:320, height:480")) << log;

    // Both cameras encode at the rate sent.
    EXPECT_EQ(reset_queue(), 0);
    // The newest rear frame stays inside the encoder, so camera 1 is judged by a frame from an
    // earlier pair.
    feed(4);
    for (unsigned ch = 0; ch < 2; ++ch) {
      const qv_fsh_t h = last_video(ch);
      EXPECT_EQ(h.startcode, QV_FSH_STARTCODE) << "camera " << ch << " encodes";
      EXPECT_EQ(h.fps, unsigned(c.sent_fps)) << "camera " << ch;
    }
  }
}

TEST_F(ControlTest, RateChangesReachTheEncoderWithinItsVideoStandard) {
  // A bit rate entry of 0 means none of its own, so the usual 4096 applies, while 3 Mbit/s becomes
  // 3 x 1024 = 3072. In the third case the rate entry of 0 falls back to 30, which PAL then limits
  // to 25.
  struct Case {
    const char* what;
    int pal, row;
    uint32_t fps[2], mbps[2];
    unsigned want_fps[2];
    unsigned kbps0;
  } cases[] = {
      {"normal row with a bit rate of its own", 0, 0, {15, 30}, {3, 0}, {15, 30}, 3072},
      {"PAL keeps 30 at 25", 1, 0, {30, 30}, {0, 0}, {25, 25}, 4096},
      {"parking row: an empty entry takes the recording rate", 1, 1, {10, 0}, {0, 0}, {10, 25}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.pal, 1, 1, 30, 1);
    ASSERT_EQ(cam::configure(0, 1280, 720, 30), 0);
    ASSERT_EQ(cam::configure(1, 1280, 720, 30), 0);
    StdoutCapture out;
    open_video();
    for (int ch = 0; ch < 2; ++ch) {
      // Row 0 gets its 30 before the case writes its own entries; in the other order the cases
      // that test row 0 would lose their rates.
      sX_VideoFPS[0][ch] = 30;
      _XApp_SetRecordVideoFPS(c.row, ch, int(c.fps[ch]));
      _XApp_SetRecordVideoBitrateMbps(c.row, ch, int(c.mbps[ch]));
    }
    // Cleared after the set-up, so that the change lines found below come from the call under
    // test.
    hostk::printk_clear();
    EXPECT_EQ(Apply_EncoderVideoSetBitrate(c.row, 0), 0);
    EXPECT_EQ(reset_queue(), 0);
    // Forty pairs cover more than a second of capture at 30 frames, all of it recorded after the
    // queue was emptied.
    feed(40);
    const std::string log = out.text();
    const std::string klog = hostk::printk_text();
    EXPECT_FALSE(has(log, "change encoder parameters failed")) << log;
    for (unsigned ch = 0; ch < 2; ++ch) {
      EXPECT_TRUE(has(klog, "Change FPS : " + std::to_string(c.want_fps[ch]) + " Ch :" + std::to_string(ch)))
          << klog;
      EXPECT_EQ(last_video(ch).fps, c.want_fps[ch]) << "camera " << ch;
    }
    EXPECT_TRUE(has(klog, "Change Bitrate : " + std::to_string(c.kbps0) + " \n")) << klog;
    // These tables are global and outlive the case, so its rates must not leak into the next one.
    // SetUp() fills them again for each test, which covers a case that stops early.
    for (auto& row : sX_VideoBitrateMbps) row[0] = row[1] = 0;
    for (auto& row : sX_VideoFPS) row[0] = row[1] = 30;
  }
}

TEST_F(ControlTest, SetInformationScalesTheBitRateWithTheFrameRate) {
  configure(0, 1, 1, 30, 1);
  ASSERT_EQ(cam::configure(0, 1280, 720, 30), 0);
  ASSERT_EQ(cam::configure(1, 1280, 720, 30), 0);
  StdoutCapture out;
  open_video();
  // With a maximum of 30 and a rate of 10 the bit rate is divided by three: 4096 / 3 gives 1365
  // after truncation.
  sX_VideoFPS[0][0] = sX_VideoFPS[0][1] = 10;
  hostk::printk_clear();
  EXPECT_EQ(EncoderVideoSetInformation(1), 0);
  EXPECT_EQ(reset_queue(), 0);
  feed(40);
  EXPECT_EQ(last_video(0).fps, 10u);
  // A rate of 0 leaves the rate as it is and divides by nothing on the way.
  sX_VideoMaxFPS[0] = sX_VideoMaxFPS[1] = 0;
  EXPECT_EQ(EncoderVideoSetInformation(1), 0);
  // Put back before any more frames are fed, since this table is global as well.
  sX_VideoMaxFPS[0] = sX_VideoMaxFPS[1] = 30;
  // The queue is not emptied this time, but last_video() takes the newest record, so the final
  // check sees frames encoded after the second call.
  feed(10);
  const std::string log = out.text();
  const std::string klog = hostk::printk_text();
  EXPECT_TRUE(has(log, "#####!!##### EncoderVideoSetInformation( 1) ")) << log;
  EXPECT_TRUE(has(log, "set clock [1920x1080]")) << log;
  EXPECT_TRUE(has(klog, "Change FPS : 10 Ch :0")) << klog;
  EXPECT_TRUE(has(klog, "Change Bitrate : 1365 \n")) << "4096 kbit/s over 30 / 10\n" << klog;
  EXPECT_EQ(last_video(0).fps, 10u);
}

TEST_F(ControlTest, SizesQuantisersAndQualityFollowTheirTables) {
  struct Size {
    int res, pal;
    uint16_t w, h;
  } sizes[] = {{0, 0, 1920, 1080}, {1, 1, 1280, 720}, {2, 0, 720, 480}, {2, 1, 720, 576}, {3, 1, 720, 288},
               {4, 0, 360, 360},   {4, 1, 360, 288}, {5, 0, 800, 480}, {6, 1, 640, 480}, {7, 0, 728, 480},
               {8, 1, 704, 480}};
  for (const auto& s : sizes) {
    uint16_t wh[2] = {0, 0};
    EXPECT_EQ(EncoderVideoGetEncSize(wh, s.res, s.pal), 1);
    EXPECT_EQ(wh[0], s.w) << s.res << "/" << s.pal;
    EXPECT_EQ(wh[1], s.h) << s.res << "/" << s.pal;
  }
  // The 7 is a marker: an unknown code must return 0 and leave the caller's array untouched.
  uint16_t wh[2] = {7, 7};
  EXPECT_EQ(EncoderVideoGetEncSize(wh, 9, 0), 0);
  EXPECT_EQ(wh[0], 7);

  // Codes 3 and 9 have no entry. The call still returns 0 and writes nothing, so the result alone
  // does not tell a caller whether the values were set.
  struct Quant {
    int res, q, max;
  } quants[] = {{0, 24, 50}, {1, 20, 50}, {2, 20, 50}, {6, 20, 50}, {8, 20, 50}, {3, -1, -1}, {9, -1, -1}};
  for (const auto& q : quants) {
    int i = -1, mn = -1, mx = -1;
    EXPECT_EQ(EncoderVideoGetQuant(q.res, &i, &mn, &mx), 0);
    EXPECT_EQ(i, q.q) << q.res;
    EXPECT_EQ(mn, q.q) << q.res;
    EXPECT_EQ(mx, q.max) << q.res;
  }

  // 0, 1 and 2 are kept as given, and 5 and -1 must end up as 1. The parking quality has to follow
  // the normal one each time.
  for (int q : {0, 2, 1, 5, -1}) {
    _XApp_SetRecordVideoQuality(q);
    EXPECT_EQ(_XAppVideoQuality_Normal, q == 0 || q == 2 ? q : 1) << q;
    EXPECT_EQ(_XAppVideoQuality_Parking, _XAppVideoQuality_Normal.load());
  }

  // An unknown resolution code keeps the size of the camera before it.
  configure(0, 0, 9, 30, 1);
  enc_stream_param t[ENC_STREAM_RECORDS] = {};
  EXPECT_EQ(GetEncoderVideoInfo(t), 30);
  EXPECT_EQ(t[1].width, 1920);
  EXPECT_EQ(t[1].height, 1080);
  configure(0, 9, 1, 30, 1);
  // A fresh zeroed table keeps the first call's sizes out. Camera 0 has no camera before it to
  // take a size from, so its width stays 0, while camera 1 still gets its own 1280.
  enc_stream_param u[ENC_STREAM_RECORDS] = {};
  GetEncoderVideoInfo(u);
  EXPECT_EQ(u[0].width, 0);
  EXPECT_EQ(u[1].width, 1280);
}

TEST_F(ControlTest, OpenEncoderBringsTheChainUpAndCloseEncoderStopsIt) {
  configure(0, 1, 1, 30, 1);
  StdoutCapture out;
  EXPECT_EQ(OpenEncoder(), 1);
  EXPECT_EQ(g_v_enc_start, 1);
  EXPECT_EQ(IsitpossibleEncoderFunctions(), 1);
  EXPECT_EQ(GetEncoderStatus(), 1) << "the front capture runs";
  // Fatal on failure, unlike the checks around it: without the queue status there is no reader
  // side to go on with.
  ASSERT_NE(data_queue_status, nullptr);
  EXPECT_EQ(XApp_IsCaptureInitialized(), 1);
  // Leaves only the kernel messages of the close, so the stop line cannot come from the opening.
  hostk::printk_clear();
  EXPECT_EQ(CloseEncoder(), 1);
  const std::string log = out.text();
  EXPECT_EQ(g_v_enc_start, 0);
  EXPECT_EQ(IsitpossibleEncoderFunctions(), 0);
  EXPECT_EQ(GetEncoderStatus(), 0);
  EXPECT_TRUE(has(hostk::printk_text(), "Encoder Stop"));
  // The capture has run since before the open, so this text still holds the mapping line. 47185920
  // is 0x2D00000, the length the fixture maps for itself.
  EXPECT_TRUE(has(log, "MMAP ENC QUEUE OK :47185920")) << log;
}

}  // namespace
