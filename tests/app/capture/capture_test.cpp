// The recorder's capture layer against the board's capture modules: the
// set-up of the nodes and the output devices, streaming starts and stops,
// the capture windows, encoder paths and rates, the capture state of the
// cameras, the side data that comes back in the encoder's frame headers,
// the on-video text bitmaps, and the camera set-up threads' stand-in.
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "capture_board.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_capture_userdata.h"
#include "hal/quince/hal_display_mux.h"
#include "hostk/hostk.h"
#include "io/view_state.h"
#include "not_yet_built.h"
#include "plat/plat.h"
#include "system/system_manager.h"
#include "uapi/qv_stream.h"
#include "uapi/venc.h"

namespace capture_test {
namespace {

namespace cam = hostk::bsp::camera;
using sim::devices::OutputRequest;
using ::testing::HasSubstr;
using ::testing::Not;

// Polls until done holds (about 10 s at most): other threads act.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { hostk::printk_clear(); }
  // Every node stopped and fed to the encoder again, as after the set-up.
  void TearDown() override {
    for (int ch : {1, 0}) XApp_Capture_Start(ch, 0);
    hal_capture_deinit();
    for (int node = 0; node < HAL_CAPTURE_NODES; ++node) {
      XAppHal_capture_Enable_EncoderPath(node, 1);
      hostk::bsp::hold_capture(node, true);
    }
  }
};

TEST_F(CaptureTest, InitOpensEveryNodeAndSetsTheOutputsUp) {
  for (const auto& d : g_dev) EXPECT_GE(d.fd, 0) << "node " << d.id;
  EXPECT_EQ(g_dev[2].width, int(kSubW));
  EXPECT_EQ(gMuxInitialized, 1);
  ASSERT_NE(psnapshot_buf, nullptr);
  // The LCD channel takes the framebuffer's visible size.
  int w = 0, h = 0;
  EXPECT_EQ(hal_capture_get_lcd_res(0, &w, &h), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 480);

  // The LCD window, the composite output for NTSC, the LCD layer off.
  std::vector<int32_t> ntsc(32, 0);
  ntsc[0] = 2, ntsc[1] = 1, ntsc[2] = ntsc[4] = ntsc[16] = 720, ntsc[3] = ntsc[5] = ntsc[14] = 480, ntsc[11] = 24;
  const std::vector<OutputRequest> outputs = {
      {"/dev/overlay", 50, {0, 0, 320, 480, 0}}, {"/dev/composite", 20, ntsc}, {"/dev/composite", 10, {1, 0}},
      {"/dev/fb0", 33, {2}},                      {"/dev/fb0", 81, {}},        {"/dev/fb0", 97, {0}},
  };
  EXPECT_EQ(init_output_requests(), outputs);
  // The snapshot buffer's mapping, the LCD output size, motion detection off.
  const std::vector<MuxRequest> mux = {
      {0, {}, HAL_SNAPSHOT_MAP_SIZE},
      {IOCTL_SET_MUX_LCD_RES, bytes(mux_rect{0, 0, 480, 320}), 0},
      {IOCTL_SET_MUX_MOTION_CONTROL, bytes(MOTION{}), 0},
  };
  EXPECT_EQ(init_mux_requests(), mux);
  EXPECT_THAT(init_console(), HasSubstr("## Capture Initialized ##"));

  // A second call only takes the table again.
  EXPECT_EQ(hal_capture_init(2, stream_table()), 0);
  EXPECT_TRUE(sim::devices::output_trace().empty());
  EXPECT_TRUE(mux_requests().empty());
}

TEST_F(CaptureTest, NodesStreamAtTheirStreamRecordsSizeUntilStopped) {
  for (int node : {0, 3}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(hal_capture_set_start(node), 0);
    EXPECT_EQ(hal_capture_get_status(node), CAPTURE_STATE_STREAMING);
    EXPECT_EQ(cam::config(node).width, node < 2 ? kMainW : kSubW);
    EXPECT_EQ(cam::config(node).height, node < 2 ? kMainH : kSubH);
    EXPECT_EQ(cam::step(node, 2), 2) << "held for stepping";
  }
  EXPECT_EQ(hal_capture_set_stop(0), 0);
  EXPECT_EQ(hal_capture_get_status(0), CAPTURE_STATE_STOPPED);
  // A node never started is not stopped.
  EXPECT_EQ(hal_capture_set_stop(1), 0);
  EXPECT_EQ(hal_capture_get_status(1), CAPTURE_STATE_INIT);
  EXPECT_THAT(hostk::printk_text(), Not(HasSubstr("qv_capture1")));
  // Streaming again after a stop.
  EXPECT_EQ(hal_capture_set_start(0), 0);
  EXPECT_EQ(hal_capture_get_status(0), CAPTURE_STATE_STREAMING);
  EXPECT_EQ(hal_capture_deinit(), 0);
  for (int node : {0, 3}) EXPECT_EQ(hal_capture_get_status(node), CAPTURE_STATE_STOPPED) << node;
  EXPECT_EQ(hal_capture_get_status(7), 0);
}

// The start-up's camera wait and the encoder status read the state while
// the capture thread starts and stops the nodes (the ThreadSanitizer pass
// sees any unguarded access).
TEST_F(CaptureTest, StateIsReadWhileAnotherThreadStartsAndStopsTheNode) {
  std::atomic<bool> done{false};
  std::thread starter([&] {
    for (int i = 0; i < 50; ++i) {
      hal_capture_set_start(0);
      hal_capture_set_stop(0);
    }
    done = true;
  });
  std::vector<int> seen;
  while (!done) {
    const int s = hal_capture_get_status(0);
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    GetEncoderStatus();
  }
  starter.join();
  for (int s : seen) EXPECT_TRUE(s == CAPTURE_STATE_STREAMING || s == CAPTURE_STATE_STOPPED || s == CAPTURE_STATE_INIT);
  EXPECT_EQ(hal_capture_get_status(0), CAPTURE_STATE_STOPPED);
}

TEST_F(CaptureTest, TheFrontSubStreamStaysIdleWhileFullHdIsScaledToHd) {
  _XApp_FullHD_to_HD_DownScale(1);
  _XApp_FullHD_to_HD_DownScale_Apply();
  {
    Console console;
    EXPECT_EQ(hal_capture_set_start(2), 0);
    EXPECT_THAT(console.text(), HasSubstr("[NOT capture start:2, 320x180]"));
  }
  EXPECT_EQ(hal_capture_get_status(2), CAPTURE_STATE_INIT);
  // Marked started all the same: the stop clears the mark, sends nothing.
  EXPECT_EQ(hal_capture_set_stop(2), 0);
  _XApp_FullHD_to_HD_DownScale(0);
  _XApp_FullHD_to_HD_DownScale_Apply();
  EXPECT_EQ(hal_capture_set_stop(2), 0) << "the mark is gone";
  EXPECT_EQ(hal_capture_get_status(2), CAPTURE_STATE_INIT);
  EXPECT_THAT(hostk::printk_text(), Not(HasSubstr("qv_capture2")));
}

TEST_F(CaptureTest, CaptureWindowsComeOutOfTheMiddleOfTheSensor) {
  struct Case {
    int sensor_w, sensor_h, w, h;
    const char* sent;  // as the driver logs it
    bool taken;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, "(320,180,1280,720)", true},
      {1920, 1080, 1920, 1080, "(0,0,1920,1080)", true},
      // Odd differences truncate, toward zero for negative ones too.
      {1281, 721, 1280, 720, "(0,0,1280,720)", true},
      {1279, 719, 1280, 720, "(0,0,1280,720)", true},
      // A sensor smaller than the target: the offsets go out as 16-bit two's
      // complement, and the driver refuses the window.
      {1280, 720, 1920, 1080, "(65216,65356,1920,1080) refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    hostk::printk_clear();
    Console console;
    EXPECT_EQ(hal_capture_set_camera_frame(0, c.sensor_w, c.sensor_h, c.w, c.h), 0);
    const std::string out = console.text();
    EXPECT_THAT(hostk::printk_text(), HasSubstr(std::string("qv_capture0: capture window ") + c.sent));
    if (c.taken) {
      EXPECT_THAT(hostk::printk_text(), Not(HasSubstr("refused")));
    }
    EXPECT_THAT(out, HasSubstr("already open device g_dev[0]"));
  }
  // A node that is not open is opened for the request and closed again.
  const int fd = g_dev[3].fd;
  g_dev[3].fd = -1;
  hostk::printk_clear();
  {
    Console console;
    EXPECT_EQ(hal_capture_set_camera_frame(3, 1920, 1080, 1280, 720), 0);
    EXPECT_THAT(console.text(), HasSubstr("open device file, g_dev[3]:-1"));
  }
  EXPECT_EQ(g_dev[3].fd, -1);
  g_dev[3].fd = fd;
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture3: capture window (320,180,1280,720)"));
}

TEST_F(CaptureTest, TheConnectedCamerasSizeIsItsCurrentFormat) {
  ASSERT_EQ(hal_capture_set_start(1), 0);
  int w = 0, h = 0;
  EXPECT_EQ(hal_capture_isconnected_camera(1, &w, &h), 0);
  EXPECT_EQ(w, int(kMainW));
  EXPECT_EQ(h, int(kMainH));
  // A node that cannot tell its format counts as an HD camera.
  const int fd = g_dev[1].fd;
  g_dev[1].fd = g_dev[0].fb_fd;
  EXPECT_EQ(hal_capture_isconnected_camera(1, &w, &h), 0);
  g_dev[1].fd = fd;
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
}

TEST_F(CaptureTest, EncoderPathsAndRatesGoToTheirNode) {
  EXPECT_EQ(XAppHal_capture_Enable_EncoderPath(1, 0), 0);
  EXPECT_FALSE(cam::encoder_path(1));
  EXPECT_TRUE(cam::encoder_path(0));
  EXPECT_EQ(XAppHal_capture_Enable_EncoderPath(1, 1), 0);
  EXPECT_TRUE(cam::encoder_path(1));
  EXPECT_EQ(XAppHal_capture_Enable_EncoderPath(4, 0), -1);

  // The rate a free-running path delivers; none while it stands.
  hostk::bsp::hold_capture(1, false);
  ASSERT_EQ(hal_capture_set_start(1), 0);
  EXPECT_EQ(hal_capture_get_fps(1), 30);
  ASSERT_EQ(cam::slow(1, 12), 0);
  EXPECT_EQ(hal_capture_get_fps(1), 12);
  EXPECT_EQ(XAppHal_Get_CamCapture_Fps(1), 12);
  ASSERT_EQ(hal_capture_set_stop(1), 0);
  EXPECT_EQ(hal_capture_get_fps(1), 0);
  EXPECT_EQ(hal_capture_get_fps(5), -1);
}

TEST_F(CaptureTest, CaptureStartFollowsTheWantedAndTheTemporaryState) {
  struct Step {
    int ch, request;
    int sta;            // XApp_Capture_Get_Sta afterwards
    int main_s, sub_s;  // the channel's nodes
  };
  constexpr int S = CAPTURE_STATE_STREAMING, T = CAPTURE_STATE_STOPPED;
  const Step steps[] = {
      {0, 1, 1, S, S},
      {0, -2, 0, T, T},  // off for now
      {0, -1, 1, S, S},  // back to the wanted state
      {0, 0, 0, T, T},
      {0, -1, 0, T, T},  // the wanted state is off
      {1, 1, 1, S, S},
      {1, -2, 0, T, T},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("channel " + std::to_string(s.ch) + " request " + std::to_string(s.request));
    EXPECT_EQ(XApp_Capture_Start(s.ch, s.request), 0);
    EXPECT_EQ(XApp_Capture_Get_Sta(s.ch), s.sta);
    EXPECT_EQ(hal_capture_get_status(s.ch), s.main_s);
    EXPECT_EQ(hal_capture_get_status(s.ch + 2), s.sub_s);
  }
  // Other channels change nothing.
  EXPECT_EQ(XApp_Capture_Start(2, 1), 0);
  EXPECT_EQ(hal_capture_get_status(0), T);
  EXPECT_EQ(XApp_Capture_Get_Sta(2), 0);
}

// ---- side data and text bitmaps ------------------------------------------------------

class SideDataTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    fd_ = plat::open("/dev/vpu_enc", O_RDWR);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    void* p = plat::mmap(nullptr, 0x2D00000, PROT_READ, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    q_ = static_cast<const qv_queue*>(p);
    ASSERT_EQ(hal_capture_set_start(0), 0);
    ASSERT_EQ(hal_capture_set_start(1), 0);
    HAL_ENC_CH cfg{};
    cfg.channel_cnt = 5;
    for (int ch = 0; ch < 2; ++ch) {
      auto& e = cfg.enc_param[ch];
      e.channel = ch;
      e.enabled = 1;
      e.enc.max_quant = 51;
      e.enc.min_quant = 10;
      e.enc.frameRate = e.enc.keyInterval = 30;
      e.enc.bitRate = 1000;
      e.enc.srcWidth = e.enc.desWidth = kMainW;
      e.enc.srcHeight = e.enc.desHeight = kMainH;
    }
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), 0) << hostk::printk_text();
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_START), 0);
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      plat::ioctl(fd_, V_ENC_STOP);
      EXPECT_TRUE(cam::drain(0, 0));
      EXPECT_TRUE(cam::drain(1, 0));
    }
    if (q_) plat::munmap(const_cast<qv_queue*>(q_), 0x2D00000);
    if (fd_ >= 0) plat::close(fd_);
    // No side data left for the next test.
    const gps_info_t none{};
    hal_transmit_gps_info_to_device_driver(&none);
    hal_gsensor_acc_transmit_to_device_driver(0, 0, 0);
    CaptureTest::TearDown();
  }

  // Frame pairs of both cameras; the encoder keeps the newest frame until
  // the next one comes.
  void feed(unsigned pairs) {
    for (unsigned i = 0; i < pairs; ++i) {
      ASSERT_EQ(cam::step(0, 1), 1);
      ASSERT_EQ(cam::step(1, 1), 1);
      ASSERT_TRUE(cam::drain(0, 1)) << hostk::printk_text();
    }
    ASSERT_TRUE(cam::drain(1, 1));
  }
  // The video headers of a channel in the queue, oldest first.
  std::vector<qv_fsh_t> headers(int ch) const {
    std::vector<qv_fsh_t> out;
    for (uint32_t i = q_->vaild_end; i != q_->push_id; i = (i + 1) % QV_QUEUE_ENTRIES) {
      qv_fsh_t h;
      std::memcpy(&h, q_->buffer + q_->queue_table[i].data_offset, sizeof h);
      if (h.v_length && h.v_ch_id_l == unsigned(ch)) out.push_back(h);
    }
    return out;
  }

  int fd_ = -1;
  const qv_queue* q_ = nullptr;
};

