#include "record/write_avi1.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "avi/avilib.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "event/event_gsensor.h"
#include "event/event_manager.h"
#include "io/file_name_policy.h"
#include "io/view_state.h"
#include "not_yet_built.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "record/record_manager.h"
#include "record/write_util.h"
#include "system/config.h"

namespace {

constexpr int kChannels = 4;  // records kept; channels 0 and 1 are used
constexpr uint32_t kMaxFileSeconds = 60;
constexpr int kHeaderBytes = sizeof(qv_fsh_t);
// Chunk writes failing one after another before the file is given up.
constexpr int kMaxFailedWrites = 5;
// The board's sound set-up, declared also while there is no audio record
// (its getters answer 0): a stream of 0 Hz makes the file unreadable to
// players, while an empty track at the usual rate is silence.
constexpr int kSoundRate = 22050;
constexpr int kSoundBits = 16;
// Files whose front stream is shorter than this are no recording when an
// event takes over.
constexpr uint64_t kEventTakeoverMinMs = 8000;

const char* const s_stream_extn = "avi";
const char* const s_fourcc = "H264";

struct avi_start_time_t {
  uint32_t sec;
  uint32_t usec;
};

struct avi_channel_t {
  int file_id;       // 0-9999 (-1 before the first file)
  uint32_t started;  // an I-picture of this channel is in the file
  char path[256];
  avi_start_time_t start;
  uint64_t first_ms;
  uint64_t last_ms;
  avi_file_t* avi;
  const char* fourcc;
  uint8_t channel;
  uint8_t resolution;
  uint32_t fps;
  uint32_t width;
  uint32_t height;
};

struct write_avi_t {
  std::mutex lock;
  std::atomic<uint32_t> open;
  uint32_t event_echo;
  uint32_t max_seconds;
  char folder[256];
  avi_channel_t ch[kChannels];
};

// One writer: its state and the values its module keeps.
struct Writer {
  const bool event;
  write_avi_t* state = nullptr;
  int NowAvi_NumOfCh = 1;
  char s_stream_name[kChannels][128] = {};
  // Normal writer: the normal reader's position at each camera's last
  // I-picture in the open file.
  int last_IFRAME_popid[2] = {0, 0};
  bool iframe_seen[2] = {false, false};
  // Event writer: the mode and event bits when the file was opened.
  uint32_t system_mode_chk = 0;
  uint32_t event_status_chk = 0;
  int failed_writes = 0;
};

Writer g_normal{false};
Writer g_event{true};

const char* open_msg(const Writer& w) { return w.event ? ">>MSG_OPEN_AVI_EV" : ">>MSG_OPEN_AVI1"; }
const char* close_msg(const Writer& w) { return w.event ? ">>MSG_CLOSE_AVI_EV" : ">>MSG_CLOSE_AVI"; }

// The normal reader the record manager created, set back at a rotation
// (other readers may hold the lower slots); -1 without one.
int normal_reader() {
  const record_manager_t* r = record_manager;
  return r ? r->normal_pop_id.load() : -1;
}

void reset_channel(avi_channel_t& ch) {
  ch.started = 0;
  ch.start = {0, 0};
  ch.first_ms = 0;
  ch.last_ms = 0;
}

// Creates channel 0's file under the next free temporary name: an id whose
// name still holds a file (an unrepaired recording, the other writer's open
// file) is skipped.
avi_file_t* create_file(Writer& w) {
  write_avi_t* s = w.state;
  avi_channel_t& ch0 = s->ch[0];
  for (int tries = 0; tries <= kRecordFileIdMax; ++tries) {
    ch0.file_id = write_util_get_next_file_id(ch0.file_id);
    const int n = std::snprintf(ch0.path, sizeof ch0.path, "%s/%s_%04d.%s", s->folder, kRecordAviPrefix,
                                ch0.file_id, s_stream_extn);
    if (n < 0 || static_cast<size_t>(n) >= sizeof ch0.path) break;
    write_util_check_dir(s->folder);
    if (avi_file_t* avi = AVI_open_output_file(ch0.path)) return avi;
    if (AVI_errno != AVI_ERR_OPEN || errno != EEXIST) break;
  }
  std::printf("%s:%d:: cannot create %s: %s\n", __FILE__, __LINE__, ch0.path, AVI_strerror());
  ch0.path[0] = '\0';
  return nullptr;
}

void close_file(Writer& w);

// A failed header rewrite leaves the handle refusing every chunk: the file
// is finished as it stands and the next I-picture starts a new one.
void update_header(Writer& w) {
  avi_file_t* avi = w.state->ch[0].avi;
  if (!avi || AVI_update_header(avi) == 0) return;
  std::printf("%s:%d:: AVI header write failed (%s), closing %s\n", __FILE__, __LINE__, AVI_strerror(),
              w.state->ch[0].path);
  close_file(w);
}

// Opens the file for the connected cameras; with rotation too.
void open_files(Writer& w) {
  write_avi_t* s = w.state;
  int cams = _XApp_GetNumOfCaptureChannel();
  w.NowAvi_NumOfCh = cams < 1 ? 1 : cams > 2 ? 2 : cams;
  const int pal = CfgReadSystemVideoFormat();
  char folder_name[64];
  write_util_get_folder_name(s->folder, folder_name, sizeof folder_name);
  avi_channel_t& ch0 = s->ch[0];
  // Every channel starts afresh, also one that was in the previous file
  // and is not in this one.
  for (auto& ch : s->ch) reset_channel(ch);
  w.iframe_seen[0] = w.iframe_seen[1] = false;
  w.failed_writes = 0;

  for (int i = 0; i < w.NowAvi_NumOfCh; ++i) {
    avi_channel_t& ch = s->ch[i];
    ch.resolution = static_cast<uint8_t>(CfgReadRecordResolution(i));
    // The rate the encoder makes: a PAL board encodes at most 25 a second.
    ch.fps = static_cast<uint32_t>(EncoderVideoLimitFPS(CfgReadRecordFPS(i)));
    uint16_t size[2] = {0, 0};
    EncoderVideoGetEncSize(size, ch.resolution, pal);
    ch.width = size[0];
    ch.height = size[1];
    ch.fourcc = s_fourcc;
    ch.channel = static_cast<uint8_t>(i);
    if (!w.event) std::printf("### OPEN(%d) w:%d,h:%d\n", i, static_cast<int>(ch.width), static_cast<int>(ch.height));
    std::snprintf(w.s_stream_name[i], sizeof w.s_stream_name[i], "ch%d", i + 1);

    if (i == 0) {
      ch0.avi = create_file(w);
      if (ch0.avi) AVI_set_video(ch0.avi, static_cast<int>(ch.width), static_cast<int>(ch.height), ch.fps, s_fourcc);
    } else if (ch0.avi) {
      AVI_set_video_ch2(ch0.avi, static_cast<int>(ch.width), static_cast<int>(ch.height), ch.fps, s_fourcc);
      ch0.avi->ch2_video_frames = 0;
    }
    if (ch0.avi && i == w.NowAvi_NumOfCh - 1) {
      const int rate = EncoderAudioGetSpeed(), bits = EncoderAudioGetSampleSize();
      AVI_set_audio(ch0.avi, 1, rate > 0 ? rate : kSoundRate, bits > 0 ? bits : kSoundBits, 1);
      AVI_set_user(ch0.avi, write_util_get_event_type(folder_name));
    }
    if (ch0.avi) update_header(w);

    if (i == 0 && ch0.avi) {
      if (!w.event) {
        std::printf("\033[1;32m[FILE  OPEN] %s \033[0m\n", ch0.path);
      } else {
        w.event_status_chk = get_event_status();
        w.system_mode_chk = get_record_system_mode();
        std::printf("FILE OPEN event_status = %d , system_mode = %lx \n", static_cast<int>(w.event_status_chk),
                    static_cast<unsigned long>(w.system_mode_chk));
        if (w.system_mode_chk == RECORD_MODE_PARKING) CountingParkingEventsIncrease(w.event_status_chk);
        std::printf("\033[1;32m[FILE  OPEN] %s\n\033[0m", ch0.path);
      }
    }
  }
}

void close_file(Writer& w) {
  write_avi_t* s = w.state;
  avi_channel_t& ch0 = s->ch[0];
  avi_file_t* avi = ch0.avi;
  if (!avi) return;
  const avi_channel_t& ch1 = s->ch[1];
  const uint64_t d0 = ch0.last_ms - ch0.first_ms;
  const uint64_t d1 = ch1.last_ms - ch1.first_ms;
  const uint64_t duration = w.NowAvi_NumOfCh > 1 && d1 > d0 ? d1 : d0;

  // Less than a second of front video is no recording; nor is a short
  // normal file that ends because an event file takes over (its frames are
  // in the event file's pre-event part).
  const long k = AVI_video_frames(avi);
  bool remove = static_cast<double>(k) < AVI_video_frame_rate(avi);
  if (!w.event && duration < kEventTakeoverMinMs && is_record_status_event()) remove = true;

  // The measured rates go into the final header: k frames span k - 1
  // frame periods (taking k would make short files play fast). A stream
  // without a time span keeps its configured rate.
  const char* tag = w.event ? ">>>>>>>>>>>>>>>>>>" : ">>>>>>>>>>>>>>A1>>";
  if (k > 0) {
    if (k > 1 && d0 > 0) avi->fps = static_cast<float>(k - 1) / static_cast<float>(d0) * 1000.0f;
    std::printf("%s CH1 Duration:\033[1;32m%d\033[0m, vframe:%ld, fps:\033[1;32m%f\033[0m\n", tag,
                static_cast<int>(d0), k, avi->fps);
  }
  const long m = avi->ch2_video_frames;
  if (m > 0) {
    if (m > 1 && d1 > 0) avi->ch2_fps = static_cast<float>(m - 1) / static_cast<float>(d1) * 1000.0f;
    std::printf("%s CH2 Duration:\033[1;32m%d\033[0m, vframe:%ld, fps:\033[1;32m%f\033[0m\n", tag,
                static_cast<int>(d1), m, avi->ch2_fps);
  }

  const int closed = AVI_close(avi);
  const long close_error = AVI_errno;
  ch0.avi = nullptr;

  if (remove) {
    std::printf("%s::%d >> Nothing in the file so delete %s\n", __FILE__, __LINE__, ch0.path);
    if (plat::unlink(ch0.path) != 0) {
      std::perror("ERROR __delete_next_file() unlink : ");
      write_util_note_left_open(ch0.path);
    } else {
      ch0.path[0] = '\0';
      if (w.event && w.system_mode_chk == RECORD_MODE_PARKING) {
        std::printf("FILE Delete event_status = %d , system_mode = %lx \n", static_cast<int>(w.event_status_chk),
                    static_cast<unsigned long>(w.system_mode_chk));
        CountingParkingEventsDecrease(w.event_status_chk);
      }
    }
    return;
  }
  if (closed != 0 && close_error == AVI_ERR_CLOSE) {
    // No final header: the repair at the next start rebuilds and names it.
    std::printf("%s:%d:: %s not finished, it keeps its name\n", __FILE__, __LINE__, ch0.path);
    write_util_note_left_open(ch0.path);
    return;
  }
  const struct timeval start = {static_cast<time_t>(ch0.start.sec), static_cast<suseconds_t>(ch0.start.usec)};
  char name[256];
  if (!write_avi1_rename(ch0.path, name, sizeof name, &start, duration, w.NowAvi_NumOfCh) ||
      !write_util_get_free_name(name, sizeof name)) {
    std::printf("%s:%d:: no final name for %s\n", __FILE__, __LINE__, ch0.path);
    write_util_note_left_open(ch0.path);
    return;
  }
  // On the card before the close line says so: a cut from here on leaves
  // the whole recording, under its final name or for the repair.
  write_util_sync_file(ch0.path);
  if (w.event)
    std::printf("\033[1;32m[FILE CLOSE] %s\n\033[0m", name);
  else
    std::printf("\033[1;32m[FILE CLOSE] %s \033[0m\n", name);
  if (write_util_durable_rename(ch0.path, name) != 0) {
    std::perror("error : ");
    write_util_note_left_open(ch0.path);
  }
}

// Counts a chunk write; after a run of failures the file is given up and
// the next I-picture starts a new one. True while the file is kept.
bool count_write(Writer& w, int result) {
  if (result == 0) {
    w.failed_writes = 0;
    return true;
  }
  if (++w.failed_writes < kMaxFailedWrites) return true;
  std::printf("%s:%d:: %d AVI writes failed (%s), closing %s\n", __FILE__, __LINE__, w.failed_writes, AVI_strerror(),
              w.state->ch[0].path);
  close_file(w);
  return false;
}

// The reader position to replay from at a rotation: the oldest of the
// cameras' last I-pictures, so that every camera's new file begins with
// its own last I-picture and no frame falls between the two files.
bool replay_position(const Writer& w, int reader, int* position) {
  if (reader < 0) return false;
  const int now = data_queue_get_popid(reader);
  int best_age = -1;
  for (int c = 0; c < 2; ++c) {
    if (!w.iframe_seen[c]) continue;
    const int age = ((now - w.last_IFRAME_popid[c]) % QV_QUEUE_ENTRIES + QV_QUEUE_ENTRIES) % QV_QUEUE_ENTRIES;
    if (age > best_age) {
      best_age = age;
      *position = w.last_IFRAME_popid[c];
    }
  }
  return best_age >= 0;
}

void log_event_echo(write_avi_t* s) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kBits[] = {
      {QV_EVENT_TYPE_MANUAL, "QV_EVENT_TYPE_MANUAL"},
      {QV_EVENT_TYPE_GSENSOR, "QV_EVENT_TYPE_GSENSOR"},
      {QV_EVENT_TYPE_MOTION, "QV_EVENT_TYPE_MOTION"},
  };
  const uint32_t now = get_event_status();
  for (const auto& b : kBits) {
    if ((now & b.bit) == (s->event_echo & b.bit)) continue;
    std::printf("%s:%d::%s %s : \n", __FILE__, __LINE__, (now & b.bit) ? "NEW" : "END", b.name);
    s->event_echo = (s->event_echo & ~b.bit) | (now & b.bit);
  }
}

