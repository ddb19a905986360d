// The per-camera AVI writer set through the AVI library (avi/avilib.h):
// the normal writer, continuous recording into "/mnt/SD0/NORMAL", one
// one-camera AVI1 file per camera (ch1_NNNN.avi, ch2_NNNN.avi). The event
// twin is record/write_avi2_event.h. No setting installs this set.
//
// Files, names and rotation: record/camera_avi_writer.h. The slots return 1
// for done and 0 for not done.
#pragma once

#include <cstdint>

#include "record/record_manager.h"
#include "uapi/qv_stream.h"

// Allocates the state and creates the folder. 1, 0 when the allocation failed.
int write_avi2_init(void);
// Opens a file per camera unless open. 1 when it opened.
int write_avi2_msg_open(void);
// Closes and names every camera's file. 1 when the writer was open.
int write_avi2_msg_close(void);
// Writes one popped record (fsh: the copy of its header; record: header,
// video, sound). 0 for a sound-only record and when nothing was written.
int write_avi2_data(qv_fsh_t fsh, uint8_t* record);
// 1 while the writer is open.
int write_avi2_check_ready(void);

// The set with its event twin, for installing it through
// init_recoding_with.
record_writer_set_t write_avi2_writer_set(void);
