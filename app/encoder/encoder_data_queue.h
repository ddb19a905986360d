// The recorder's side of the encoder stream queue: the mapping, up to ten
// reader cursors that hand out one frame record at a time by channel mask
// (with the pre-event rewind, the key-frame wait and the lag recovery), the
// audio packets on their way into the encoder device, and the network
// mode's shared-memory rings for an outside streaming server, which the
// recorder fills by the encoder's push rule.
//
// The records stay in the mapping: a pop hands out their address. The
// encoder keeps writing while readers read, so every table entry and frame
// header is checked against the ring before use.
#pragma once

#include <sys/ipc.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "uapi/qv_stream.h"

constexpr int DATA_QUEUE_MAX_POP = 10;
constexpr size_t DATA_QUEUE_MAP_SIZE = 0x2D00000;  // the whole queue
// The largest audio block: two of them fill the packet buffer.
constexpr int DATA_QUEUE_AUDIO_BLOCK_MAX = 4132;

// One reader cursor.
struct data_queue_pop_t {
  uint8_t id;            // the slot, 0-9
  uint8_t force_i[16];   // by channel: 1 drops video until its next I-picture
  uint32_t channel_mask;  // bit n selects channel n
  uint16_t pop_qid;      // the table entry handed out last
  uint16_t pre_buff;     // entries of the last rewind; the lag threshold
  uint32_t gap;          // backlog at the last lag check
  std::atomic<uint8_t> reset;  // 1: rewind before the next pop (set from any thread)
  // With reset: -1 rewinds from the newest entry; an entry index goes back
  // from that entry to an I-picture of each channel at or before it.
  std::atomic<int32_t> resume_at;
  // 1: the event reader, whose rewind also replays the pre-event seconds.
  uint8_t event_role;
  // The lap marker of the entry at pop_qid, once one was read there: the
  // next entry must carry it (or the next lap's after 9999), else the
  // encoder has lapped the reader.
  uint8_t lap_known;
  uint8_t lap;
  // The record handed out last, checked at the next pop: the encoder must
  // not have taken its place while the caller wrote it out.
  uint8_t handed;
  uint16_t handed_index;
  uint32_t handed_offset, handed_size, handed_lap;
};

// The six position words behind a data ring (the encoder queue's header
// and that of each shared-memory ring of the network mode).
struct data_queue_ring_head {
  uint32_t buffer_wr_idx;
  uint32_t push_id;
  uint32_t pop_id;
  uint32_t vaild_end;
  uint32_t threshold;
  uint32_t queue_loop_cnt;
};
static_assert(offsetof(qv_queue, queue_table) - offsetof(qv_queue, buffer_wr_idx) == sizeof(data_queue_ring_head));

// The control record of a ring: the mapped encoder queue, whose readers it
// keeps, or one shared-memory ring of the network mode.
struct data_queue_status_t {
  qv_queue* queue = nullptr;  // the encoder queue; null for a shared-memory ring
  // The ring: data, positions, index table.
  uint8_t* buffer = nullptr;
  uint32_t buffer_size = 0;
  data_queue_ring_head* head = nullptr;
  qv_queue_unit* table = nullptr;
  int shm_id = -1;  // the segment of a shared-memory ring
  // Local pushes, one at a time; the data ring's lap (0 until it first
  // wraps, then 1, 2, 1, ...).
  std::mutex push_lock;
  uint8_t data_lap = 0;

  data_queue_pop_t* pop[DATA_QUEUE_MAX_POP] = {};
  int pop_count = 0;
  // Around slot allocation and release; a reader is released only once no
  // pop runs on it.
  std::mutex slot_lock;
  std::condition_variable slot_idle;
  int users[DATA_QUEUE_MAX_POP] = {};
  bool closing[DATA_QUEUE_MAX_POP] = {};
  // One thread at a time sleeps in the device's wait; the others wait here
  // for its broadcast (a new generation).
  std::mutex wait_lock;
  std::condition_variable wait_cond;
  int waiters = 0;
  uint64_t wait_gen = 0;
};

// The shared-memory rings of the live stream.
struct data_queue_shm_ring_t {
  const char* name;  // "rtsp", "hls"
  key_t key;         // on the board; plat::shm_key gives the run's
  uint32_t segment_bytes, buffer_size, first_write, threshold;
};
inline constexpr data_queue_shm_ring_t DATA_QUEUE_RTSP_RING = {"rtsp", 1234, 21171544, 0x1400000, 0x500000,
                                                               0x1300000};
inline constexpr data_queue_shm_ring_t DATA_QUEUE_HLS_RING = {"hls", 2345, 10685784, 0xA00000, 0, 0x900000};

