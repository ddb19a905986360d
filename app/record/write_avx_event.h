// The AVS writer set's event writer: event recordings into EVENT, PARK or
// MANUAL as set path chooses, with their index files (record/avs_writer.h),
// and a thread that takes its commands from the system message queue
// (MSGTYPE_AVX_EVENT_WRITER, 800). Its time-index records name the current
// frame's channel only, and it keeps a recording whatever its I-frame count.
#pragma once

#include <cstdint>

#include "record/write_avx_index.h"
#include "uapi/qv_stream.h"

// Allocates the state (folder "/mnt/SD0/event", not created: set path
// replaces it before each open) and starts the thread. As write_avx_init.
int write_avx_event_init(void);
// Chooses the folder from the event bits (manual 4 MANUAL, else motion 2
// PARK, else G-sensor 1 EVENT, else NORMAL; the parking bit 8 is not looked
// at) and its path type, and creates it. 1, 0 before the init.
int write_avx_event_set_path(uint32_t event_bits);
// Starts a recording unless one is open. 1 when it started one.
int write_avx_event_msg_open(void);
// Ends the recording. 0.
int write_avx_event_msg_close(void);
int write_avx_event_data(qv_fsh_t fsh, uint8_t* record);
void write_avx_event_msg_next_file(void);
int write_avx_event_check_ready(void);
int write_avx_event_send_time_index(const TI* ti);
int write_avx_event_send_iframe_index(const IFI* ifi);
void* t_writing_avx_event(void* unused);
