// The multiplexer control and the view state as the requests they send:
// each operation's request and argument on the multiplexer node, the
// output selection's requests to the framebuffer, overlay and composite
// nodes, and the zoom windows of the now-playing sizes.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "capture_board.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_display_mux.h"
#include "io/view_state.h"
#include "not_yet_built.h"
#include "system/system_manager.h"

namespace capture_test {
namespace {

using sim::devices::OutputRequest;
using ::testing::HasSubstr;

// Fixture for the request tests. It empties the two traces before a test but leaves the modules'
// own state alone: the layout, the output selection and the global flags outlive a test, because
// the board is set up once per process. A test that changes such a global therefore puts it back
// itself.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_mux_requests();
    sim::devices::clear_output_trace();
  }
};

// Builds an expected request. The length is 0 because it counts for mappings alone, and it has to
// be set since MuxRequest compares all its members. Without an argument the expected bytes are
// empty, which also checks that the request carried none.
MuxRequest sent(unsigned long request, std::vector<uint8_t> arg = {}) { return {request, std::move(arg), 0}; }
// The first four numbers are the part of the picture to show, the last four the window it is shown
// in. They are 16 bits wide, so an expected size cannot exceed 0xFFFF.
std::vector<uint8_t> zoom_arg(uint16_t x1, uint16_t y1, uint16_t w1, uint16_t h1, uint16_t x2, uint16_t y2,
                              uint16_t w2, uint16_t h2) {
  return bytes(mux_zoom_rect{x1, y1, w1, h1, x2, y2, w2, h2});
}
// The record starts out zeroed, so a field not set here is expected to be 0 in the bytes the node
// took.
std::vector<uint8_t> disp_arg(uint8_t mode, uint8_t ch, uint8_t second, int x, int y, int w, int h) {
  mux_disp d{};
  d.mode = mode;
  d.ch = ch;
  d.second_ch = second;
  d.x = x, d.y = y, d.w = w, d.h = h;
  return bytes(d);
}

