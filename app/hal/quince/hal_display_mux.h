// The recorder's layer over the multiplexer "/dev/qv_mux" (opened with the
// capture nodes, hal_capture.h): live view or playback, full screen or
// picture-in-picture, playback frame rate, zoom of the video and of a still
// picture, rotation, output on and off, LCD or composite output, the
// snapshot preview freeze, output sizes and the motion-control record; the
// framebuffer's alpha blending; and the state queries the user interface
// asks before using the hardware path. Request results are not examined.
#pragma once

#include <atomic>
#include <cstdint>

#include "uapi/qv_mux.h"

// 0 live view (any value but 1), 1 playback. 1.
int hal_display_select_mode(int mode);
// The full-screen or picture-in-picture layout (0 PIP 2+3, 1 FULL 2, 2 PIP
// 3+2, 3 FULL 3; other layouts keep mode and channels) with the inset in
// the lower-right quarter of an 800-wide (kind 0) or 720-wide output. 0.
int hal_display_change_mode(int kind, int layout);
// The output frame rate during playback. 1.
int hal_display_decoder_sync_fps(int fps);
// Zoom of the live or playback picture, and of the still picture: source
// window and target window. -1 without a request when w1, h1, w2 or h2 is
// 0, else 0.
int hal_zoom_inout_mode(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2);
int hal_zoom_inout_mode_jpeg(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2);
// The output frozen for a snapshot of the camera, and running again. 1.
int hal_snapshot_preview_start(int camera);
int hal_snapshot_preview_stop(int camera);
// Output on or off; the value is remembered. 0.
int hal_display_enable_mux(int on);
int _XApp_IsMuxEnabled(void);
// Rotation code 0-3 (0, 90, 180, 270 degrees). 0.
int hal_display_mux_rotate(int rotation);
// Output size of the LCD path; of the composite path (standard 1 PAL
// 720x576, else NTSC 720x480). 0.
int hal_display_mux_set_lcd_res(int width, int height);
int hal_display_mux_set_cvbs_res(int standard);
// 0 LCD, 1 composite, 2 the third selection (unsupported by the device);
// a selection already made is only reported. 0.
int hal_display_onoff_display(int selection);
int hal_display_Lcd_onoff(int on);  // 0
// The composite output on or off without the multiplexer. 0.
int hal_display_temp_CVBS_ON(void);
int hal_display_temp_CVBS_OFF(void);
// The motion-control record of the four channels. -1 for null, else 0.
int hal_capture_motion_set_ctrl(const struct MOTION* record);
// Snapshot window and output size of the following snapshot copies. 0.
int _hal_sub_stream_mux_scale_capture(const struct mux_zoom_rect* rect);
// 1 when the start-up is done and the multiplexer is open and mapped.
int _XApp_IsHwAccEnabled(void);
// 1 once the encoder is set up and the capture nodes are initialised.
int XApp_IsCaptureInitialized(void);

// The framebuffer's alpha blending. -1 when the framebuffer is not open,
// else 0.
int hal_display_alphablend_set_level(int level);
int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_colorkey(int red, int green, int blue);

// Live-display operations of the multiplexer's own: nothing to do here. 0.
int hal_live_display_init(void);
int hal_live_display_close(void);
int hal_live_display_clear(void);
int hal_live_display_start_channel(int channel);
int hal_live_display_stop_channel(int channel);
int hal_live_display_command(int command);
int hal_live_display_screen_on(void);
int hal_live_display_screen_off(void);
