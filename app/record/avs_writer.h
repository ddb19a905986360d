// The AVS writers' one implementation (record/write_avx.h, the normal
// writer; record/write_avx_event.h, the event writer). An AVS recording is
// "<folder>/zeb_NNNN.avs" while open: the 16-byte SFH (index offset 0, also
// after the close) and the frame records as handed in, nothing after them.
// Beside it, for the same id, "iidx_NNNN.avx" (an IFIH and one IFI per
// video I-frame) and "tidx_NNNN.avx" (a TIH and TI records: the first
// I-frame's and one at the recording's end), whose headers are mapped and
// counted as the entries are appended. A kept recording is renamed
// "zeb_NNNN_YYYYMMDD_hhmmss_mmm_<length in bytes>_<letter>.avs"; the index
// files keep their names. A recording of at most 16 bytes or without an
// I-frame is removed with its index files; the normal writer also removes
// one whose I-frame index holds 19 entries or fewer.
//
// Each writer has a thread that takes its commands from the system message
// queue (destination 700 or 800): the destination plus 0 open, 1 close,
// 2 next file, 4 append the time-index record handed over, 8 append the
// I-frame index entry handed over; every other command is taken and has no
// effect. The records to append travel inside the process, never through
// the queue: a send function copies one into the writer's slot under its
// lock, and the thread appends and empties it.
#pragma once

#include <cstdint>

#include "record/write_avx_index.h"
#include "record/write_avx_state.h"
#include "uapi/qv_stream.h"

// What tells the two writers apart.
struct avs_writer_kind_t {
  bool event;
  long msg_type;  // MSGTYPE_AVX_WRITER or MSGTYPE_AVX_EVENT_WRITER
};

struct avs_writer_t {
  const avs_writer_kind_t* kind;
  write_avx_t* s;  // null before the init
  // The records handed over for the append commands, under s->lock.
  TI pending_ti;
  bool has_ti;
  IFI pending_ifi;
  bool has_ifi;
  uint32_t iframes;  // video I-frames in the recording
};

// Allocates the state, sets the folder and starts the thread on body. 1, 0
// when the state cannot be allocated, or the thread's creation error. A
// second init ends the recording and starts afresh on the same thread.
int avs_init(avs_writer_t* w, const char* folder, void* (*body)(void*));
// Open, close and next file under the writer's lock. Open: 1 when it
// started a recording. Close: 1 when the writer was open.
int avs_open(avs_writer_t* w);
int avs_close(avs_writer_t* w);
void avs_next_file(avs_writer_t* w);
// One frame record; 72 when it was written, else 0.
int avs_data(avs_writer_t* w, const qv_fsh_t& fsh, uint8_t* record);
int avs_set_path(avs_writer_t* w, uint32_t event_bits);
int avs_check_ready(const avs_writer_t* w);
// Hands a record to the thread and sends it the append command. 1, or 0
// before the init, while the slot still holds a record, or when the send
// failed.
int avs_send_time_index(avs_writer_t* w, const TI* ti);
int avs_send_iframe_index(avs_writer_t* w, const IFI* ifi);
// The thread's loop: takes and carries out the writer's commands; never
// returns.
void avs_thread_loop(avs_writer_t* w);
