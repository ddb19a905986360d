// The AVS writer set's normal writer: continuous recording into
// "/mnt/SD0/NORMAL" as AVS recordings with their I-frame index and time
// index files beside them (record/avs_writer.h), and a thread that takes
// its commands from the system message queue (MSGTYPE_AVX_WRITER, 700).
// The event writer is record/write_avx_event.h. No setting installs this
// set; its thread starts only when something calls the init.
#pragma once

#include <cstdint>

#include "record/record_manager.h"
#include "record/write_avx_index.h"
#include "uapi/qv_stream.h"

// Allocates the state, creates the folder and starts the thread. 1, 0 when
// the state cannot be allocated, or the thread's creation error. A second
// init starts the writer afresh on the same thread.
int write_avx_init(void);
// Starts a recording unless one is open. 1 when it started one.
int write_avx_msg_open(void);
// Ends the recording. 1 when the writer was open.
int write_avx_msg_close(void);
// Appends one frame record (fsh: the copy of its header; record: header,
// then fshlength - 72 payload bytes) and its index entries. 72 when it was
// written, 0 when it was not.
int write_avx_data(qv_fsh_t fsh, uint8_t* record);
// Ends the recording and starts the next one; the writer stays open.
void write_avx_msg_next_file(void);
// 1 while the writer is open.
int write_avx_check_ready(void);
// Hands a record to the thread for its append command (704, 708), which
// appends it to the open recording's index file and counts it in the
// mapped header. 1 when sent, 0 before the init or while the thread has
// not yet taken the record handed over before.
int write_avx_send_time_index(const TI* ti);
int write_avx_send_iframe_index(const IFI* ifi);
// The thread's body.
void* t_writing_avx(void* unused);

// The set with its event twin, for installing it through
// init_recoding_with.
record_writer_set_t write_avx_writer_set(void);
