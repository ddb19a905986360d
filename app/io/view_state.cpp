/*
 * Holds the picture sizes, zoom, capture and downscale state, and forwards zoom and capture
 * requests to the hal_ functions. A new picture size is first stored by a Set call; a later
 * zoom-off or apply call reads it to choose the source window. Capture requests update a
 * per-channel record and then start or stop that channel's two nodes from it.
 */
#include "io/view_state.h"

#include <cstdio>
#include <mutex>

#include "hal/quince/hal_capture.h"
#include "hal/quince/hal_display_mux.h"
#include "not_yet_built.h"

std::atomic<int> g_scene_luminance{128};

namespace {

struct Size {
  int width, height;
};
// Written by the user interface and playback threads, read without a lock.
Size s_video_size{-1, -1};
Size s_applied_video_size{-1, -1};
Size s_jpeg_size{0, 0};
// Compared with the now-playing size so that applying an unchanged size makes no multiplexer call.
Size s_applied_jpeg_zoom{0, 0};

// The multiplexer's output window every zoom targets.
constexpr int kZoomWidth = 480, kZoomHeight = 270;

// The nodes run only while wanted is non-zero and off_for_now is false. Keeping the two apart lets
// a resume restore the earlier request.
struct CaptureState {
  bool off_for_now = false;
  int wanted = 0;
};
CaptureState s_capture[2];
std::mutex& capture_lock() {
  static std::mutex m;
  return m;
}

int s_downscale_choice = 0;
// Separate from the choice, so a changed setting has no effect on readers until the apply call
// copies it.
std::atomic<int> s_downscale_applied{0};

int set_size(Size& s, int width, int height) {
  if (s.width == width && s.height == height) return 0;
  s = {width, height};
  return 1;
}

// Width and height fall back independently, and either pointer may be null.
void get_size(const Size& s, int* width, int* height) {
  if (width) *width = s.width < 1 ? 1920 : s.width;
  if (height) *height = s.height < 1 ? 1080 : s.height;
}

void zoom_video(int x, int y, int width, int height) {
  hal_zoom_inout_mode(x, y, width, height, 0, 0, kZoomWidth, kZoomHeight);
}

void zoom_jpeg(int x, int y, int width, int height) {
  hal_zoom_inout_mode_jpeg(x, y, width, height, 0, 0, kZoomWidth, kZoomHeight);
}

}  // namespace

int _XApp_NowPlayingVideoSize_Set(int width, int height) { return set_size(s_video_size, width, height); }
int _XApp_NowPlayingJpegSize_Set(int width, int height) { return set_size(s_jpeg_size, width, height); }
void _XApp_NowPlayingVideoSize_Get(int* width, int* height) { get_size(s_video_size, width, height); }
void _XApp_NowPlayingJpegSize_Get(int* width, int* height) { get_size(s_jpeg_size, width, height); }
void _XApp_NowPlayingVideoSize_Reset(void) { s_video_size = {-1, -1}; }
void _XApp_NowPlayingJpegSize_Reset(void) { s_jpeg_size = {-1, -1}; }
void _XApp_NowPlayingVideoSize_ApplyZoom(int) { s_applied_video_size = s_video_size; }

void XApp_Set_VideoViewZoomSet(int x, int y, int width, int height) {
  if (width == 0 || height == 0) {
    XApp_Set_VideoViewZoomOff();
    return;
  }
  zoom_video(x, y, width, height);
}

// The size as stored: before any picture that is -1 x -1, a window the
// multiplexer cuts at the frame's edge.
void XApp_Set_VideoViewZoomOff(void) { zoom_video(0, 0, s_video_size.width, s_video_size.height); }

void XApp_Set_JpegViewZoomSet(int x, int y, int width, int height) {
  // Unlike the zoom below, this branch leaves s_applied_jpeg_zoom as it was.
  if (width == 0 || height == 0) {
    zoom_jpeg(0, 0, s_jpeg_size.width, s_jpeg_size.height);
    return;
  }
  zoom_jpeg(x, y, width, height);
  s_applied_jpeg_zoom = {width, height};
}

void XApp_Set_JpegViewZoomOff(void) { zoom_jpeg(0, 0, s_jpeg_size.width, s_jpeg_size.height); }

