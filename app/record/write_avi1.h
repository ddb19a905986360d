// The two-camera AVI writer set: the normal writer (continuous recording into
// "/mnt/SD0/NORMAL") and the event writer (event files into EVENT, PARK or
// MANUAL). One file holds both cameras, the sound and a stream of the frame
// headers; it is written as ch1_NNNN.avi and takes its date-time name when it
// is closed.
//
// The slots return 1 for done and 0 for not done; the record manager does not
// look at them. Calls on a closed writer are ignored.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "uapi/qv_stream.h"

// ---- normal writer ----------------------------------------------------------------
// Allocates the state and creates the folder. 1, 0 when the allocation failed.
int write_avi1_init(void);
// Opens a new file unless one is open. 1 when it opened.
int write_avi1_msg_open(void);
// Closes and names the open file. 1 when the writer was open.
int write_avi1_msg_close(void);
// Writes one popped record: fsh is the copy of its 72-byte header (its channel
// possibly relabelled), record the address of the whole record (header,
// v_length bytes of video, a_length bytes of sound). 0 for a sound-only record
// and when nothing could be written, else 1.
int write_avi1_data(qv_fsh_t fsh, uint8_t* record);

// ---- event writer -------------------------------------------------------------------
int write_avi1_event_init(void);
// Chooses the event folder from the event bits (G-sensor 1, motion 2,
// manual 4; 8 in parking mode is not looked at) and creates it. 1, 0 before
// the init.
int write_avi1_event_set_path(uint32_t event_bits);
int write_avi1_event_msg_open(void);
int write_avi1_event_msg_close(void);
int write_avi1_event_data(qv_fsh_t fsh, uint8_t* record);

// ---- both writers -------------------------------------------------------------------
// 1 while the writer is open.
int write_avi1_check_ready(void);
int write_avi1_event_check_ready(void);
// The longest file in seconds (60); 0 before the init.
int get_max_normal_recording_time(void);
int get_max_event_recording_time(void);
// Closes and names the writer's file but leaves it open: its next
// I-picture starts a new file.
int close_avi1_files(void);
int close_avi1_event_files(void);
// Builds the final name of the file old_path (".../<folder>/ch1_NNNN.avi")
// into out (size bytes): the file name part becomes
// "YYYYMMDD_hhmmss_<letter><cameras>.<ext>" of the start time as UTC (the
// time of day when start is null or zero). duration is not used. 1, or 0
// when old_path is too short or the name does not fit.
int write_avi1_rename(const char* old_path, char* out, size_t size, const struct timeval* start, uint64_t duration,
                      int cameras);
