#include "encoder/encoder_data_queue.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_codec.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "system/config.h"
#include "system/device_table.h"
#include "system/liveness.h"
#include "system/msg_queue.h"

data_queue_status_t* data_queue_status = nullptr;
data_queue_status_t* data_queue_status_rtsp = nullptr;
data_queue_status_t* data_queue_status_hls = nullptr;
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
// Entries one local push may evict.
constexpr int kEvictLimit = 101;
// The widths of the header's length fields.
constexpr uint32_t kMaxVideoBytes = (1u << 19) - 1;
constexpr uint32_t kMaxAudioBytes = (1u << 13) - 1;
constexpr uint32_t kMaxRecordBytes = (1u << 20) - 1;
// Each shared-memory segment: the data ring, its positions, the table.
constexpr uint32_t kRingTail = sizeof(data_queue_ring_head) + kEntries * sizeof(qv_queue_unit);
static_assert(DATA_QUEUE_RTSP_RING.segment_bytes == DATA_QUEUE_RTSP_RING.buffer_size + kRingTail);
static_assert(DATA_QUEUE_HLS_RING.segment_bytes == DATA_QUEUE_HLS_RING.buffer_size + kRingTail);
// The outside server runs as the recorder's user: nobody else may read the
// stream or write into it.
constexpr int kSegmentMode = 0600;

int s_pre_buff_second = 10;
int s_alloc_mem_for_network = 0;
int s_video_fd = -1;
// The audio packet: two capture blocks.
uint8_t s_audio_buf[2 * DATA_QUEUE_AUDIO_BLOCK_MAX];
int s_audio_fill = 0;
int s_audio_blocks = 0;
// The headers the network mode builds: per channel a sequence number and
// the frames since the last key frame.
std::mutex s_header_lock;
uint8_t s_ch_seq[16];
uint8_t s_frames_since_key[16];