// Empty until the queue is mapped.
extern data_queue_status_t* data_queue_status;
// Empty unless the network mode made the ring.
extern data_queue_status_t* data_queue_status_rtsp;
extern data_queue_status_t* data_queue_status_hls;
// The last backlog a lag check measured and the valid count then.
extern std::atomic<int32_t> DBG_Encoder_Queue_0;
extern std::atomic<int32_t> DBG_Encoder_Queue_1;
// The frame rate of the last video record handed out for channel 0 and 1.
extern std::atomic<int32_t> _DataQueueEncoderFPS_0;
extern std::atomic<int32_t> _DataQueueEncoderFPS_1;

// ---- set-up -------------------------------------------------------------------------------
// Maps the queue through the encoder descriptor fd and, by network mode,
// makes the live stream's shared-memory rings (0 none, 1 RTSP, 2 HLS after
// starting the streaming script, 3 HLS). 1 mapped, 0 when the record or the
// mapping failed. A segment that cannot be made ends the process.
int data_queue_init(int network_mode, int fd, int pre_event_seconds);
// Releases every reader, unmaps the queue and removes the rings. 1.
int data_queue_destroy(void);

// ---- readers --------------------------------------------------------------------------------
// A reader id 0-9, or -1 (no queue, no memory, all slots taken). Its first
// pop rewinds it: one second of entries, and the pre-event seconds on top
// for a reader in the event role (whatever its id).
int data_queue_create_pop(uint32_t channel_mask, int event_role = 0);
// Waits until no pop runs on the reader, then releases it. 1, or 0 when
// there is no such reader.
int data_queue_close_pop(int id);
// The byte count of the next record of the reader's channels and its
// address in *record; 0 when nothing was handed out (no reader, no frame
// in time, reader closing). One thread pops a reader at a time.
int data_queue_pop(int id, uint8_t** record);
// Rewind at the next pop. 1, or 0 without queue or reader.
int data_queue_pop_reset(int id);
// At the next pop the reader goes on from where reader `from` stopped: from
// an I-picture of each of its channels at or before the entry `from` read
// last (as far back as the valid entries reach), each channel waiting for
// its I-picture. A reader `from` that has read nothing since its own
// rewind gives the plain rewind. 1, or 0 without queue or reader.
int data_queue_pop_reset_from(int id, int from);
int data_queue_get_popid(int id);
// The cursor, taken modulo the table size. 1.
int data_queue_set_popid(int id, int index);
int data_queue_set_channel_mask(int id, uint32_t mask);
// A non-zero low byte: every camera channel waits for its next I-picture;
// else channel 0 alone. 1.
int data_queue_pop_force_i(int id, int selector);

// ---- queries and diagnostics --------------------------------------------------------------------
int Get_queue_Valid(void);
uint8_t* __get_repository_pos(uint32_t offset);
uint32_t __get_cur_repository_pos(void);
int queue_wait(void);
void __queue_cond_bradcast(void);
void debug_queue_unit(const qv_queue_unit* entry);
void __EncoderDataQueueStatus(void);
void __EncoderDataQueueStatus_section_1(const char* tag, int id, int push, int lap, int cursor, int entry_lap, int gap,
                                        int pre_buff, int valid);

// ---- audio ------------------------------------------------------------------------------------
// Collects two blocks into one packet for the encoder: 1 after the first
// block and once the packet is taken, -1 when the device kept refusing it
// or the block is missing or too large.
int data_queue_push_audio_to_devicedriver(const void* pcm, int bytes);

// ---- network mode and local pushes ----------------------------------------------------------------
// A frame into the live stream's ring behind its own header (a record of
// 0 bytes is the header alone): 1 stored; 0 when the ring does not exist or
// the payload is missing or does not fit a record (v_length, the ring's
// slack).
int data_queue_push_video_rtsp(const uint8_t* payload, int bytes, int ch, int codec, int frame_type, int res, int fps,
                               struct timeval time);
int data_queue_push_video_hls(const uint8_t* payload, int bytes, int ch, int codec, int frame_type, int res, int fps,
                              struct timeval time);
// 1 when the network mode made the RTSP ring.
int data_queue_rtsp_ready(void);
// Enter a record already copied to the ring's write position `offset`
// (the recorder's mapping of the encoder queue, the RTSP ring, the HLS
// ring): the entries whose data it covers are evicted (at most 101), then
// it takes entry push_id. 1; 0 without the ring or for a record that does
// not start at the write position or fit the ring.
int data_queue_push(uint32_t offset, uint32_t bytes);
int data_queue_push_rtsp(uint32_t offset, uint32_t bytes);
int data_queue_push_hls(uint32_t offset, uint32_t bytes);
// An audio record (at most 8191 bytes of PCM) or an empty blank record into
// the recorder's mapping of the encoder queue. 1, or 0.
int data_queue_push_audio(const void* pcm, int bytes);
int data_queue_push_blank(void);
// The headers of those records. The video header takes the channel's next
// sequence number and its count of frames since the last key frame.
void make_fsh_header_video(qv_fsh_t* h, int bytes, int ch, int codec, int frame_type, int res, int fps,
                           struct timeval time);
void make_fsh_header_audio(qv_fsh_t* h, int bytes);
