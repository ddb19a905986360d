// Small state records that the user interface, playback and capture share:
// the size of the video or JPEG picture being played and the zoom applied
// to it on the multiplexer's output (all zoom targets are its 480 x 270
// window), the per-camera capture state, the full-HD-to-HD downscale
// choice, the number of cameras in use, the automatic LCD brightness and
// the hooks around the screens that do not record. Only the capture state
// takes a lock.
#pragma once

#include <atomic>

// A camera channel: 0 front (always there), 1 rear (while
// XAppIf_SupportRearCam is 1). Channel ch captures through node ch (main
// stream, recorded) and node ch + 2 (sub stream, display and motion).
using XApp_CamCh = int;
// Camera presence: bit 0 front, bit 1 rear (1 front only, 3 both).
using XApp_CamChMask = int;

// ---- now-playing sizes ---------------------------------------------------------------
// 1 when the size differs from the stored one, else 0; the size is stored.
int _XApp_NowPlayingVideoSize_Set(int width, int height);
int _XApp_NowPlayingJpegSize_Set(int width, int height);
// The stored size, 1920 x 1080 for a stored value below 1.
void _XApp_NowPlayingVideoSize_Get(int* width, int* height);
void _XApp_NowPlayingJpegSize_Get(int* width, int* height);
// Back to -1 x -1.
void _XApp_NowPlayingVideoSize_Reset(void);
void _XApp_NowPlayingJpegSize_Reset(void);
// The applied video size becomes the now-playing size.
void _XApp_NowPlayingVideoSize_ApplyZoom(int force);

// ---- zoom -----------------------------------------------------------------------------------
// A zero width or height means zoom off: source 0, 0 and the now-playing
// video size as stored.
void XApp_Set_VideoViewZoomSet(int x, int y, int width, int height);
void XApp_Set_VideoViewZoomOff(void);
// The width and height are remembered as the applied JPEG zoom size; a
// zero one means zoom off with the now-playing JPEG size (not remembered).
void XApp_Set_JpegViewZoomSet(int x, int y, int width, int height);
void XApp_Set_JpegViewZoomOff(void);
// Zooms the JPEG picture off with the now-playing size when the applied
// size differs, and remembers it.
void _XApp_NowPlayingJpegSize_ApplyZoom(void);
// Shrinks the JPEG picture to one pixel.
void _XApp_JpegZoom_Temporary_Invisible(void);
// Source 0, 0, 1280, 720 into the given target window.
void _XApp_SetJpeg_Res(int x, int y, int width, int height);

// ---- capture state ---------------------------------------------------------------------------
// request -1 resumes (the wanted state again), -2 turns the channel off for
// now (the wanted state kept), any other value becomes the wanted state.
// Channel 0 then starts nodes 0 and 2 or stops 2 and 0, channel 1 nodes 1
// and 3 (stops 3 and 1); other channels change only the state. 0.
int XApp_Capture_Start(XApp_CamCh ch, int request);
// 0 while the channel is off for now, else its wanted state.
int XApp_Capture_Get_Sta(XApp_CamCh ch);

// ---- downscale ------------------------------------------------------------------------------------
// The user's choice; applied by the next start-up's apply.
void _XApp_FullHD_to_HD_DownScale(int flag);
void _XApp_FullHD_to_HD_DownScale_Apply(void);
int _XApp_IsFullHD_to_HD_Scaled(void);

// ---- cameras -------------------------------------------------------------------------------------------
int _XApp_Cam_ChannelTotal(void);  // 2 with the rear camera, else 1
// 1 when the current total differs from count.
int _XApp_Cam_ChannelChanged(int count);
int XApp_OTG_IsConnectedToHost(void);  // 0: never reported

// ---- other -----------------------------------------------------------------------------------------------
// The capture input's average luma (128 until measured).
extern std::atomic<int> g_scene_luminance;
// Backlight value 16 to 253 for the scene luminance and an offset.
int _LCD_AutoBright_Calc(int offset);
// Around the user interface's non-recording screens: leaving them restarts
// the ignition hold-time measurement and the automatic-parking detection,
// entering them stops the detection. n is not read.
void _XApp_OnExit_NonRecordMode(int n);
void _XApp_OnEnter_NonRecordMode(int n);