// The encoder writes the queue while we read it.
uint32_t rd(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void put(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }

// The marker of the lap after one with marker lap: 0, 1, 2, 1, 2, ...
uint32_t next_lap(uint32_t lap) { return lap == 1 ? 2 : 1; }
// Whether marker m belongs to the lap before the one marked lap. Lap 0 has
// none: a table that still holds entries from before a reset has nothing
// valid beyond push_id.
bool previous_lap(uint32_t m, uint32_t lap) { return lap == 2 ? m == 1 : lap == 1 ? (m == 0 || m == 2) : false; }

// The ring's positions at one moment.
struct Positions {
  uint32_t push, vend, lap;
  int valid;  // entries from vend up to, not including, push
  bool sane;
};

// Valid entries from the indexes; the entry at vaild_end tells an empty
// queue (push_id == vaild_end, nothing there) from a full lap.
int valid_entries(const qv_queue_unit* table, uint32_t push, uint32_t vend, uint32_t lap) {
  int n = static_cast<int>((push + kEntries - vend) % kEntries);
  if (n == 0) {
    const qv_queue_unit& e = table[vend];
    if (rd(e.data_size) && previous_lap(rd(e.loop_cnt) & 0xFFFF, lap & 0xFFFF)) n = kEntries;
  }
  return n;
}

Positions positions(const data_queue_status_t* s) {
  const data_queue_ring_head* h = s->head;
  Positions p{rd(h->push_id), rd(h->vaild_end), rd(h->queue_loop_cnt), 0, true};
  if (p.push >= kEntries || p.vend >= kEntries || p.lap > 2) {
    p.sane = false;
    p.push %= kEntries;
    p.vend = p.push;
    return p;
  }
  p.valid = valid_entries(s->table, p.push, p.vend, p.lap);
  return p;
}

// Entries from cur up to push_id: 0 when the encoder has not filled cur yet.
int ahead_of(const Positions& p, uint32_t cur) { return static_cast<int>((p.push + kEntries - cur) % kEntries); }

// Whether entry i is one of the valid entries.
bool is_valid(const Positions& p, uint32_t i) {
  const int ahead = ahead_of(p, i);
  return p.sane && ahead > 0 && ahead <= p.valid;
}

// The header of entry i when its record lies in the ring and looks whole.
bool read_header(const data_queue_status_t* s, uint32_t i, qv_fsh_t* h) {
  const qv_queue_unit& e = s->table[i];
  const uint32_t off = rd(e.data_offset), size = rd(e.data_size);
  if (size < kFsh || off > s->buffer_size || size > s->buffer_size - off) return false;
  std::memcpy(h, s->buffer + off, sizeof *h);
  return h->startcode == QV_FSH_STARTCODE && h->version == QV_FSH_VERSION && h->v_ch_id_l <= 3;
}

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
  const uint32_t before = rd(s->head->push_id);
  queue_cond_wait(s);
  return rd(s->head->push_id) != before;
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

void log_rewind(const data_queue_pop_t* p, const Positions& pos) {
  std::printf("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", p->id,
              static_cast<int>(pos.push), static_cast<int>(pos.lap), p->pop_qid, p->pre_buff,
              CfgReadRecordPreRecord() ? "ON" : "OFF");
}

void rewind_reader(data_queue_status_t* s, data_queue_pop_t* p) {
  const int e = entries_per_second();
  std::printf("########## [%s:%s] event=> pre buffer second:(%d,%d)\n", __FILE__, __func__, e, s_pre_buff_second);
  int n = p->event_role ? e * (1 + s_pre_buff_second) : e;
  n = std::clamp(n, 0, kEntries - 1);
  p->pre_buff = static_cast<uint16_t>(n);
  const Positions pos = positions(s);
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
  log_rewind(p, pos);
}

// The first entry of a reader that goes on from entry `last`: the latest
// I-picture at or before it of every channel of the reader's mask seen
// there, looking back at least one second of entries (so that every running
// camera is seen) and at most to the oldest valid entry. A channel without
// an I-picture in reach starts the replay at the oldest valid entry.
uint32_t resume_start(const data_queue_status_t* s, const data_queue_pop_t* p, const Positions& pos, uint32_t last,
                      int one_second) {
  if (!is_valid(pos, last)) return pos.vend;  // evicted: nothing older is left either
  const int reach = pos.valid - ahead_of(pos, last) + 1;  // entries from vaild_end up to last
  bool seen[16] = {}, keyed[16] = {};
  uint32_t start = last;
  uint32_t i = last;
  for (int k = 0; k < reach; ++k, i = (i + kEntries - 1) % kEntries) {
    qv_fsh_t h;
    if (read_header(s, i, &h) && h.v_length && (p->channel_mask & (1u << h.v_ch_id_l))) {
      seen[h.v_ch_id_l] = true;
      if (!keyed[h.v_ch_id_l] && h.vop_type == 1) {
        keyed[h.v_ch_id_l] = true;
        start = i;
      }
    }
    bool all = true;
    for (int c = 0; c < 16; ++c) all = all && (keyed[c] || !seen[c]);
    if (all && k + 1 >= one_second) return start;
  }
  for (int c = 0; c < 16; ++c)
    if (seen[c] && !keyed[c]) return pos.vend;
  return start;
}

void resume_reader(data_queue_status_t* s, data_queue_pop_t* p, uint32_t last) {
  const int e = entries_per_second();
  const Positions pos = positions(s);
  uint32_t start = resume_start(s, p, pos, last, e);
  // The encoder may have moved on while we looked back.
  const Positions now = positions(s);
  if (!is_valid(now, start)) start = now.vend;
  const int n = ahead_of(now, start);
  std::printf("%s:%d >> Pop Reset :: from entry %d of another reader: %d entries back\n", __func__, __LINE__,
              static_cast<int>(last), n);
  p->pre_buff = static_cast<uint16_t>(std::clamp(n, 0, kEntries - 1));
  p->pop_qid = static_cast<uint16_t>((start + kEntries - 1) % kEntries);
  p->lap_known = 0;
  log_rewind(p, now);
}

// The encoder has moved past the cursor: the reader rewinds before it reads
// again, and the entry it stands on is not handed out.
void overtaken(const data_queue_status_t* s, data_queue_pop_t* p, const Positions& pos, uint32_t cur, int ahead) {
  std::printf(" check_limit : %d\n", pos.valid ? ahead * 100 / pos.valid : 0);
  p->resume_at = -1;
  p->reset = 1;
  __EncoderDataQueueStatus_section_1(" ##Reset", p->id, static_cast<int>(pos.push), static_cast<int>(pos.lap),
                                     static_cast<int>(cur), static_cast<int>(rd(s->table[cur].loop_cnt)), ahead,
                                     p->pre_buff, pos.valid);
}

void set_net_skip(uint8_t* record) {
  // Readers share the record: OR the bit in, never store the whole word.
  __atomic_fetch_or(reinterpret_cast<uint32_t*>(record + 28), kNetSkipBit, __ATOMIC_RELAXED);
}

// The record handed out last must still be in its place now that the
// caller has written it out; if the encoder took it meanwhile, the copy may
// hold newer bytes.
void check_handed(const data_queue_status_t* s, data_queue_pop_t* p) {
  if (!p->handed) return;
  p->handed = 0;
  const uint32_t i = p->handed_index;
  const qv_queue_unit& e = s->table[i];
  const Positions pos = positions(s);
  if (is_valid(pos, i) && rd(e.data_offset) == p->handed_offset && rd(e.data_size) == p->handed_size &&
      rd(e.loop_cnt) == p->handed_lap)
    return;
  std::printf("[%s:%d] client:%d, pop id:%d: overwritten by the encoder while it was written out\n", __func__,
              __LINE__, p->id, static_cast<int>(i));
}

// ---- one pop ----------------------------------------------------------------------------------
int pop_record(data_queue_status_t* s, int id, data_queue_pop_t* p, uint8_t** record) {
  check_handed(s, p);
  int failed = 0;
  while (failed < kAttempts) {
    {
      std::lock_guard<std::mutex> g(s->slot_lock);
      if (s->closing[id]) return 0;
    }
    if (p->reset) {
      std::printf("[%s:%d] pop_queue->net_queue_reset:%d\n", __func__, __LINE__, p->reset.load());
      const int32_t from = p->resume_at.exchange(-1);
      if (from >= 0) {
        resume_reader(s, p, static_cast<uint32_t>(from));
      } else {
        wait_new_entries(s);
        rewind_reader(s, p);
      }
      for (int c = 0; c < MAX_CAMERA_CHANNEL && c < 16; ++c) p->force_i[c] = 1;
      p->reset = 0;
    }

    const uint32_t cur = (p->pop_qid + 1u) % kEntries;
    Positions pos = positions(s);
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
      overtaken(s, p, pos, cur, ahead);
      ++failed;
      continue;
    }
    p->pop_qid = static_cast<uint16_t>(cur);

    const qv_queue_unit& e = s->table[cur];
    const uint32_t off = rd(e.data_offset), size = rd(e.data_size), lap = rd(e.loop_cnt);
    if (size < kFsh || off > s->buffer_size || size > s->buffer_size - off || lap > 2) {
      std::printf(">>>>> POP error: [client:%d, pop id:%d, raw size:%d\n", id, static_cast<int>(cur),
                  static_cast<int>(size));
      p->lap_known = 0;
      ++failed;
      continue;
    }
    // Indexes alone cannot tell a reader a whole table behind from one a
    // few entries behind push_id; the lap markers can.
    if (p->lap_known && lap != (cur == 0 ? next_lap(p->lap) : p->lap)) {
      overtaken(s, p, pos, cur, ahead);
      ++failed;
      continue;
    }
    p->lap = static_cast<uint8_t>(lap);
    p->lap_known = 1;
    uint8_t* rec = s->buffer + off;
    qv_fsh_t h;
    std::memcpy(&h, rec, sizeof h);
    // The encoder moves vaild_end past a record before it writes over it:
    // with the cursor still inside the valid entries the copy is whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    pos = positions(s);
    const int still = ahead_of(pos, cur);
    if (!is_valid(pos, cur) || rd(e.data_offset) != off || rd(e.data_size) != size) {
      overtaken(s, p, pos, cur, still);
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
    p->handed = 1;
    p->handed_index = static_cast<uint16_t>(cur);
    p->handed_offset = off;
    p->handed_size = size;
    p->handed_lap = lap;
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

// ---- control records ------------------------------------------------------------------------------
data_queue_status_t* new_status(const char* fail_line) {
  void* mem = qva_malloc_alloc(sizeof(data_queue_status_t), __FILE__, __LINE__);
  if (!mem) {
    std::printf(fail_line, __func__, __LINE__, static_cast<int>(sizeof(data_queue_status_t)));
    return nullptr;
  }
  return new (mem) data_queue_status_t;
}

void free_status(data_queue_status_t* s) {
  s->~data_queue_status_t();
  qva_malloc_free(s, __FILE__, __LINE__);
}

void print_status(const data_queue_status_t* s) {
  const data_queue_ring_head* h = s->head;
  std::printf("==================================================================\n");
  std::printf(" buff size:%d,", static_cast<int>(s->buffer_size));
  std::printf(" write idx:%d,", static_cast<int>(rd(h->buffer_wr_idx)));
  std::printf(" loop:%d,", static_cast<int>(rd(h->queue_loop_cnt)));
  std::printf(" push id:%d,", static_cast<int>(rd(h->push_id)));
  std::printf(" vaild end:%d\n", static_cast<int>(rd(h->vaild_end)));
  std::printf("------------------------------------------------------------------\n");
}

// ---- shared-memory rings ------------------------------------------------------------------------
void* __init_shm(key_t key, uint32_t size, int* id) {
  *id = plat::shmget(plat::shm_key(key), size, IPC_CREAT | kSegmentMode);
  if (*id < 0) {
    std::printf(">> shmget failed : %s\n", std::strerror(errno));
    return nullptr;
  }
  void* at = plat::shmat(*id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    std::printf(">> shmat failed : %s\n", std::strerror(errno));
    return nullptr;
  }
  std::printf("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", __func__, __LINE__,
              static_cast<int>(key), static_cast<int>(size));
  return at;
}

// A ring of the network mode, zeroed and set to its first positions; null
// when its control record cannot be had (logged).
data_queue_status_t* init_ring(const data_queue_shm_ring_t& ring, const char* fail_line, const char* ready_line,
                               const char* where) {
  data_queue_status_t* s = new_status(fail_line);
  if (!s) return nullptr;
  int id = -1;
  auto* base = static_cast<uint8_t*>(__init_shm(ring.key, ring.segment_bytes, &id));
  if (!base) {
    std::printf("[%s:%d] critial error.\n", where, __LINE__);
    std::abort();
  }
  std::memset(base, 0, ring.segment_bytes);
  s->shm_id = id;
  s->buffer = base;
  s->buffer_size = ring.buffer_size;
  s->head = reinterpret_cast<data_queue_ring_head*>(base + ring.buffer_size);
  s->table = reinterpret_cast<qv_queue_unit*>(base + ring.buffer_size + sizeof(data_queue_ring_head));
  s->head->buffer_wr_idx = ring.first_write;
  s->head->threshold = ring.threshold;
  s->head->queue_loop_cnt = 1;
  std::printf("%s", ready_line);
  return s;
}

void remove_ring(data_queue_status_t*& ring) {
  data_queue_status_t* s = ring;
  if (!s) return;
  ring = nullptr;
  plat::shmdt(s->buffer);
  plat::shmctl(s->shm_id, IPC_RMID, nullptr);
  free_status(s);
}

// ---- local pushes -----------------------------------------------------------------------------------
// The bytes a ring keeps after its threshold take the tail of the last
// record before a wrap; a record must fit into them.
uint32_t slack(const data_queue_status_t* s) {
  const uint32_t t = rd(s->head->threshold);
  return t > 0 && t < s->buffer_size ? s->buffer_size - t : 0;
}

// Evicts, oldest first, the entries whose data the bytes [o, o + L) cover,
// and the oldest one when the index table is full (the new entry takes its
// place; before the data ring first wraps, that is the only kind there
// is). At most kEvictLimit per push.
void evict_for(data_queue_status_t* s, uint32_t o, uint32_t length) {
  data_queue_ring_head* h = s->head;
  for (int evicted = 0;; ++evicted) {
    const uint32_t push = rd(h->push_id), vend = rd(h->vaild_end), lap = rd(h->queue_loop_cnt);
    const int n = valid_entries(s->table, push, vend, lap);
    if (n == 0) return;
    const qv_queue_unit& e = s->table[vend];
    const uint32_t off = rd(e.data_offset), end = off + rd(e.data_size);
    if (!(off < o + length && end > o) && n < kEntries) return;
    if (evicted == kEvictLimit) {
      std::printf("\n>> buff_loop_cnt:%d, vaild_end :%d/%d, offset:%d, push:%d/%d, wr:%d\n", s->data_lap,
                  static_cast<int>(vend), static_cast<int>(rd(e.loop_cnt)), static_cast<int>(off),
                  static_cast<int>(push), static_cast<int>(lap), static_cast<int>(rd(h->buffer_wr_idx)));
      std::printf(">>>>>>>> BREAK[%d] vaild_end:%d, offset:%d/end_offset:%d\n", evicted, static_cast<int>(vend),
                  static_cast<int>(o), static_cast<int>(o + length));
      print_status(s);
      return;
    }
    put(h->vaild_end, (vend + 1) % kEntries);
  }
}

// Takes entry push_id for the record of `length` bytes at the write
// position, once evict_for made room, and moves the positions on. Under
// the ring's push lock.
void enter_record(data_queue_status_t* s, uint32_t length) {
  data_queue_ring_head* h = s->head;
  const uint32_t wr = rd(h->buffer_wr_idx), push = rd(h->push_id), lap = rd(h->queue_loop_cnt);
  qv_queue_unit& e = s->table[push];
  put(e.vop_type, 0);
  put(e.gop_cnt, 0);
  put(e.loop_cnt, lap);
  put(e.data_offset, wr);
  put(e.data_size, length);
  if (wr + length >= rd(h->threshold)) {
    put(h->buffer_wr_idx, 0);
    s->data_lap = s->data_lap == 1 ? 2 : 1;
    // The next record goes to 0, over the oldest ones.
    const uint32_t vend = rd(h->vaild_end);
    if (valid_entries(s->table, push, vend, lap) > 0) put(h->vaild_end, (vend + 1) % kEntries);
  } else {
    put(h->buffer_wr_idx, wr + length);
  }
  if (push + 1 >= kEntries) {
    put(h->queue_loop_cnt, next_lap(lap));
    put(h->push_id, 0);
  } else {
    put(h->push_id, push + 1);
  }
}

// Whether a record of `length` bytes may start at the ring's write
// position `o`.
bool fits(const data_queue_status_t* s, uint32_t o, uint32_t length) {
  const uint32_t wr = rd(s->head->buffer_wr_idx);
  return length >= kFsh && length <= slack(s) && o == wr && wr < rd(s->head->threshold);
}

int local_push(data_queue_status_t* s, uint32_t o, uint32_t length) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->push_lock);
  if (!fits(s, o, length)) {
    std::printf("%s:%d >> record of %u bytes at %u refused: write position %u\n", __func__, __LINE__, length, o,
                rd(s->head->buffer_wr_idx));
    return 0;
  }
  evict_for(s, o, length);
  enter_record(s, length);
  return 1;
}

// A header and its payload (and a second part, the audio after the video)
// copied to the write position once the entries there are evicted, then
// entered inside the liveness slot.
int store(data_queue_status_t* s, const qv_fsh_t& h, const void* payload, uint32_t bytes, int slot) {
  const uint32_t length = kFsh + bytes;
  std::lock_guard<std::mutex> g(s->push_lock);
  const uint32_t wr = rd(s->head->buffer_wr_idx);
  if (!fits(s, wr, length)) {
    std::printf("%s:%d >> record of %u bytes does not fit the ring\n", __func__, __LINE__, length);
    return 0;
  }
  evict_for(s, wr, length);
  std::memcpy(s->buffer + wr, &h, kFsh);
  if (bytes) std::memcpy(s->buffer + wr + kFsh, payload, bytes);
  CRITICAL_SECTION_IN(slot, 2);
  enter_record(s, length);
  CRITICAL_SECTION_OUT(slot);
  return 1;
}

int push_video(data_queue_status_t* s, const uint8_t* payload, int bytes, int ch, int codec, int frame_type, int res,
               int fps, struct timeval time) {
  if (!s || !payload) return 0;
  if (bytes < 0 || static_cast<uint32_t>(bytes) > kMaxVideoBytes || ch < 0 || ch > 15) {
    std::printf("%s:%d >> frame refused: %d bytes, channel %d\n", __func__, __LINE__, bytes, ch);
    return 0;
  }
  qv_fsh_t h;
  make_fsh_header_video(&h, bytes, ch, codec, frame_type, res, fps, time);
  return store(s, h, payload, static_cast<uint32_t>(bytes), CRITICAL_SECTION_ENCODER_VPUSH);
}

}  // namespace