int writer_init(Writer& w, const char* folder) {
  if (w.state) {
    // A second init starts the writer afresh.
    std::lock_guard<std::mutex> g(w.state->lock);
    close_file(w);
  } else {
    void* block = QVA_MALLOC(sizeof(write_avi_t));
    if (!block) return 0;
    w.state = new (block) write_avi_t();
  }
  write_avi_t* s = w.state;
  std::lock_guard<std::mutex> g(s->lock);
  s->open = 0;
  s->event_echo = 0;
  s->max_seconds = kMaxFileSeconds;
  std::snprintf(s->folder, sizeof s->folder, "%s", folder);
  for (auto& ch : s->ch) {
    ch = avi_channel_t{};
    ch.file_id = -1;
  }
  w.NowAvi_NumOfCh = 1;
  std::memset(w.s_stream_name, 0, sizeof w.s_stream_name);
  w.failed_writes = 0;
  write_util_check_dir(s->folder);
  return 1;
}

int writer_open(Writer& w) {
  if (!w.state) return 0;
  std::lock_guard<std::mutex> g(w.state->lock);
  std::printf("%s::%d %s\n", __FILE__, __LINE__, open_msg(w));
  write_avi_t* s = w.state;
  if (s->open) return 0;
  const int last = write_util_get_last_file_id(s->folder, w.s_stream_name[0]);
  s->ch[0].file_id = last < 0 ? -1 : last;
  open_files(w);
  s->open = 1;
  return 1;
}

