/*
 * Controls what the display multiplexer shows and on which output. Most calls pack their arguments
 * into a driver record and send it on g_mux_fd, which is only read here; switching between LCD and
 * composite also uses the rsc calls of the capture code, and alpha blending goes to the
 * framebuffer of g_dev[0]. Driver results are not passed on, so a return of 0 or 1 does not show
 * that a request was accepted. The last layout, the multiplexer switch and the output selection
 * are remembered between calls.
 */
#include "hal/quince/hal_display_mux.h"

#include <cstdio>

#include "encoder/encoder_video.h"
#include "hal/quince/hal_capture.h"
#include "plat/plat.h"
#include "system/system_manager.h"
#include "uapi/qv_output.h"

namespace {

// The layout as last sent; a layout request overwrites its fields.
mux_disp s_mux_disp{};
// The last output switch sent and the output selection (255: none yet).
std::atomic<int> mux_enabled{0};
// The start value matches neither 0 nor 1, so the first selection of either output is carried out.
int s_display_on_status = 255;

constexpr unsigned long kMuxUnsupported = 0x402;

int mux_request(unsigned long request, void* arg) { return plat::ioctl(g_mux_fd, request, arg); }
// The driver gets the address of the int, not its value; the parameter itself serves as the
// storage during the request.
int mux_int(unsigned long request, int value) { return mux_request(request, &value); }

int zoom(unsigned long request, int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
  if (w1 == 0 || h1 == 0 || w2 == 0 || h2 == 0) return -1;
  std::printf("x1:%d, y1:%d, w1:%d, h1:%d, x2:%d, y2:%d, w2:%d, h2:%d\n", x1, y1, w1, h1, x2, y2, w2, h2);
  // Each value is cut to 16 bits, so arguments must lie in 0-65535: a width of -8 passes the zero
  // test and would be sent as 65528.
  mux_zoom_rect r{static_cast<uint16_t>(x1), static_cast<uint16_t>(y1), static_cast<uint16_t>(w1),
                  static_cast<uint16_t>(h1), static_cast<uint16_t>(x2), static_cast<uint16_t>(y2),
                  static_cast<uint16_t>(w2), static_cast<uint16_t>(h2)};
  mux_request(request, &r);
  return 0;
}

int fb_fd() { return g_dev[0].fb_fd; }

}  // namespace

int hal_display_select_mode(int mode) {
  // Only 1 selects the decoder picture; any other mode selects live.
  plat::ioctl(g_mux_fd, mode == 1 ? IOCTL_SET_MUX_DEC : IOCTL_SET_MUX_LIVE);
  return 1;
}

int hal_display_change_mode(int kind, int layout) {
  struct Layout {
    uint8_t mode, ch, second_ch;
  };
  static constexpr Layout kLayouts[] = {
      {MUX_DISP_PIP, 2, 3}, {MUX_DISP_FULL, 2, 3}, {MUX_DISP_PIP, 3, 2}, {MUX_DISP_FULL, 3, 2}};
  // Layouts 0 and 1 put channel 2 first, 2 and 3 channel 3; even numbers are picture-in-picture,
  // odd ones full. Any other number keeps the mode and channels sent before, but the window below
  // is still updated and sent.
  if (layout >= 0 && layout < 4) {
    s_mux_disp.mode = kLayouts[layout].mode;
    s_mux_disp.ch = kLayouts[layout].ch;
    s_mux_disp.second_ch = kLayouts[layout].second_ch;
  }
  // The lower-right quarter of a 480-line output, 800 or 720 wide.
  const int half_width = kind == 0 ? 400 : 360;
  // For kind 0 the window starts at 400,240 and measures 400x240, ending at 800x480; for any other
  // kind it starts at 360,240 and ends at 720x480.
  s_mux_disp.x = half_width;
  s_mux_disp.y = 240;
  s_mux_disp.w = half_width;
  s_mux_disp.h = 240;
  // A copy is sent so that nothing the driver writes back can alter the remembered layout.
  mux_disp d = s_mux_disp;
  mux_request(IOCTL_SET_MUX_DISP, &d);
  return 0;
}

int hal_display_decoder_sync_fps(int fps) {
  mux_int(IOCTL_SET_MUX_FPS, fps);
  return 1;
}

int hal_zoom_inout_mode(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
  return zoom(IOCTL_SET_MUX_ZOOM, x1, y1, w1, h1, x2, y2, w2, h2);
}

int hal_zoom_inout_mode_jpeg(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
  return zoom(IOCTL_SET_MUX_JPEG_ZOOM, x1, y1, w1, h1, x2, y2, w2, h2);
}

int hal_snapshot_preview_start(int) {
  mux_int(IOCTL_SET_MUX_PREVIEW, 1);
  return 1;
}

int hal_snapshot_preview_stop(int) {
  mux_int(IOCTL_SET_MUX_PREVIEW, 0);
  return 1;
}

int hal_display_enable_mux(int on) {
  mux_int(IOCTL_SET_MUX_DISP_ONOFF, on);
  // Records what was asked for, whatever the driver answered; _XApp_IsMuxEnabled reports this
  // value.
  mux_enabled = on;
  return 0;
}