// ---- set-up -------------------------------------------------------------------------------

int data_queue_init(int network_mode, int fd, int pre_event_seconds) {
  if (data_queue_status) return 1;
  s_video_fd = fd;
  s_alloc_mem_for_network = network_mode;
  data_queue_status_t* s = new_status("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n");
  if (!s) return 0;
  s_pre_buff_second = pre_event_seconds;
  void* map = hal_data_queue_mmap(DATA_QUEUE_MAP_SIZE, fd);
  if (map == MAP_FAILED || !map) {
    std::printf("%s:%d: ERROR __init_repository()!\n", __func__, __LINE__);
    free_status(s);
    return 0;
  }
  std::printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", static_cast<int>(DATA_QUEUE_MAP_SIZE));
  qv_queue* q = static_cast<qv_queue*>(map);
  s->queue = q;
  s->buffer = q->buffer;
  s->buffer_size = QV_QUEUE_BUFFER_SIZE;
  s->head = reinterpret_cast<data_queue_ring_head*>(&q->buffer_wr_idx);
  s->table = q->queue_table;
  data_queue_status = s;

  if (network_mode == 1) {
    SYSTEM_RUN("/nand1/rtsp_server_quince &");
    msleep(1000);
    data_queue_status_rtsp =
        init_ring(DATA_QUEUE_RTSP_RING, "%s:%d: rtsp:DATA QUEUE Memory Allocation FAIL! size:%d!\n",
                  "\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n", "__init_repository_rtsp");
  } else if (network_mode == 2 || network_mode == 3) {
    if (network_mode == 2) {
      SYSTEM_RUN("/nand1/run_rtsp_using_sm &");
      msleep(1000);
    }
    data_queue_status_hls = init_ring(DATA_QUEUE_HLS_RING, "%s:%d: HLS:DATA QUEUE Memory Allocation FAIL! size:%d!\n",
                                      "\n>>>>>> hls:DATA QUEUE INIT <<<<<<\n\n", "__init_repository_hls");
  }
  return 1;
}

