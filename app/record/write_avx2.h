// The AV2 writer set (record file type 0): the normal writer (continuous
// recording into "/mnt/SD0/NORMAL") and the event writer (event files into
// EVENT, PARK or MANUAL). Each writes the frame records it is handed into
// an AV2 file (record/av2_file.h) named zeb_NNNN.av2 while it is open; at
// close the file gets its I-frame index and its final name
// zeb_NNNN_YYYYMMDD_hhmmss_mmm_<duration ms>_<letter>.av2, or is deleted
// when it holds nothing worth keeping.
//
// A file ends after 60 s of frame time (on the last frame of a second of
// channel 0), and early when its index is full, when it would pass 200 MiB
// or when the clock goes back. A card that stops taking writes ends the
// file as it stands; the next I-frame starts a new one.
//
// The slots return 1 for done and 0 for not done; the record manager does
// not look at them. Calls on a closed writer are ignored.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "uapi/qv_stream.h"

// ---- normal writer ----------------------------------------------------------------
// Allocates the state and creates the folder. 1, 0 when the allocation failed.
int write_avx2_init(void);
// Starts a file unless one is open. 1 when it started one.
int write_avx2_msg_open(void);
// Ends the open file. 1 when the writer was open.
int write_avx2_msg_close(void);
// Appends one frame record: fsh is the copy of its 72-byte header (the
// channel possibly relabelled), record the record itself (header, then
// fshlength - 72 payload bytes). 72 when it was written, 0 when it was not.
int write_avx2_data(qv_fsh_t fsh, uint8_t* record);
// Ends the file and starts the next one; the writer stays open. 1, 0 when
// it is not open. Runs inside the data call.
int write_avx2_msg_next_file(void);
// 1 while the writer is open.
int write_avx2_check_ready(void);

// ---- event writer -------------------------------------------------------------------
int write_avx2_event_init(void);
// Chooses the event folder from the event bits (manual 4 MANUAL, else
// motion 2 PARK, else G-sensor 1 EVENT, else NORMAL; the parking bit 8 is
// not looked at) and creates it. 1, 0 before the init.
int write_avx2_event_set_path(uint32_t event_bits);
int write_avx2_event_msg_open(void);
int write_avx2_event_msg_close(void);
int write_avx2_event_data(qv_fsh_t fsh, uint8_t* record);
int write_avx2_event_msg_next_file(void);
int write_avx2_event_check_ready(void);

// ---- both writers ---------------------------------------------------------------------
// Builds the final name of old_path (".../<folder>/zeb_NNNN.av2") into out
// (size bytes): its last four characters become
// "_YYYYMMDD_hhmmss_mmm_<duration_ms>_<letter>.<ext>" of the start broken
// down as UTC (the time of day when start is null). 1, or 0 when it does
// not fit.
int write_avx2_rename(const char* old_path, char* out, size_t size, const struct timeval* start,
                      uint32_t duration_ms);