int _XApp_IsMuxEnabled(void) { return mux_enabled != 0 ? 1 : 0; }

int hal_display_mux_rotate(int rotation) {
  mux_int(IOCTL_SET_MUX_ROTATE, rotation);
  return 0;
}

int hal_display_mux_set_lcd_res(int width, int height) {
  mux_rect r{0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
  mux_request(IOCTL_SET_MUX_LCD_RES, &r);
  return 0;
}

int hal_display_mux_set_cvbs_res(int standard) {
  const bool pal = standard == 1;
  std::printf(">>>>>[%s:%d] CVBS :%s\n", __func__, __LINE__, pal ? "PAL" : "NTSC");
  mux_rect r{0, 0, 720, static_cast<uint16_t>(pal ? 576 : 480)};
  mux_request(IOCTL_SET_MUX_CVBS_RES, &r);
  return 0;
}

int hal_display_onoff_display(int selection) {
  if (selection == 1) {
    if (s_display_on_status == 1) {
      std::printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n");
    } else {
      // The LCD layer goes off before the composite output comes on, and the multiplexer is told
      // last. The LCD branch below keeps the same order the other way round.
      rsc_set_lcd_ch0(0);
      __rsc_on_cvbs();
      mux_int(IOCTL_SET_MUX_CVBS_ONOFF, 1);
    }
  } else if (selection == 0) {
    if (s_display_on_status == 0) {
      std::printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
    } else {
      __rsc_off_cvbs();
      rsc_set_lcd_ch0(1);
      mux_int(IOCTL_SET_MUX_LCD_ONOFF, 1);
    }
  } else if (selection == 2) {
    mux_int(kMuxUnsupported, 1);
  }
  // Stored for every selection, also those that switch neither output: after 1, 2, 1 the composite
  // output is set up twice, because the 2 in between replaced the remembered 1.
  s_display_on_status = selection;
  return 0;
}

// Leaves s_display_on_status alone, as do the two temp calls below, so hal_display_onoff_display
// still compares with its own last selection.
int hal_display_Lcd_onoff(int on) {
  mux_int(IOCTL_SET_MUX_LCD_ONOFF, on);
  return 0;
}

int hal_display_temp_CVBS_ON(void) {
  __rsc_on_cvbs();
  return 0;
}

int hal_display_temp_CVBS_OFF(void) {
  __rsc_off_cvbs();
  return 0;
}

int hal_capture_motion_set_ctrl(const MOTION* record) {
  if (!record) return -1;
  MOTION m = *record;
  mux_request(IOCTL_SET_MUX_MOTION_CONTROL, &m);
  return 0;
}

int _hal_sub_stream_mux_scale_capture(const mux_zoom_rect* rect) {
  if (!rect) return -1;
  mux_zoom_rect r = *rect;
  mux_request(IOCTL_SET_MUX_JPEG_SNAP, &r);
  return 0;
}

int _XApp_IsHwAccEnabled(void) {
  // All three must hold: the video display is set up, the multiplexer flag is set and its
  // descriptor is open.
  return gVideoDisplayInitialized && gMuxInitialized && g_mux_fd != -1 ? 1 : 0;
}

int XApp_IsCaptureInitialized(void) { return encoder_init_F == 1 && hal_capture_initialized() ? 1 : 0; }

int hal_display_alphablend_set_level(int level) {
  // -1 tells only that the framebuffer is not open; a refusal by the driver still gives 0.
  if (fb_fd() < 0) {
    std::fprintf(stderr, "[%s:%s] not opened fb_fd0 fd\n", __FILE__, __func__);
    return -1;
  }
  plat::ioctl(fb_fd(), FB_ALPHA_LEVEL, &level);
  return 0;
}

int hal_display_alphablend_set_onoff(int on) {
  if (fb_fd() < 0) {
    std::fprintf(stderr, "[%s:%s] not opened fb_fd0 fd\n", __FILE__, __func__);
    return -1;
  }
  plat::ioctl(fb_fd(), FB_ALPHA_ONOFF, &on);
  return 0;
}

int hal_display_alphablend_set_colorkey(int red, int green, int blue) {
  if (fb_fd() < 0) {
    std::fprintf(stderr, "[%s:%s] not opened mux fd\n", __FILE__, __func__);
    return -1;
  }
  std::printf("[%s:%d] red:0x%x, green:0x%x, blue:0x%x\n", __func__, __LINE__, static_cast<unsigned>(red),
              static_cast<unsigned>(green), static_cast<unsigned>(blue));
  // The driver reads three consecutive ints in the order red, green, blue, passed on without a
  // range check.
  int key[3] = {red, green, blue};
  plat::ioctl(fb_fd(), FB_ALPHA_COLORKEY, key);
  return 0;
}

// These eight calls touch no device and no state, so they succeed in any order, before or after
// set-up.
int hal_live_display_init(void) { return 0; }
int hal_live_display_close(void) { return 0; }
int hal_live_display_clear(void) { return 0; }
int hal_live_display_start_channel(int) { return 0; }
int hal_live_display_stop_channel(int) { return 0; }
int hal_live_display_command(int) { return 0; }
int hal_live_display_screen_on(void) { return 0; }
int hal_live_display_screen_off(void) { return 0; }