int data_queue_destroy(void) {
  data_queue_status_t* s = data_queue_status;
  if (s) {
    for (int id = 0; id < DATA_QUEUE_MAX_POP; ++id) data_queue_close_pop(id);
    data_queue_status = nullptr;
    hal_data_queue_unmmap(s->queue, DATA_QUEUE_MAP_SIZE);
    free_status(s);
  }
  remove_ring(data_queue_status_rtsp);
  remove_ring(data_queue_status_hls);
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
      p->pop_qid = static_cast<uint16_t>(rd(s->head->push_id) % kEntries);
      p->resume_at = -1;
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
  const int r = with_reader(id, [](data_queue_pop_t& p) {
    p.resume_at = -1;
    p.reset = 1;
  });
  if (r) std::printf("%s:%d >> data_queue_pop_reset :%d\n", __func__, __LINE__, id);
  return r;
}

int data_queue_pop_reset_from(int id, int from) {
  data_queue_status_t* s = data_queue_status;
  if (!s || !valid_id(id)) return 0;
  int32_t at = -1;
  {
    std::lock_guard<std::mutex> g(s->slot_lock);
    if (!s->pop[id]) return 0;
    // The other reader's cursor stands still while its thread is out of
    // its pop, which the caller sees to.
    const data_queue_pop_t* other = valid_id(from) ? s->pop[from] : nullptr;
    if (other && !other->reset) at = other->pop_qid;
    s->pop[id]->resume_at = at;
    s->pop[id]->reset = 1;
  }
  std::printf("%s:%d >> data_queue_pop_reset :%d, from reader %d at %d\n", __func__, __LINE__, id, from,
              static_cast<int>(at));
  return 1;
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
  return s ? positions(s).valid : 0;
}

