// The four camera capture nodes "/dev/video0".."/dev/video3" (0 front
// main, 1 rear main, 2 front sub, 3 rear sub) and, opened with node 0, the
// LCD framebuffer, the overlay, the composite output and the multiplexer
// with its snapshot buffer. Frames never pass through here: once a node
// streams, its driver hands each frame to the encoder and the multiplexer
// in the kernel. The nodes are opened once and kept for the process.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>

#include "hal/quince/enc_stream_param.h"

inline constexpr int HAL_CAPTURE_NODES = 4;
// Streaming state of a node.
inline constexpr int CAPTURE_STATE_INIT = 0, CAPTURE_STATE_STREAMING = 1, CAPTURE_STATE_STOPPED = 2;

// The overlay window of the LCD channel.
struct hal_overlay_window {
  uint32_t x, y, width, height, format;
};

// One capture node. Record 0 also holds the output devices.
struct hal_capture_dev {
  int fd = -1;  // -1 while closed
  int width = 0, height = 0;
  // CAPTURE_STATE_: changed under the capture lock, read by any thread.
  std::atomic<int> state{CAPTURE_STATE_INIT};
  int id = 0;  // 0-3
  v4l2_format fmt{};  // of the last start
  v4l2_requestbuffers req{};
  // Record 0 only.
  int fb_fd = -1, overlay_fd = -1, composite_fd = -1, mux_fd = -1, spare_fd = -1;
  hal_overlay_window overlay{};
};
extern hal_capture_dev g_dev[HAL_CAPTURE_NODES];

// The multiplexer (-1 while closed), its mapped snapshot buffer and the flag
// set once both are there.
extern std::atomic<int> g_mux_fd;
extern uint8_t* psnapshot_buf;
extern std::atomic<int32_t> gMuxInitialized;
inline constexpr size_t HAL_SNAPSHOT_MAP_SIZE = 0xfd2000;

// Keeps the camera count and a copy of the stream set-up table. The first
// call opens the nodes (node 2 not while Full-HD-to-HD scaling is on), the
// output devices and the multiplexer, sets up the LCD channel and the
// composite output (video standard of stream record 0) and switches the
// LCD layer off. Ends the process (status 1) when a node or an output
// device cannot be opened or the snapshot buffer cannot be mapped. 0.
int hal_capture_init(int camera_count, const enc_stream_param* table);
// 1 once hal_capture_init has run.
int hal_capture_initialized(void);
// Marks the node started and starts it streaming at its stream record's
// size (node 2 stays idle while Full-HD-to-HD scaling is on). 0.
int hal_capture_set_start(int node);
int hal_capture_set_tmp_start(int node);  // the same
// Clears the mark and stops streaming when the node was marked started. 0.
int hal_capture_set_stop(int node);
// Stops streaming on all four nodes. 0.
int hal_capture_deinit(void);
// Stops the four nodes and closes them and the output devices. 0.
int hal_capture_termination(void);
// on 1: the node's driver feeds the encoder; 0: it does not. 0, or -1 for
// another node number.
int XAppHal_capture_Enable_EncoderPath(int node, int on);
// The node's measured capture rate, or -1 for another node number.
int hal_capture_get_fps(int node);
// The same, opening the node for the request when it is not open.
int XAppHal_Get_CamCapture_Fps(int node);
// The capture window: the target size out of the middle of the sensor
// picture (negative offsets when the sensor is smaller, sent as their
// 16-bit two's complement). Opens the node for the request when it is not
// open. 0.
int hal_capture_set_camera_frame(int node, int sensor_width, int sensor_height, int width, int height);
// The window as given. 0.
int hal_capture_set_camera_frame2(int node, int x, int y, int width, int height);
// The node's current capture size (0 x 0 reported as 1280 x 720), opening
// the node for the request when it is not open. 0.
int hal_capture_isconnected_camera(int node, int* width, int* height);
// Re-applies the front sub stream's size: only logs when it streams. 0.
int _ResetCap(void);

// The node's streaming state (CAPTURE_STATE_); 0 for another node number.
int hal_capture_get_status(int node);
// Sends the drivers' debug switch to the four nodes. 0.
int hal_capture_onoff_debug_message(int on);
// The LCD size read from the framebuffer (once the LCD channel is set up;
// the outputs are left alone before). 0.
int hal_capture_get_lcd_res(int unused, int* width, int* height);

// The capture lock (starts, stops, encoder paths, rate reads) and the
// capture-ready lock (held around a snapshot or a motion grid).
void _CaptureDrv_Mutex_IN(void);
void _CaptureDrv_Mutex_OUT(void);
void _CaptureReady_Mutex_IN(void);
void _CaptureReady_Mutex_OUT(void);

// The LCD layer channel on or off. 0.
int rsc_set_lcd_ch0(int on);
// The composite output set up for a standard (1 PAL, else NTSC); switched
// on and off. 0, or -1 ("can't start composite mode" / "can't end
// composite mode").
int rsc_init_cvbs(int standard);
int __rsc_on_cvbs(void);
int __rsc_off_cvbs(void);