int writer_close(Writer& w, bool clear_open) {
  if (!w.state) return 0;
  std::lock_guard<std::mutex> g(w.state->lock);
  if (clear_open) std::printf("%s::%d %s\n", __FILE__, __LINE__, close_msg(w));
  write_avi_t* s = w.state;
  if (!s->open) return 0;
  if (clear_open) s->open = 0;
  close_file(w);
  return 1;
}

int writer_data(Writer& w, const qv_fsh_t& h, uint8_t* record) {
  if (!w.state || !record) return 0;
  write_avi_t* s = w.state;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->open) return 0;
  avi_channel_t* ch = s->ch;
  const bool iframe = h.vop_type == 1;
  if (!ch[0].avi) {
    // A writer left without a file (it could not be created, or its
    // writes kept failing) tries a new one at the next I-picture.
    if (!(iframe && h.v_length)) return 0;
    open_files(w);
    if (!ch[0].avi) return 0;
  }

  if (h.a_length && (ch[0].started || ch[1].started)) {
    if (!count_write(w, AVI_write_audio(ch[0].avi, record + kHeaderBytes + h.v_length, h.a_length))) return 1;
  }
  if (h.v_length == 0 && h.a_length) return 0;

  const int c = h.v_ch_id_l;
  if (c >= kChannels) return 0;
  if (!ch[c].started && !iframe) return 0;
  ch[c].started = 1;
  if (!w.event && iframe && c < 2) {
    const int reader = normal_reader();
    w.last_IFRAME_popid[c] = reader < 0 ? 0 : data_queue_get_popid(reader);
    w.iframe_seen[c] = reader >= 0;
  }

  if (h.v_length && h.codec_type == 1) {
    const uint64_t t = static_cast<uint64_t>(h.time) * 1000 + h.msec;
    const uint64_t p = ch[c].last_ms;
    const bool count_changed = _XApp_Cam_ChannelChanged(w.NowAvi_NumOfCh) != 0;
    if ((p && t - p + 1000 > 3000) || count_changed) {
      if (count_changed) {
        std::printf("%s:%d:: NowAvi_NumOfCh has been changed! %d -> %d\n", __FILE__, __LINE__, w.NowAvi_NumOfCh,
                    _XApp_Cam_ChannelTotal());
      } else if (w.event) {
        std::printf("%s:%d:: System time has been changed! timediff:%ld, old:%ld, new:%ld\n", __FILE__, __LINE__,
                    static_cast<long>(t - p), static_cast<long>(p), static_cast<long>(t));
      } else {
        std::printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", __FILE__, __LINE__,
                    static_cast<long long>(t - p), static_cast<long long>(p), static_cast<long long>(t));
      }
      if (w.event) {
        // The running event is measured on the clock as it is now.
        const uint32_t now = static_cast<uint32_t>(plat::time(nullptr));
        const uint32_t bits = get_event_status();
        if (bits & QV_EVENT_TYPE_GSENSOR)
          set_event_gsensor_endtime(1, now);
        else if (bits & QV_EVENT_TYPE_MOTION)
          set_event_motion_endtime(1, now);
        set_event_endtime(now);
      }
      close_file(w);
      open_files(w);
      return 1;
    }
    ch[c].last_ms = t;
    if (ch[c].first_ms == 0) ch[c].first_ms = t;
    uint8_t* video = record + kHeaderBytes;
    if (c == 0) {
      const int r = AVI_write_frame(ch[0].avi, video, h.v_length, iframe);
      if (r != 0 && !w.event)
        std::printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", __FILE__, __LINE__);
      if (!count_write(w, r)) return 1;
      if (!count_write(w, AVI_write_data(ch[0].avi, &h, kHeaderBytes))) return 1;
    } else if (w.NowAvi_NumOfCh > 1) {
      if (!count_write(w, AVI_write_frame_ch2(ch[0].avi, video, h.v_length, iframe))) return 1;
      if (!count_write(w, AVI_write_data_ch2(ch[0].avi, &h, kHeaderBytes))) return 1;
    }
  }

  bool due = false;
  if (write_util_difftimeval(ch[c].start.sec, h.time) > s->max_seconds) {
    if (ch[c].start.sec > 0)
      due = true;
    else
      ch[c].start = {h.time, static_cast<uint32_t>(h.msec) * 1000};
  }

  log_event_echo(s);

  // A second ends on its last frame; a record without a rate ends one on
  // every frame.
  const bool end_of_second = h.fps == 0 || static_cast<int>(h.fld_cnt) == static_cast<int>(h.fps) - 1;
  if (due && end_of_second) {
    int replay = 0;
    const int reader = w.event ? -1 : normal_reader();
    const bool rewind = replay_position(w, reader, &replay);
    close_file(w);
    open_files(w);
    if (rewind) data_queue_set_popid(reader, replay - 1);
  }

  if (c == 0 && iframe) update_header(w);
  return 1;
}

}  // namespace

