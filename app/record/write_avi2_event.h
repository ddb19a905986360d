// The event twin of the per-camera AVI writer through the AVI library:
// event files per camera into EVENT, PARK or MANUAL as set path chooses.
// A clock jump does not end its files.
//
// Files, names and rotation: record/camera_avi_writer.h. The slots return 1
// for done and 0 for not done.
#pragma once

#include <cstdint>

#include "uapi/qv_stream.h"

// Allocates the state and creates the folder. 1, 0 when the allocation failed.
int write_avi2_event_init(void);
// Chooses the folder from the event bits (manual 4 MANUAL, else motion 2
// PARK, else G-sensor 1 EVENT, else NORMAL; the parking bit 8 is not looked
// at). 1, 0 before the init.
int write_avi2_event_set_path(uint32_t event_bits);
// Opens a file per camera unless open. 1 when it opened.
int write_avi2_event_msg_open(void);
// Closes and names every camera's file. 1 when the writer was open.
int write_avi2_event_msg_close(void);
// Writes one popped record (fsh: the copy of its header; record: header,
// video, sound). 0 for a sound-only record and when nothing was written.
int write_avi2_event_data(qv_fsh_t fsh, uint8_t* record);
// 1 while the writer is open.
int write_avi2_event_check_ready(void);