TEST_F(SideDataTest, GpsAndGsensorRecordsComeBackInEveryFollowingFrameHeader) {
  // 14 May 2014, 12:34:56 UTC; north and east; a valid fix.
  gps_info_t fix{};
  fix.hour = 12, fix.minute = 34, fix.second = 56, fix.valid = 1;
  fix.latitude = 3723.4567f, fix.north = 1, fix.longitude = 12658.1234f, fix.east = 1, fix.speed = 42.5f;
  fix.day = 14, fix.month = 5, fix.year = 14;
  EXPECT_EQ(hal_transmit_gps_info_to_device_driver(&fix), 0);
  EXPECT_EQ(hal_gsensor_acc_transmit_to_device_driver(0.125f, -0.5f, 1.0f), -1) << "-1 whether or not it sent";
  ASSERT_NO_FATAL_FAILURE(feed(4));

  std::tm t{};
  t.tm_year = 114, t.tm_mon = 4, t.tm_mday = 14, t.tm_hour = 12, t.tm_min = 34, t.tm_sec = 56;
  const hal_gps_user_data gps{1u | 1u << 2 | 1u << 4, 42.5f, 3723.4567f, 12658.1234f, uint32_t(timegm(&t))};
  const hal_gsensor_user_data acc{0.125f, -0.5f, 1.0f};
  for (int ch : {0, 1}) {
    const auto v = headers(ch);
    ASSERT_GE(v.size(), 3u) << "channel " << ch;
    for (const qv_fsh_t& h : v) {
      const auto* b = reinterpret_cast<const uint8_t*>(&h);
      EXPECT_EQ(0, std::memcmp(b + 40, &acc, sizeof acc)) << "channel " << ch;
      EXPECT_EQ(0, std::memcmp(b + 52, &gps, sizeof gps)) << "channel " << ch;
      EXPECT_EQ(h.fix_status, 1u);
    }
  }

  // A fix without a fix is still sent: its valid byte 0, the rest as it is.
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
  fix.valid = 0;
  fix.north = 0;
  EXPECT_EQ(hal_transmit_gps_info_to_device_driver(&fix), 0);
  ASSERT_NO_FATAL_FAILURE(feed(3));
  const auto v = headers(1);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().gps_data, 1u << 2);
  EXPECT_EQ(v.back().gps_speed, 42.5f);
  EXPECT_EQ(hal_transmit_gps_info_to_device_driver(nullptr), -1);
}