uint8_t* __get_repository_pos(uint32_t offset) {
  data_queue_status_t* s = data_queue_status;
  if (!s || offset >= DATA_QUEUE_MAP_SIZE) return nullptr;
  return reinterpret_cast<uint8_t*>(s->queue) + offset;
}

uint32_t __get_cur_repository_pos(void) {
  data_queue_status_t* s = data_queue_status;
  return s ? rd(s->head->buffer_wr_idx) : 0;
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
  print_status(s);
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

// ---- network mode and local pushes ----------------------------------------------------------------

int data_queue_push_video_rtsp(const uint8_t* payload, int bytes, int ch, int codec, int frame_type, int res, int fps,
                               struct timeval time) {
  return push_video(data_queue_status_rtsp, payload, bytes, ch, codec, frame_type, res, fps, time);
}

int data_queue_push_video_hls(const uint8_t* payload, int bytes, int ch, int codec, int frame_type, int res, int fps,
                              struct timeval time) {
  return push_video(data_queue_status_hls, payload, bytes, ch, codec, frame_type, res, fps, time);
}

int data_queue_rtsp_ready(void) { return data_queue_status_rtsp ? 1 : 0; }

int data_queue_push(uint32_t offset, uint32_t bytes) { return local_push(data_queue_status, offset, bytes); }
int data_queue_push_rtsp(uint32_t offset, uint32_t bytes) { return local_push(data_queue_status_rtsp, offset, bytes); }
int data_queue_push_hls(uint32_t offset, uint32_t bytes) { return local_push(data_queue_status_hls, offset, bytes); }

int data_queue_push_audio(const void* pcm, int bytes) {
  data_queue_status_t* s = data_queue_status;
  if (!s || !pcm || bytes <= 0 || static_cast<uint32_t>(bytes) > kMaxAudioBytes) return 0;
  qv_fsh_t h;
  make_fsh_header_audio(&h, bytes);
  return store(s, h, pcm, static_cast<uint32_t>(bytes), CRITICAL_SECTION_ENCODER_APUSH);
}

int data_queue_push_blank(void) {
  data_queue_status_t* s = data_queue_status;
  if (!s) return 0;
  qv_fsh_t h{};
  h.startcode = QV_FSH_STARTCODE;
  h.version = QV_FSH_VERSION;
  h.blank_l = 1;
  h.fshlength = kFsh;
  return store(s, h, nullptr, 0, CRITICAL_SECTION_ENCODER_APUSH);
}

void make_fsh_header_video(qv_fsh_t* h, int bytes, int ch, int codec, int frame_type, int res, int fps,
                           struct timeval time) {
  if (!h) return;
  *h = qv_fsh_t{};
  const unsigned c = static_cast<unsigned>(ch) & 15;
  const uint32_t length = std::min(static_cast<uint32_t>(std::max(bytes, 0)), kMaxVideoBytes);
  h->startcode = QV_FSH_STARTCODE;
  h->version = QV_FSH_VERSION;
  {
    std::lock_guard<std::mutex> g(s_header_lock);
    h->ch_seq = s_ch_seq[c]++;
    if (frame_type) s_frames_since_key[c] = 0;
    h->fld_cnt = s_frames_since_key[c]++ & 63;
  }
  h->v_ch_id_l = c;
  h->v_res = static_cast<uint32_t>(res) & 15;
  h->fshlength = std::min(length + kFsh, kMaxRecordBytes);
  h->time = static_cast<uint32_t>(time.tv_sec);
  h->msec = static_cast<uint32_t>(time.tv_usec / 1000);
  h->codec_type = static_cast<uint32_t>(codec) & 3;
  h->v_length = length;
  h->vop_type = static_cast<uint32_t>(frame_type) & 3;
  h->fps = static_cast<uint32_t>(fps) & 31;
  h->fld_split = 1;
}

void make_fsh_header_audio(qv_fsh_t* h, int bytes) {
  if (!h) return;
  *h = qv_fsh_t{};
  const uint32_t length = std::min(static_cast<uint32_t>(std::max(bytes, 0)), kMaxAudioBytes);
  timeval now{};
  plat::gettimeofday(&now);
  h->startcode = QV_FSH_STARTCODE;
  h->version = QV_FSH_VERSION;
  h->time = static_cast<uint32_t>(now.tv_sec);
  h->msec = static_cast<uint32_t>(now.tv_usec / 1000);
  h->a_length = length;
  h->fshlength = length + kFsh;
}