// The rows run in order and share the multiplexer's state, so they can't be shuffled freely:
// "layout 5" expects the full mode with channels 3 and 2 because "layout 3" ran just before it. A
// new layout row between the two would change what it has to expect.
TEST_F(MuxTest, EachOperationSendsItsRequest) {
  // Both records are captured by reference in the table's calls, so they must be declared before
  // the table and live as long as it does.
  const MOTION zero{};
  const mux_zoom_rect snap{0, 0, 1280, 720, 0, 0, 40, 20};
  struct Case {
    const char* what;
    // The call is stored, not made, while the table is built. It runs later in the loop, where the
    // trace has just been emptied and the console is being captured.
    std::function<int()> call;
    int result;
    // The exact requests, in order; an empty list means the call must be turned down before it
    // reaches the node.
    std::vector<MuxRequest> requests;
  };
  // In the layout rows the second argument picks mode and channel order, the first picks the
  // window. Layouts 0 and 2 are picture in picture, 1 and 3 full; 0 and 1 put channel 2 first, 2
  // and 3 channel 3. Kind 1 gives the window 360,240,360,240 and kind 0 gives 400,240,400,240. The
  // preview rows pass the opposite of what is sent: start(0) sends 1 and stop(1) sends 0, so the
  // argument does not reach the node.
  const Case cases[] = {
      {"live view", [] { return hal_display_select_mode(0); }, 1, {sent(IOCTL_SET_MUX_LIVE)}},
      {"playback", [] { return hal_display_select_mode(1); }, 1, {sent(IOCTL_SET_MUX_DEC)}},
      {"mode 7 is live view", [] { return hal_display_select_mode(7); }, 1, {sent(IOCTL_SET_MUX_LIVE)}},
      {"layout 0, kind 1", [] { return hal_display_change_mode(1, 0); }, 0,
       {sent(IOCTL_SET_MUX_DISP, disp_arg(MUX_DISP_PIP, 2, 3, 360, 240, 360, 240))}},
      {"layout 1, kind 0", [] { return hal_display_change_mode(0, 1); }, 0,
       {sent(IOCTL_SET_MUX_DISP, disp_arg(MUX_DISP_FULL, 2, 3, 400, 240, 400, 240))}},
      {"layout 2", [] { return hal_display_change_mode(1, 2); }, 0,
       {sent(IOCTL_SET_MUX_DISP, disp_arg(MUX_DISP_PIP, 3, 2, 360, 240, 360, 240))}},
      {"layout 3", [] { return hal_display_change_mode(0, 3); }, 0,
       {sent(IOCTL_SET_MUX_DISP, disp_arg(MUX_DISP_FULL, 3, 2, 400, 240, 400, 240))}},
      // The previous mode and channels with a window for the kind.
      {"layout 5", [] { return hal_display_change_mode(1, 5); }, 0,
       {sent(IOCTL_SET_MUX_DISP, disp_arg(MUX_DISP_FULL, 3, 2, 360, 240, 360, 240))}},
      {"playback rate", [] { return hal_display_decoder_sync_fps(60); }, 1, {sent(IOCTL_SET_MUX_FPS, int_arg(60))}},
      {"zoom", [] { return hal_zoom_inout_mode(10, 20, 960, 540, 0, 0, 480, 270); }, 0,
       {sent(IOCTL_SET_MUX_ZOOM, zoom_arg(10, 20, 960, 540, 0, 0, 480, 270))}},
      {"still-picture zoom", [] { return hal_zoom_inout_mode_jpeg(0, 0, 640, 480, 0, 0, 480, 270); }, 0,
       {sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(0, 0, 640, 480, 0, 0, 480, 270))}},
      {"zoom of an empty window", [] { return hal_zoom_inout_mode(0, 0, 960, 540, 0, 0, 480, 0); }, -1, {}},
      {"still-picture zoom of an empty window", [] { return hal_zoom_inout_mode_jpeg(0, 0, 0, 480, 0, 0, 480, 270); },
       -1, {}},
      {"preview freeze", [] { return hal_snapshot_preview_start(0); }, 1, {sent(IOCTL_SET_MUX_PREVIEW, int_arg(1))}},
      {"preview on again", [] { return hal_snapshot_preview_stop(1); }, 1, {sent(IOCTL_SET_MUX_PREVIEW, int_arg(0))}},
      {"rotation", [] { return hal_display_mux_rotate(3); }, 0, {sent(IOCTL_SET_MUX_ROTATE, int_arg(3))}},
      {"LCD size", [] { return hal_display_mux_set_lcd_res(480, 320); }, 0,
       {sent(IOCTL_SET_MUX_LCD_RES, bytes(mux_rect{0, 0, 480, 320}))}},
      {"NTSC composite size", [] { return hal_display_mux_set_cvbs_res(0); }, 0,
       {sent(IOCTL_SET_MUX_CVBS_RES, bytes(mux_rect{0, 0, 720, 480}))}},
      {"PAL composite size", [] { return hal_display_mux_set_cvbs_res(1); }, 0,
       {sent(IOCTL_SET_MUX_CVBS_RES, bytes(mux_rect{0, 0, 720, 576}))}},
      {"LCD path off", [] { return hal_display_Lcd_onoff(0); }, 0, {sent(IOCTL_SET_MUX_LCD_ONOFF, int_arg(0))}},
      {"motion control", [&] { return hal_capture_motion_set_ctrl(&zero); }, 0,
       {sent(IOCTL_SET_MUX_MOTION_CONTROL, bytes(zero))}},
      {"no motion record", [] { return hal_capture_motion_set_ctrl(nullptr); }, -1, {}},
      {"motion detection off", [] { sw_motiondetect_stop(); return 0; }, 0,
       {sent(IOCTL_SET_MUX_MOTION_CONTROL, bytes(zero))}},
      {"snapshot window", [&] { return _hal_sub_stream_mux_scale_capture(&snap); }, 0,
       {sent(IOCTL_SET_MUX_JPEG_SNAP, bytes(snap))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_mux_requests();
    Console console;
    EXPECT_EQ(c.call(), c.result);
    // Taken before the requests are compared: this ends the capture, so a mismatch reported below
    // goes to the normal output instead of into the captured text.
    const std::string out = console.text();
    EXPECT_EQ(mux_requests(), c.requests);
    // Console output is compared just for refused calls; the others are free to print.
    if (c.result == -1) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(MuxTest, TheOutputSwitchIsRemembered) {
  EXPECT_EQ(hal_display_enable_mux(0), 0);
  EXPECT_EQ(_XApp_IsMuxEnabled(), 0);
  // Ending on 1 leaves the output switched on for later tests, as the fixture does not reset it.
  EXPECT_EQ(hal_display_enable_mux(1), 0);
  EXPECT_EQ(_XApp_IsMuxEnabled(), 1);
  EXPECT_EQ(mux_requests(),
            (std::vector<MuxRequest>{sent(IOCTL_SET_MUX_DISP_ONOFF, int_arg(0)), sent(IOCTL_SET_MUX_DISP_ONOFF, int_arg(1))}));
}

// Each step starts from the selection the step before it left. Repeating a selection must send
// nothing and print the notice, so the order of the table is part of the test, and so is that no
// earlier test has selected the LCD.
TEST_F(MuxTest, TheOutputSelectionSwitchesBetweenLcdAndComposite) {
  struct Step {
    int selection;
    std::vector<OutputRequest> outputs;
    std::vector<MuxRequest> mux;
    const char* printed;
  };
  const Step steps[] = {
      // The first selection of the LCD takes the LCD path.
      {0,
       {{"/dev/composite", 30, {0, 0}},
        {"/dev/fb0", 33, {0}},
        {"/dev/fb0", 97, {0}},
        {"/dev/overlay", 60, {}},
        {"/dev/fb0", 80, {}},
        {"/dev/fb0", 96, {0}}},
       {sent(IOCTL_SET_MUX_LCD_ONOFF, int_arg(1))},
       "LCD vsync on"},
      {0, {}, {}, ">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n"},
      {1,
       {{"/dev/fb0", 81, {}},
        {"/dev/fb0", 97, {0}},
        {"/dev/composite", 10, {1, 0}},
        {"/dev/fb0", 33, {2}},
        {"/dev/fb0", 96, {2}}},
       {sent(IOCTL_SET_MUX_CVBS_ONOFF, int_arg(1))},
       "LCD vsync off"},
      {1, {}, {}, ">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n"},
      // The third selection has no handler in the multiplexer.
      {2, {}, {sent(0x402, int_arg(1))}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE("selection " + std::to_string(s.selection));
    // Both traces are emptied for each step, so a request repeated from the previous step shows up
    // as an extra one.
    clear_mux_requests();
    sim::devices::clear_output_trace();
    Console console;
    EXPECT_EQ(hal_display_onoff_display(s.selection), 0);
    EXPECT_THAT(console.text(), HasSubstr(s.printed));
    EXPECT_EQ(sim::devices::output_trace(), s.outputs);
    EXPECT_EQ(mux_requests(), s.mux);
  }
  // The composite output alone, without the multiplexer.
  sim::devices::clear_output_trace();
  clear_mux_requests();
  // Switching on sends the last three requests of selection 1 above, switching off the first three
  // of selection 0, so the framebuffer's LCD requests 80 and 81 are left out.
  EXPECT_EQ(hal_display_temp_CVBS_ON(), 0);
  EXPECT_EQ(hal_display_temp_CVBS_OFF(), 0);
  EXPECT_EQ(sim::devices::output_trace(),
            (std::vector<OutputRequest>{{"/dev/composite", 10, {1, 0}},
                                        {"/dev/fb0", 33, {2}},
                                        {"/dev/fb0", 96, {2}},
                                        {"/dev/composite", 30, {0, 0}},
                                        {"/dev/fb0", 33, {0}},
                                        {"/dev/fb0", 97, {0}}}));
  EXPECT_TRUE(mux_requests().empty());
}

// Each query is asked before and after its flag is raised, with nothing else changed in between,
// so the flag alone turns the answer from 0 to 1. The flags are globals and go back to 0 for the
// tests that follow.
TEST_F(MuxTest, StateQueriesNeedTheirFlags) {
  EXPECT_EQ(_XApp_IsHwAccEnabled(), 0) << "start-up not done";
  gVideoDisplayInitialized = 1;
  EXPECT_EQ(_XApp_IsHwAccEnabled(), 1);
  gVideoDisplayInitialized = 0;
  EXPECT_EQ(XApp_IsCaptureInitialized(), 0) << "the encoder is not set up";
  encoder_init_F = 1;
  EXPECT_EQ(XApp_IsCaptureInitialized(), 1);
  encoder_init_F = 0;
}

TEST_F(MuxTest, TheAlphaBlendingGoesToTheFramebuffer) {
  EXPECT_EQ(hal_display_alphablend_set_level(8), 0);
  EXPECT_EQ(hal_display_alphablend_set_onoff(1), 0);
  EXPECT_EQ(hal_display_alphablend_set_colorkey(1, 2, 3), 0);
  // The framebuffer's descriptor is swapped for -1 to play a node that is not open. The saved
  // value has to go back, or later tests would lose the framebuffer. The checks in between are
  // EXPECTs, so a failing one still reaches the restore.
  const int fd = g_dev[0].fb_fd;
  g_dev[0].fb_fd = -1;
  EXPECT_EQ(hal_display_alphablend_set_level(8), -1);
  EXPECT_EQ(hal_display_alphablend_set_colorkey(1, 2, 3), -1);
  g_dev[0].fb_fd = fd;
}

// ---- view state -------------------------------------------------------------------------------

TEST_F(MuxTest, NowPlayingSizesAndTheirZoom) {
  // After a reset the getter answers 1920x1080, but the stored size is something else: the
  // zoom-off below sends 0xFFFF for both sides. The default is thus made up in the getter and not
  // written back.
  _XApp_NowPlayingVideoSize_Reset();
  int w = 0, h = 0;
  _XApp_NowPlayingVideoSize_Get(&w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Zoom off before any picture: the size as stored goes out.
  XApp_Set_VideoViewZoomOff();
  // A width of 0 counts as zoom off, which is why the first two expected requests are the same.
  XApp_Set_VideoViewZoomSet(0, 0, 0, 100);
  // Storing a size sends nothing; it returns 1 when the size changed and 0 when it was already
  // stored. The last zoom-off then uses it: the whole 1280x720 picture in the 480x270 window.
  EXPECT_EQ(_XApp_NowPlayingVideoSize_Set(1280, 720), 1);
  EXPECT_EQ(_XApp_NowPlayingVideoSize_Set(1280, 720), 0);
  XApp_Set_VideoViewZoomSet(320, 180, 640, 360);
  XApp_Set_VideoViewZoomOff();
  EXPECT_EQ(mux_requests(), (std::vector<MuxRequest>{
                                sent(IOCTL_SET_MUX_ZOOM, zoom_arg(0, 0, 0xFFFF, 0xFFFF, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_ZOOM, zoom_arg(0, 0, 0xFFFF, 0xFFFF, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_ZOOM, zoom_arg(320, 180, 640, 360, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_ZOOM, zoom_arg(0, 0, 1280, 720, 0, 0, 480, 270)),
                            }));

  // The still picture keeps its own size and last zoom, so its requests are checked apart from the
  // video's.
  clear_mux_requests();
  _XApp_NowPlayingJpegSize_Reset();
  _XApp_NowPlayingJpegSize_Get(&w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(_XApp_NowPlayingJpegSize_Set(800, 600), 1);
  XApp_Set_JpegViewZoomSet(100, 100, 400, 300);  // remembered
  _XApp_NowPlayingJpegSize_ApplyZoom();          // differs: zoomed off, remembered
  _XApp_NowPlayingJpegSize_ApplyZoom();          // the same now: nothing
  XApp_Set_JpegViewZoomSet(0, 0, 0, 0);          // off, not remembered
  _XApp_NowPlayingJpegSize_ApplyZoom();          // still the same: nothing
  _XApp_JpegZoom_Temporary_Invisible();
  // The arguments place the window on the screen; the picture part goes out as 1280x720, not as
  // the 800x600 stored above.
  _XApp_SetJpeg_Res(0, 25, 480, 270);
  // Five requests from seven zoom calls: the second and third ApplyZoom add none, because the
  // remembered zoom already equals the full 800x600.
  EXPECT_EQ(mux_requests(), (std::vector<MuxRequest>{
                                sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(100, 100, 400, 300, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(0, 0, 800, 600, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(0, 0, 800, 600, 0, 0, 480, 270)),
                                sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(0, 0, 10, 10, 0, 0, 1, 1)),
                                sent(IOCTL_SET_MUX_JPEG_ZOOM, zoom_arg(0, 0, 1280, 720, 0, 25, 480, 270)),
                            }));
}

// The results stay within 16 to 253. Luminance 0 gives the same 16 as luminance 16, an offset of
// 40 on top of 235 stays at 253, and -200 at 128 stops at 16. An offset counts for 93 percent: 100
// at luminance 16 gives 16 + 93 = 109.
TEST(ViewStateTest, BrightnessFollowsTheSceneLuminance) {
  struct Case {
    int luma, offset, value;
  };
  for (const Case& c : {Case{128, 0, 136}, Case{16, 0, 16}, Case{0, 0, 16}, Case{235, 0, 253}, Case{235, 40, 253},
                        Case{16, 100, 16 + 100 * 93 / 100}, Case{128, -200, 16}}) {
    g_scene_luminance = c.luma;
    EXPECT_EQ(_LCD_AutoBright_Calc(c.offset), c.value) << c.luma << " " << c.offset;
  }
  // The luminance is a global the loop overwrites; this leaves a middle value behind instead of
  // the last row's.
  g_scene_luminance = 128;
}

TEST(ViewStateTest, CamerasAndTheDownscaleChoice) {
  XAppIf_SupportRearCam = 0;
  EXPECT_EQ(_XApp_Cam_ChannelTotal(), 1);
  // The argument is a camera count to compare with the present total: 2 differs from 1 here, and
  // matches once the rear camera is supported.
  EXPECT_EQ(_XApp_Cam_ChannelChanged(2), 1);
  XAppIf_SupportRearCam = 1;
  EXPECT_EQ(_XApp_Cam_ChannelTotal(), 2);
  EXPECT_EQ(_XApp_Cam_ChannelChanged(2), 0);
  XAppIf_SupportRearCam = 0;
  EXPECT_EQ(XApp_OTG_IsConnectedToHost(), 0);
  // A changed choice takes effect at the next apply.
  _XApp_FullHD_to_HD_DownScale(1);
  EXPECT_EQ(_XApp_IsFullHD_to_HD_Scaled(), 0);
  _XApp_FullHD_to_HD_DownScale_Apply();
  EXPECT_EQ(_XApp_IsFullHD_to_HD_Scaled(), 1);
  // Switching back needs the apply as well. Left on, the choice would keep capture node 2 from
  // starting in a later test.
  _XApp_FullHD_to_HD_DownScale(0);
  _XApp_FullHD_to_HD_DownScale_Apply();
  EXPECT_EQ(_XApp_IsFullHD_to_HD_Scaled(), 0);
}

}  // namespace
}  // namespace capture_test