TEST_F(SideDataTest, AnEncoderPathSwitchedOffKeepsItsCameraOutOfTheQueue) {
  ASSERT_EQ(XAppHal_capture_Enable_EncoderPath(1, 0), 0);
  ASSERT_NO_FATAL_FAILURE(feed(4));
  EXPECT_GE(headers(0).size(), 3u);
  EXPECT_TRUE(headers(1).empty());
  ASSERT_EQ(XAppHal_capture_Enable_EncoderPath(1, 1), 0);
  ASSERT_NO_FATAL_FAILURE(feed(4));
  EXPECT_GE(headers(1).size(), 3u);
}

TEST_F(CaptureTest, TextBitmapsGoToTheMainNodesSlots) {
  hal_capture_onoff_debug_message(1);
  std::vector<uint8_t> bitmap(200 * 40 * 3 / 2, 0x80);
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(hal_update_record_osd_front_main(1, slot, 50, 10, 200, 40, bitmap.data()), 0) << slot;
    EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture0: osd " + std::to_string(slot) + " on (50,10) 200x40"));
  }
  EXPECT_EQ(hal_update_record_osd_rear_main(1, 2, 10, 310, 200, 40, bitmap.data()), 0);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture1: osd 2 on (10,310) 200x40"));
  // Slot 4: refused here, nothing sent.
  hostk::printk_clear();
  {
    Console console;
    EXPECT_EQ(hal_update_record_osd_front_main(1, 4, 50, 10, 200, 40, bitmap.data()), -1);
    EXPECT_THAT(console.text(), HasSubstr("out of range(4)"));
  }
  // The rear camera absent (its node not open): nothing sent, 0.
  const int fd = g_dev[1].fd;
  g_dev[1].fd = -1;
  EXPECT_EQ(hal_update_record_osd_rear_main(1, 0, 50, 10, 200, 40, bitmap.data()), 0);
  g_dev[1].fd = fd;
  EXPECT_THAT(hostk::printk_text(), Not(HasSubstr("osd")));
  hal_capture_onoff_debug_message(0);
  EXPECT_THAT(hostk::printk_text(), HasSubstr("qv_capture3: debug messages off"));
}

