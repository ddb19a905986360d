#include "encoder/encoder_data_queue.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_codec.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "system/config.h"
#include "system/device_table.h"

data_queue_status_t* data_queue_status = nullptr;
std::atomic<int32_t> DBG_Encoder_Queue_0{0};
std::atomic<int32_t> DBG_Encoder_Queue_1{0};
std::atomic<int32_t> _DataQueueEncoderFPS_0{0};
std::atomic<int32_t> _DataQueueEncoderFPS_1{0};

namespace {

constexpr int kEntries = QV_QUEUE_ENTRIES;
constexpr uint32_t kFsh = sizeof(qv_fsh_t);
// Attempts of one pop that end without a frame.
constexpr int kAttempts = 101;
constexpr int kLagReaders = 5;  // readers 0-4 keep the backlog statistics
constexpr int kAudioRetries = 100;
constexpr uint32_t kNetSkipBit = 1u << 23;  // in the header word at 28

int s_pre_buff_second = 10;
int s_alloc_mem_for_network = 0;
int s_video_fd = -1;
// The audio packet: two capture blocks.
uint8_t s_audio_buf[2 * DATA_QUEUE_AUDIO_BLOCK_MAX];
int s_audio_fill = 0;
int s_audio_blocks = 0;

// The encoder writes the queue while we read it.
uint32_t rd(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

// The queue's positions at one moment.
struct Positions {
  uint32_t push, vend, lap;
  int valid;  // entries from vend up to, not including, push
  bool sane;
};

// Valid entries from the indexes; the entry at vaild_end tells an empty
// queue (push_id == vaild_end, nothing there) from a full lap.
int valid_entries(const qv_queue* q, uint32_t push, uint32_t vend, uint32_t lap) {
  int n = static_cast<int>((push + kEntries - vend) % kEntries);
  if (n == 0) {
    const qv_queue_unit& e = q->queue_table[vend];
    if (rd(e.data_size) && (rd(e.loop_cnt) & 0xFFFF) != (lap & 0xFFFF)) n = kEntries;
  }
  return n;
}

Positions positions(const qv_queue* q) {
  Positions p{rd(q->push_id), rd(q->vaild_end), rd(q->queue_loop_cnt), 0, true};
  if (p.push >= kEntries || p.vend >= kEntries || p.lap > 2) {
    p.sane = false;
    p.push %= kEntries;
    p.vend = p.push;
    return p;
  }
  p.valid = valid_entries(q, p.push, p.vend, p.lap);
  return p;
}

// Entries from cur up to push_id: 0 when the encoder has not filled cur yet.
int ahead_of(const Positions& p, uint32_t cur) { return static_cast<int>((p.push + kEntries - cur) % kEntries); }

// ---- waiting ------------------------------------------------------------------------------
// One thread sleeps in the device, the others on the condition until its
// broadcast.
void queue_cond_wait(data_queue_status_t* s) {
  std::unique_lock<std::mutex> lk(s->wait_lock);
  if (++s->waiters == 1) {
    lk.unlock();
    hal_data_queue_wait();
    lk.lock();
    ++s->wait_gen;
    s->waiters = 0;
    s->wait_cond.notify_all();
  } else {
    const uint64_t gen = s->wait_gen;
    s->wait_cond.wait(lk, [&] { return s->wait_gen != gen; });
  }
}

// Waits for the next push; false when none came (the wait timed out or the
// device is not there), which means the encoder is idle.
bool wait_new_entries(data_queue_status_t* s) {
  const uint32_t before = rd(s->queue->push_id);
  queue_cond_wait(s);
  return rd(s->queue->push_id) != before;
}

// ---- rewind ---------------------------------------------------------------------------------
// Queue entries per second: the cameras' recording rates and every second
// audio capture block.
int entries_per_second() {
  int e = 0;
  const int cams = _XApp_GetNumOfCaptureChannel();
  for (int c = 0; c < cams; ++c) e += EncoderVideoLimitFPS(CfgReadRecordFPS(c));
  const int buf = EncoderAudioGetBufSize();
  if (buf) {
    const int per_second = EncoderAudioGetSpeed() * (EncoderAudioGetSampleSize() / 8) / buf;
    std::printf(">>>>>[%s:%d] 22050hz:num of second : %d\n", __func__, __LINE__, per_second);
    e += per_second / 2;
  }
  return e;
}

void rewind_reader(data_queue_status_t* s, data_queue_pop_t* p) {
  const int e = entries_per_second();
  std::printf("########## [%s:%s] event=> pre buffer second:(%d,%d)\n", __FILE__, __func__, e, s_pre_buff_second);
  int n = p->event_role ? e * (1 + s_pre_buff_second) : e;
  n = std::clamp(n, 0, kEntries - 1);
  p->pre_buff = static_cast<uint16_t>(n);
  const Positions pos = positions(s->queue);
  if (pos.valid < n) {
    std::printf("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %ld => %d\n", __func__, __LINE__,
                static_cast<long>(n), pos.valid);
    n = pos.valid;
    p->pre_buff = static_cast<uint16_t>(n);
  }
  // The pop advances before it reads, so the first entry examined is
  // push_id - n + 1; with nothing to replay the cursor waits at push_id.
  p->pop_qid = static_cast<uint16_t>((pos.push + kEntries - std::max(n, 1)) % kEntries);
  p->lap_known = 0;
  std::printf("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", p->id,
              static_cast<int>(pos.push), static_cast<int>(pos.lap), p->pop_qid, p->pre_buff,
              CfgReadRecordPreRecord() ? "ON" : "OFF");
}

// The encoder has moved past the cursor: the reader rewinds before it reads
// again, and the entry it stands on is not handed out.
void overtaken(const qv_queue* q, data_queue_pop_t* p, const Positions& pos, uint32_t cur, int ahead) {
  std::printf(" check_limit : %d\n", pos.valid ? ahead * 100 / pos.valid : 0);
  p->reset = 1;
  __EncoderDataQueueStatus_section_1(" ##Reset", p->id, static_cast<int>(pos.push), static_cast<int>(pos.lap),
                                     static_cast<int>(cur), static_cast<int>(rd(q->queue_table[cur].loop_cnt)), ahead,
                                     p->pre_buff, pos.valid);
}

// The marker of the lap after one with marker lap: 0, 1, 2, 1, 2, ...
uint32_t next_lap(uint32_t lap) { return lap == 1 ? 2 : 1; }

void set_net_skip(uint8_t* record) {
  // Only readers write this word once the encoder has entered the record,
  // and they set the same bit, so a plain store cannot lose another bit.
  uint32_t* word = reinterpret_cast<uint32_t*>(record + 28);
  __atomic_store_n(word, __atomic_load_n(word, __ATOMIC_RELAXED) | kNetSkipBit, __ATOMIC_RELAXED);
}

// ---- one pop ----------------------------------------------------------------------------------
int pop_record(data_queue_status_t* s, int id, data_queue_pop_t* p, uint8_t** record) {
  qv_queue* q = s->queue;
  int failed = 0;
  while (failed < kAttempts) {
    {
      std::lock_guard<std::mutex> g(s->slot_lock);
      if (s->closing[id]) return 0;
    }
    if (p->reset) {
      std::printf("[%s:%d] pop_queue->net_queue_reset:%d\n", __func__, __LINE__, p->reset.load());
      wait_new_entries(s);
      rewind_reader(s, p);
      for (int c = 0; c < MAX_CAMERA_CHANNEL && c < 16; ++c) p->force_i[c] = 1;
      p->reset = 0;
    }

    const uint32_t cur = (p->pop_qid + 1u) % kEntries;
    Positions pos = positions(q);
    const int ahead = ahead_of(pos, cur);
    if (!pos.sane || ahead == 0) {
      // Not written yet. After a wait without any push the encoder is idle:
      // give the caller its turn back instead of waiting on.
      ++failed;
      if (!wait_new_entries(s)) return 0;
      continue;
    }
    if (id < kLagReaders && pos.valid > p->pre_buff) {
      p->gap = static_cast<uint32_t>(ahead);
      DBG_Encoder_Queue_0 = ahead;
      DBG_Encoder_Queue_1 = pos.valid;
    }
    if (ahead > pos.valid) {
      overtaken(q, p, pos, cur, ahead);
      ++failed;
      continue;
    }
    p->pop_qid = static_cast<uint16_t>(cur);

    const qv_queue_unit& e = q->queue_table[cur];
    const uint32_t off = rd(e.data_offset), size = rd(e.data_size), lap = rd(e.loop_cnt);
    if (size < kFsh || off > QV_QUEUE_BUFFER_SIZE || size > QV_QUEUE_BUFFER_SIZE - off || lap > 2) {
      std::printf(">>>>> POP error: [client:%d, pop id:%d, raw size:%d\n", id, static_cast<int>(cur),
                  static_cast<int>(size));
      p->lap_known = 0;
      ++failed;
      continue;
    }
    // Indexes alone cannot tell a reader a whole table behind from one a
    // few entries behind push_id; the lap markers can.
    if (p->lap_known && lap != (cur == 0 ? next_lap(p->lap) : p->lap)) {
      overtaken(q, p, pos, cur, ahead);
      ++failed;
      continue;
    }
    p->lap = static_cast<uint8_t>(lap);
    p->lap_known = 1;
    uint8_t* rec = q->buffer + off;
    qv_fsh_t h;
    std::memcpy(&h, rec, sizeof h);
    // The encoder moves vaild_end past a record before it writes over it:
    // with the cursor still inside the valid entries the copy is whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    pos = positions(q);
    const int still = ahead_of(pos, cur);
    if (!pos.sane || still == 0 || still > pos.valid || rd(e.data_offset) != off || rd(e.data_size) != size) {
      overtaken(q, p, pos, cur, still);
      ++failed;
      continue;
    }
    if (h.startcode != QV_FSH_STARTCODE) {
      std::printf("startcode, id:%d, pop:%d, push:%d\n", id, static_cast<int>(cur), static_cast<int>(pos.push));
      ++failed;
      continue;
    }
    const uint32_t lengths = kFsh + h.v_length + h.a_length;
    if (h.version != QV_FSH_VERSION || h.v_ch_id_l > 3 || h.fshlength < lengths || h.fshlength > size) {
      std::printf(">>>>> POP error: bad header [client:%d, pop id:%d, ch:%d, fsh:%d, v:%d, a:%d, raw size:%d\n", id,
                  static_cast<int>(cur), static_cast<int>(h.v_ch_id_l), static_cast<int>(h.fshlength),
                  static_cast<int>(h.v_length), static_cast<int>(h.a_length), static_cast<int>(size));
      ++failed;
      continue;
    }

    const unsigned ch = h.v_ch_id_l;
    const bool audio = h.a_length != 0;
    // Audio rides with every reader, whatever its channels.
    if (!(p->channel_mask & (1u << ch)) && !audio) {
      ++failed;
      continue;
    }
    if (h.blank_l && !audio && id != 0) {
      std::printf("%s:%d >>>\n", __func__, __LINE__);
      ++failed;
      continue;
    }
    if (p->force_i[ch]) {
      if (h.vop_type == 1) {
        p->force_i[ch] = 0;
      } else if (!audio) {
        ++failed;
        continue;
      } else {
        set_net_skip(rec);
        h.net_skip = 1;
      }
    }
    if (h.v_length && !h.net_skip) {
      if (ch == 0) _DataQueueEncoderFPS_0 = static_cast<int32_t>(h.fps);
      if (ch == 1) _DataQueueEncoderFPS_1 = static_cast<int32_t>(h.fps);
    }
    *record = rec;
    return static_cast<int>(size);
  }
  return 0;
}

// The reader in slot id, counted as in use; null when there is none or it
// is being closed.
data_queue_pop_t* enter(data_queue_status_t* s, int id) {
  std::lock_guard<std::mutex> g(s->slot_lock);
  data_queue_pop_t* p = s->pop[id];
  if (!p || s->closing[id]) return nullptr;
  ++s->users[id];
  return p;
}

void leave(data_queue_status_t* s, int id) {
  std::lock_guard<std::mutex> g(s->slot_lock);
  if (--s->users[id] == 0) s->slot_idle.notify_all();
}

bool valid_id(int id) { return id >= 0 && id < DATA_QUEUE_MAX_POP; }

// Runs fn on the reader under the slot lock: 1, or 0 without queue or reader.
template <typename Fn>
int with_reader(int id, Fn fn) {
  data_queue_status_t* s = data_queue_status;
  if (!s || !valid_id(id)) return 0;
  std::lock_guard<std::mutex> g(s->slot_lock);
  if (!s->pop[id]) return 0;
  fn(*s->pop[id]);
  return 1;
}

}  // namespace

// ---- set-up -------------------------------------------------------------------------------

int data_queue_init(int network_mode, int fd, int pre_event_seconds) {
  if (data_queue_status) return 1;
  s_video_fd = fd;
  s_alloc_mem_for_network = network_mode;
  void* mem = qva_malloc_alloc(sizeof(data_queue_status_t), __FILE__, __LINE__);
  if (!mem) {
    std::printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", __func__, __LINE__,
                static_cast<int>(sizeof(data_queue_status_t)));
    return 0;
  }
  auto* s = new (mem) data_queue_status_t;
  s_pre_buff_second = pre_event_seconds;
  void* map = hal_data_queue_mmap(DATA_QUEUE_MAP_SIZE, fd);
  if (map == MAP_FAILED || !map) {
    std::printf("%s:%d: ERROR __init_repository()!\n", __func__, __LINE__);
    s->~data_queue_status_t();
    qva_malloc_free(s, __FILE__, __LINE__);
    return 0;
  }
  std::printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", static_cast<int>(DATA_QUEUE_MAP_SIZE));
  s->queue = static_cast<qv_queue*>(map);
  data_queue_status = s;
  if (network_mode != 0)
    std::printf("%s:%d: network mode %d: the live-stream rings are not provided; recording only\n", __func__, __LINE__,
                network_mode);
  return 1;
}