int write_avi1_rename(const char* old_path, char* out, size_t size, const struct timeval* start, uint64_t,
                      int cameras) {
  constexpr size_t kTempName = 12;  // "ch1_NNNN.avi"
  if (!old_path || !out || size == 0) return 0;
  out[0] = '\0';
  const size_t len = std::strlen(old_path);
  if (len < kTempName || len >= size) return 0;
  char ext[4];
  std::memcpy(ext, old_path + len - 3, 4);
  char folder[64];
  write_util_get_folder_name(old_path, folder, sizeof folder);
  const char letter = static_cast<char>(write_util_get_postfix(folder));
  time_t seconds = start ? start->tv_sec : 0;
  if (seconds == 0) {
    std::printf("############# Get TimeOfDay ########################");
    struct timeval now{};
    plat::gettimeofday(&now);
    seconds = now.tv_sec;
  }
  struct tm when{};
  ::gmtime_r(&seconds, &when);
  const size_t keep = len - kTempName;
  std::memcpy(out, old_path, keep);
  if (_XApp_FileNamePolicy_ToStr(out + keep, size - keep, &when, letter, cameras, ext) != 0) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int write_avi1_init(void) { return writer_init(g_normal, board_paths::kSdNormalDir); }
int write_avi1_msg_open(void) { return writer_open(g_normal); }
int write_avi1_msg_close(void) { return writer_close(g_normal, true); }
int write_avi1_data(qv_fsh_t fsh, uint8_t* record) { return writer_data(g_normal, fsh, record); }

int write_avi1_event_init(void) { return writer_init(g_event, board_paths::kSdEventDir); }
int write_avi1_event_msg_open(void) { return writer_open(g_event); }
int write_avi1_event_msg_close(void) { return writer_close(g_event, true); }
int write_avi1_event_data(qv_fsh_t fsh, uint8_t* record) { return writer_data(g_event, fsh, record); }

int write_avi1_event_set_path(uint32_t event_bits) {
  if (!g_event.state) return 0;
  const char* folder = (event_bits & QV_EVENT_TYPE_MANUAL)    ? board_paths::kSdManualDir
                       : (event_bits & QV_EVENT_TYPE_MOTION)  ? board_paths::kSdParkDir
                       : (event_bits & QV_EVENT_TYPE_GSENSOR) ? board_paths::kSdEventDir
                                                              : board_paths::kSdNormalDir;
  {
    std::lock_guard<std::mutex> g(g_event.state->lock);
    std::snprintf(g_event.state->folder, sizeof g_event.state->folder, "%s", folder);
  }
  write_util_check_dir(folder);
  return 1;
}

int write_avi1_check_ready(void) { return g_normal.state && g_normal.state->open ? 1 : 0; }
int write_avi1_event_check_ready(void) { return g_event.state && g_event.state->open ? 1 : 0; }
int get_max_normal_recording_time(void) {
  return g_normal.state ? static_cast<int>(g_normal.state->max_seconds) : 0;
}
int get_max_event_recording_time(void) { return g_event.state ? static_cast<int>(g_event.state->max_seconds) : 0; }
int close_avi1_files(void) { return writer_close(g_normal, false); }
int close_avi1_event_files(void) { return writer_close(g_event, false); }