// ---- the camera set-up threads' stand-in ---------------------------------------------------

TEST_F(CaptureTest, TheCameraSetUpSwitchesTheEncoderPathsOnOnceBothCamerasStream) {
  for (int node = 0; node < HAL_CAPTURE_NODES; ++node) ASSERT_EQ(XAppHal_capture_Enable_EncoderPath(node, 0), 0);
  InitFrontCameraCheckEnf_F = 0;
  InitRearCameraCheckEnf_F = 0;
  XAppIf_SupportRearCam = 0;
  encoder_init_F = 1;
  ASSERT_EQ(XApp_Capture_Start(0, 1), 0);

  _XAppIf_CameraSensor_I2C_InitThread();
  EXPECT_EQ(InitFrontCameraCheckEnf_F, 1);
  EXPECT_EQ(InitRearCameraCheckEnf_F, 1);
  EXPECT_EQ(XAppIf_SupportRearCam, 1);
  // Only the front camera streams: the paths stay off.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cam::encoder_path(0));
  ASSERT_EQ(XApp_Capture_Start(1, 1), 0);
  EXPECT_TRUE(eventually([] { return cam::encoder_path(0) && cam::encoder_path(1); }));
  EXPECT_FALSE(cam::encoder_path(2)) << "the sub streams stay off";
  EXPECT_FALSE(cam::encoder_path(3));
  encoder_init_F = 0;
  XAppIf_SupportRearCam = 0;
}

}  // namespace
}  // namespace capture_test
