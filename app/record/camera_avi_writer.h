// The per-camera AVI writers' one implementation: each camera channel has a
// file of its own, "<folder>/ch<N>_NNNN.avi" with N = channel + 1 and its
// own id sequence, written either by the recorder's AVI muxer
// (record/qva_avi.h: write_avi, write_avi_event) or as a one-camera AVI1
// file by the AVI library (avi/avilib.h: write_avi2, write_avi2_event).
// At close a kept file is named
// "chN_NNNN_YYYYMMDD_hhmmss_mmm_<duration ms>_<letter>.avi" of its own
// camera's start, never over an existing file.
//
// A camera's file ends after 59 s at its frame that ends a second; the
// other camera's file follows at its own next such frame. A clock jump
// closes and reopens the jumping camera's file only (not in
// write_avi2_event). A file whose writes keep failing is closed as far as
// written, and the camera's next I-frame opens a new one.
//
// The writer modules hold one camera_avi_writer_t each and offer the
// writer-set slots on it.
#pragma once

#include <cstdint>

#include "uapi/qv_stream.h"

enum class CameraAviBackend { kMuxer, kAviLibrary };

// What tells the four writers apart.
struct camera_avi_kind_t {
  CameraAviBackend backend;
  bool event;       // the event twin: its folder follows set path
  bool clock_jump;  // a clock jump closes and reopens the camera's file
};

struct camera_avi_state_t;

struct camera_avi_writer_t {
  const camera_avi_kind_t* kind;
  camera_avi_state_t* state;  // null before the init
  // One bit per camera whose file changed in the current rotation; cleared
  // once channels 0 and 1 both changed.
  uint32_t s_new_file_flag;
};

// Allocates the state (the folder is created): 1, or 0 when the allocation
// failed. A second init closes the files and starts afresh.
int camera_avi_init(camera_avi_writer_t* w, const char* folder);
// Opens a file per camera (MAX_CAMERA_CHANNEL of them) unless open: 1 when
// it opened, else 0.
int camera_avi_open(camera_avi_writer_t* w);
// Closes and names (or removes) every camera's file: 1 when it was open.
int camera_avi_close(camera_avi_writer_t* w);
// One popped record: 0 for a sound-only record and when nothing could be
// written, else 1.
int camera_avi_data(camera_avi_writer_t* w, const qv_fsh_t& fsh, uint8_t* record);
// Event folder of the event bits (manual 4 MANUAL, else motion 2 PARK, else
// G-sensor 1 EVENT, else NORMAL): 1, 0 before the init.
int camera_avi_set_path(camera_avi_writer_t* w, uint32_t event_bits);
int camera_avi_check_ready(const camera_avi_writer_t* w);
// The event bits kept with the channel's open file (the muxer's event
// twin); 0 without a file.
uint32_t camera_avi_file_event_bits(const camera_avi_writer_t* w, int channel);