void _XApp_NowPlayingJpegSize_ApplyZoom(void) {
  if (s_applied_jpeg_zoom.width == s_jpeg_size.width && s_applied_jpeg_zoom.height == s_jpeg_size.height) return;
  zoom_jpeg(0, 0, s_jpeg_size.width, s_jpeg_size.height);
  s_applied_jpeg_zoom = s_jpeg_size;
}

// Does not touch the remembered zoom size, so ApplyZoom still compares against the size set before
// the picture was hidden.
void _XApp_JpegZoom_Temporary_Invisible(void) { hal_zoom_inout_mode_jpeg(0, 0, 10, 10, 0, 0, 1, 1); }

void _XApp_SetJpeg_Res(int x, int y, int width, int height) {
  hal_zoom_inout_mode_jpeg(0, 0, 1280, 720, x, y, width, height);
}

int XApp_Capture_Start(XApp_CamCh ch, int request) {
  // Held across the node calls too, so two requests cannot mix their starts and stops.
  std::lock_guard<std::mutex> g(capture_lock());
  // Must come before the indexing, as s_capture has entries for channels 0 and 1 only.
  if (ch != 0 && ch != 1) return 0;
  CaptureState& c = s_capture[ch];
  if (request == -1) {
    c.off_for_now = false;
  } else if (request == -2) {
    // The wanted state survives: requests 1, -2, -1 start the nodes, stop them and start them
    // again.
    c.off_for_now = true;
  } else {
    c.wanted = request;
    c.off_for_now = false;
  }
  const int main_node = ch, sub_node = ch + 2;
  // A resume with nothing wanted still goes to the stop branch. The main node starts first and
  // stops last.
  if (!c.off_for_now && c.wanted) {
    hal_capture_set_start(main_node);
    hal_capture_set_start(sub_node);
  } else {
    hal_capture_set_stop(sub_node);
    hal_capture_set_stop(main_node);
  }
  return 0;
}

int XApp_Capture_Get_Sta(XApp_CamCh ch) {
  if (ch != 0 && ch != 1) return 0;
  std::lock_guard<std::mutex> g(capture_lock());
  return s_capture[ch].off_for_now ? 0 : s_capture[ch].wanted;
}

void _XApp_FullHD_to_HD_DownScale(int flag) { s_downscale_choice = flag; }
// Takes the choice as it is now; a later change needs another apply.
void _XApp_FullHD_to_HD_DownScale_Apply(void) { s_downscale_applied = s_downscale_choice; }
int _XApp_IsFullHD_to_HD_Scaled(void) { return s_downscale_applied; }

// Worked out on each call, so the total follows XAppIf_SupportRearCam at once.
int _XApp_Cam_ChannelTotal(void) { return XAppIf_SupportRearCam == 1 ? 2 : 1; }
int _XApp_Cam_ChannelChanged(int count) { return _XApp_Cam_ChannelTotal() != count ? 1 : 0; }
int XApp_OTG_IsConnectedToHost(void) { return 0; }

int _LCD_AutoBright_Calc(int offset) {
  // Stretches luma 16 to 235 over 0 to 255. Luminance 128 with offset 0 gives 112 * 255 / 219 =
  // 130, and the last line makes that 130 * 93 / 100 + 16 = 136.
  int v = (g_scene_luminance - 16) * 255 / 219 + offset;
  if (v < 0) return 16;
  // This cap sets the top result: 255 * 93 / 100 + 16 = 253.
  if (v > 255) v = 255;
  return v * 3 * 31 / 100 + 16;
}

void _XApp_OnExit_NonRecordMode(int) {
  std::printf("\033[1;33m ## OnExit_NonRecordMode \033[0m\n");
  // Reset before detection starts, so that detection begins with a fresh time check.
  _XApp_ACC_AutoParking_Reset_TimeCheck();
  _XApp_ACC_AutoParking_Detect_Start();
}

void _XApp_OnEnter_NonRecordMode(int) {
  std::printf("\033[1;33m ## OnEnter_NonRecordMode \033[0m\n");
  _XApp_ACC_AutoParking_Detect_Stop();
}