int data_queue_destroy(void) {
  data_queue_status_t* s = data_queue_status;
  if (s) {
    for (int id = 0; id < DATA_QUEUE_MAX_POP; ++id) data_queue_close_pop(id);
    data_queue_status = nullptr;
    hal_data_queue_unmmap(s->queue, DATA_QUEUE_MAP_SIZE);
    s->~data_queue_status_t();
    qva_malloc_free(s, __FILE__, __LINE__);
  }
  std::printf("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
  return 1;
}

// ---- readers --------------------------------------------------------------------------------

int data_queue_create_pop(uint32_t channel_mask, int event_role) {
  data_queue_status_t* s = data_queue_status;
  if (!s) return -1;
  void* mem = qva_malloc_alloc(sizeof(data_queue_pop_t), __FILE__, __LINE__);
  if (!mem) {
    std::printf("Error Memory Allocation!\n");
    return -1;
  }
  auto* p = new (mem) data_queue_pop_t{};
  int id = -1;
  {
    std::lock_guard<std::mutex> g(s->slot_lock);
    for (int i = 0; i < DATA_QUEUE_MAX_POP && id < 0; ++i)
      if (!s->pop[i]) id = i;
    if (id >= 0) {
      p->id = static_cast<uint8_t>(id);
      p->channel_mask = channel_mask;
      p->event_role = event_role ? 1 : 0;
      p->pop_qid = static_cast<uint16_t>(rd(s->queue->push_id) % kEntries);
      p->reset = 1;
      s->pop[id] = p;
      ++s->pop_count;
    }
  }
  if (id < 0) {
    p->~data_queue_pop_t();
    qva_malloc_free(p, __FILE__, __LINE__);
    return -1;
  }
  std::printf(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", __func__, __LINE__, id,
              static_cast<unsigned>(channel_mask));
  return id;
}

int data_queue_close_pop(int id) {
  data_queue_status_t* s = data_queue_status;
  if (!s || !valid_id(id)) return 0;
  data_queue_pop_t* p = nullptr;
  {
    std::unique_lock<std::mutex> lk(s->slot_lock);
    if (!s->pop[id] || s->closing[id]) return 0;
    // A pop on it gives up at its next turn; the reader goes once it left.
    s->closing[id] = true;
    s->slot_idle.wait(lk, [&] { return s->users[id] == 0; });
    p = s->pop[id];
    s->pop[id] = nullptr;
    s->closing[id] = false;
    --s->pop_count;
  }
  p->~data_queue_pop_t();
  qva_malloc_free(p, __FILE__, __LINE__);
  std::printf(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", __func__, __LINE__, id);
  return 1;
}

int data_queue_pop(int id, uint8_t** record) {
  data_queue_status_t* s = data_queue_status;
  if (!s || !valid_id(id) || !record) return 0;
  data_queue_pop_t* p = enter(s, id);
  if (!p) return 0;
  const int r = pop_record(s, id, p, record);
  leave(s, id);
  return r;
}

int data_queue_pop_reset(int id) {
  const int r = with_reader(id, [](data_queue_pop_t& p) { p.reset = 1; });
  if (r) std::printf("%s:%d >> data_queue_pop_reset :%d\n", __func__, __LINE__, id);
  return r;
}

int data_queue_get_popid(int id) {
  int v = 0;
  with_reader(id, [&](data_queue_pop_t& p) { v = p.pop_qid; });
  return v;
}

int data_queue_set_popid(int id, int index) {
  const int i = ((index % kEntries) + kEntries) % kEntries;
  return with_reader(id, [&](data_queue_pop_t& p) {
    p.pop_qid = static_cast<uint16_t>(i);
    p.lap_known = 0;
  });
}

int data_queue_set_channel_mask(int id, uint32_t mask) {
  return with_reader(id, [&](data_queue_pop_t& p) { p.channel_mask = mask; });
}

int data_queue_pop_force_i(int id, int selector) {
  return with_reader(id, [&](data_queue_pop_t& p) {
    if (selector & 0xFF) {
      for (int c = 0; c < MAX_CAMERA_CHANNEL && c < 16; ++c) p.force_i[c] = 1;
    } else {
      p.force_i[0] = 1;
    }
  });
}

// ---- queries and diagnostics --------------------------------------------------------------------

int Get_queue_Valid(void) {
  data_queue_status_t* s = data_queue_status;
  return s ? positions(s->queue).valid : 0;
}

uint8_t* __get_repository_pos(uint32_t offset) {
  data_queue_status_t* s = data_queue_status;
  if (!s || offset >= DATA_QUEUE_MAP_SIZE) return nullptr;
  return reinterpret_cast<uint8_t*>(s->queue) + offset;
}

uint32_t __get_cur_repository_pos(void) {
  data_queue_status_t* s = data_queue_status;
  return s ? rd(s->queue->buffer_wr_idx) : 0;
}

int queue_wait(void) { return hal_data_queue_wait(); }

void __queue_cond_bradcast(void) {
  data_queue_status_t* s = data_queue_status;
  if (!s) return;
  std::lock_guard<std::mutex> g(s->wait_lock);
  ++s->wait_gen;
  s->wait_cond.notify_all();
}

void debug_queue_unit(const qv_queue_unit* entry) {
  if (!entry) return;
  std::printf("[%s:%d] Q-Unit.  vop=%d, gop=%d, loop=%d, data_offset=%#x, data_size=%d\n", __func__, __LINE__,
              static_cast<int>(entry->vop_type), static_cast<int>(entry->gop_cnt), static_cast<int>(entry->loop_cnt),
              static_cast<unsigned>(entry->data_offset), static_cast<int>(entry->data_size));
}

void __EncoderDataQueueStatus(void) {
  data_queue_status_t* s = data_queue_status;
  if (!s) return;
  const qv_queue* q = s->queue;
  std::printf("==================================================================\n");
  std::printf(" buff size:%d,", static_cast<int>(QV_QUEUE_BUFFER_SIZE));
  std::printf(" write idx:%d,", static_cast<int>(rd(q->buffer_wr_idx)));
  std::printf(" loop:%d,", static_cast<int>(rd(q->queue_loop_cnt)));
  std::printf(" push id:%d,", static_cast<int>(rd(q->push_id)));
  std::printf(" vaild end:%d\n", static_cast<int>(rd(q->vaild_end)));
  std::printf("------------------------------------------------------------------\n");
  std::lock_guard<std::mutex> g(s->slot_lock);
  for (const data_queue_pop_t* p : s->pop)
    if (p)
      std::printf(" id:%d, channel_mask:%#x, reset:%d, pre_buff:%d, pop_qid:%d, gap:%d\n", p->id,
                  static_cast<unsigned>(p->channel_mask), p->reset.load(), p->pre_buff, p->pop_qid,
                  static_cast<int>(p->gap));
}

void __EncoderDataQueueStatus_section_1(const char* tag, int id, int push, int lap, int cursor, int entry_lap, int gap,
                                        int pre_buff, int valid) {
  std::printf("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n",
              tag && tag[0] ? tag : "Queue_status", valid ? gap * 100 / valid : 0, id, push, lap, cursor, entry_lap,
              gap, pre_buff, valid);
}

// ---- audio ------------------------------------------------------------------------------------

int data_queue_push_audio_to_devicedriver(const void* pcm, int bytes) {
  if (!pcm || bytes < 0 || bytes > DATA_QUEUE_AUDIO_BLOCK_MAX) return -1;
  std::memcpy(s_audio_buf + s_audio_fill, pcm, static_cast<size_t>(bytes));
  s_audio_fill += bytes;
  if (++s_audio_blocks < 2) return 1;
  const int length = s_audio_fill;
  s_audio_fill = 0;
  s_audio_blocks = 0;
  for (int attempt = 0; attempt < kAudioRetries; ++attempt) {
    if (attempt) msleep(2);
    if (hal_encoder_audio_transmit_to_device_driver(s_audio_buf, length) >= 0) return 1;
  }
  return -1;
}

// ---- network mode -----------------------------------------------------------------------------

int data_queue_push_video_rtsp(const uint8_t*, int, int, int, int, int, int, struct timeval) { return 0; }
int data_queue_push_video_hls(const uint8_t*, int, int, int, int, int, int, struct timeval) { return 0; }
