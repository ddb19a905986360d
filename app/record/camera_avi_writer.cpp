#include "record/camera_avi_writer.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "avi/avilib.h"
#include "encoder/encoder_audio.h"
#include "encoder/encoder_video.h"
#include "event/event_manager.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "record/qva_avi.h"
#include "record/record_manager.h"
#include "record/write_util.h"
#include "system/config.h"
#include "system/device_table.h"

namespace {

constexpr int kChannels = 4;
constexpr uint32_t kMaxFileSeconds = 59;
constexpr int kHeaderBytes = sizeof(qv_fsh_t);
constexpr size_t kStreamBuffer = 10240;
// Chunk writes failing one after another before a file is given up.
constexpr int kMaxFailedWrites = 5;
// A shorter file is no recording while an event takes over.
constexpr uint64_t kEventTakeoverMinMs = 8000;
constexpr const char* kFourcc = "H264";
constexpr const char* kExtension = "avi";

}  // namespace

struct camera_channel_t {
  int file_id;       // 0-9999, -1 before the first file
  uint32_t started;  // an I-frame of this camera is in the file
  char prefix[16];   // "ch<N>"
  char path[256];
  struct {
    uint32_t sec;
    uint32_t usec;
  } start;
  uint64_t first_ms;
  uint64_t last_ms;
  avi_file_t* avi;     // the AVI library's file
  qva_avi_file_t mux;  // the muxer's file (open while mux.fp is set)
  const char* fourcc;
  uint8_t channel;
  uint8_t resolution;
  uint32_t fps;
  uint32_t width;
  uint32_t height;
  qva_avi_audio_param_t audio;
  uint32_t event_bits;  // the muxer's event twin: the event bits at the open
  int failed_writes;
  // An AVI1 file named without its final header (the card refused it): it
  // is finished from its own chunks once the card takes writes again.
  char unfinished[256];
};

struct camera_avi_state_t {
  std::mutex lock;  // open, close, data, set path
  std::atomic<uint32_t> open{0};
  uint32_t event_echo = 0;
  uint32_t max_seconds = kMaxFileSeconds;
  char folder[256] = {};
  int cameras = 0;  // files opened per open, MAX_CAMERA_CHANNEL at the open
  camera_channel_t ch[kChannels] = {};
};

namespace {

bool muxer(const camera_avi_writer_t* w) { return w->kind->backend == CameraAviBackend::kMuxer; }

bool has_file(const camera_avi_writer_t* w, const camera_channel_t& ch) {
  return muxer(w) ? ch.mux.fp != nullptr : ch.avi != nullptr;
}

void reset_times(camera_channel_t& ch) {
  ch.started = 0;
  ch.start = {0, 0};
  ch.first_ms = 0;
  ch.last_ms = 0;
  ch.failed_writes = 0;
}

// "<folder>/ch<N>_NNNN.avi" of the channel's id into its path.
bool temporary_name(const camera_avi_state_t* s, camera_channel_t& ch) {
  char path[sizeof ch.path];
  const int n = std::snprintf(path, sizeof path, "%s/%s_%04d.%s", s->folder, ch.prefix, ch.file_id, kExtension);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  std::memcpy(ch.path, path, sizeof path);
  return true;
}

// Creates the muxer's stream under the next free temporary name (w+x: an
// id whose file exists is skipped) and starts the file on it.
bool create_muxer_file(camera_avi_writer_t* w, camera_channel_t& ch) {
  camera_avi_state_t* s = w->state;
  for (int tries = 0; tries <= kRecordFileIdMax; ++tries) {
    ch.file_id = write_util_get_next_file_id(ch.file_id);
    if (!temporary_name(s, ch)) break;
    write_util_check_dir(s->folder);
    FILE* fp = plat::fopen(ch.path, w->kind->event ? "w+bx" : "w+x");
    if (!fp) {
      if (errno == EEXIST) continue;
      break;
    }
    std::setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
    if (const int fd = plat::fileno(fp); fd >= 0) ::fcntl(fd, F_SETFL, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC);
    if (w->kind->event) ch.event_bits = get_event_status();
    ch.mux = qva_avi_file_t{};
    ch.mux.fp = fp;
    const qva_avi_stream_param_t stream = {ch.fourcc, ch.channel, static_cast<float>(ch.fps),
                                           static_cast<int>(ch.width), static_cast<int>(ch.height)};
    if (qva_make_avi_file_init(&ch.mux, &stream, &ch.audio) == 0) return true;
    // Not even the header reached the card: nothing to keep.
    std::fclose(fp);
    ch.mux.fp = nullptr;
    plat::unlink(ch.path);
    break;
  }
  std::printf("ERROR File open : %s\n", ch.path);
  ch.path[0] = '\0';
  return false;
}

bool create_library_file(camera_avi_writer_t* w, camera_channel_t& ch) {
  camera_avi_state_t* s = w->state;
  for (int tries = 0; tries <= kRecordFileIdMax; ++tries) {
    ch.file_id = write_util_get_next_file_id(ch.file_id);
    if (!temporary_name(s, ch)) break;
    write_util_check_dir(s->folder);
    ch.avi = AVI_open_output_file(ch.path);
    if (ch.avi) break;
    if (AVI_errno != AVI_ERR_OPEN || errno != EEXIST) break;
  }
  if (!ch.avi) {
    std::printf("ERROR File open : %s\n", ch.path);
    ch.path[0] = '\0';
    return false;
  }
  char folder_name[64];
  write_util_get_folder_name(s->folder, folder_name, sizeof folder_name);
  AVI_set_video(ch.avi, static_cast<int>(ch.width), static_cast<int>(ch.height), ch.fps, ch.fourcc);
  AVI_set_audio(ch.avi, 1, EncoderAudioGetSpeed(), EncoderAudioGetSampleSize(), 1);
  AVI_set_user(ch.avi, write_util_get_event_type(folder_name));
  return true;
}

void close_file(camera_avi_writer_t* w, int c);

// The library rebuilds the index of the file from its chunks and writes
// the final header, so readers see every chunk that reached the card.
void finish_unfinished(camera_channel_t& ch) {
  if (!ch.unfinished[0]) return;
  avi_file_t* avi = AVI_open_input_file(ch.unfinished, 1, 1);
  if (avi && AVI_close(avi) == 0)
    std::printf("%s:%d:: %s finished\n", __FILE__, __LINE__, ch.unfinished);
  else
    std::printf("%s:%d:: %s cannot be finished: %s\n", __FILE__, __LINE__, ch.unfinished, AVI_strerror());
  ch.unfinished[0] = '\0';
}

// A header the card did not take leaves the handle refusing every chunk:
// the file ends as it stands and the camera's next I-frame opens a new one.
void update_header(camera_avi_writer_t* w, int c) {
  camera_channel_t& ch = w->state->ch[c];
  if (!ch.avi || AVI_update_header(ch.avi) == 0) return;
  std::printf("%s:%d:: AVI header write failed (%s), closing %s\n", __FILE__, __LINE__, AVI_strerror(), ch.path);
  close_file(w, c);
}

void open_file(camera_avi_writer_t* w, int c) {
  camera_channel_t& ch = w->state->ch[c];
  ch.resolution = static_cast<uint8_t>(CfgReadRecordResolution(c));
  ch.fps = static_cast<uint32_t>(CfgReadRecordFPS(c));
  uint16_t size[2] = {0, 0};
  EncoderVideoGetEncSize(size, ch.resolution, CfgReadSystemVideoFormat());
  ch.width = size[0];
  ch.height = size[1];
  ch.fourcc = kFourcc;
  ch.channel = static_cast<uint8_t>(c);
  if (muxer(w))
    std::printf("[%s:%d] CH(%d), res=%d, fps=%d, src.w=%d, src.h=%d\n", __FILE__, __LINE__, c,
                static_cast<int>(ch.resolution), static_cast<int>(ch.fps), static_cast<int>(ch.width),
                static_cast<int>(ch.height));
  // The sound as it is captured: mono PCM at the capture's rate and size.
  ch.audio = {1, 0, 1, 1, EncoderAudioGetSpeed(), EncoderAudioGetSampleSize()};
  const bool created = muxer(w) ? create_muxer_file(w, ch) : create_library_file(w, ch);
  reset_times(ch);
  if (!created) return;
  if (!muxer(w)) {
    update_header(w, c);
    if (!ch.avi) return;
    finish_unfinished(ch);
  }
  std::printf("\033[1;32m[FILE  OPEN] %s\n\033[0m", ch.path);
}

void close_file(camera_avi_writer_t* w, int c) {
  camera_channel_t& ch = w->state->ch[c];
  if (!has_file(w, ch)) return;
  bool remove = false;
  bool unfinished = false;
  uint32_t duration = 0;
  if (muxer(w)) {
    remove = qva_make_avi_file_complete(&ch.mux) != 0;
    duration = qva_avi_duration_ms(&ch.mux);
  } else {
    const uint64_t span = ch.last_ms >= ch.first_ms ? ch.last_ms - ch.first_ms : 0;
    duration = static_cast<uint32_t>(span);
    // Less than a second of video is no recording; nor is a short file
    // that ends because an event file takes over.
    remove = static_cast<double>(AVI_video_frames(ch.avi)) < static_cast<double>(ch.fps) ||
             (span < kEventTakeoverMinMs && is_record_status_event());
    unfinished = AVI_close(ch.avi) != 0 && AVI_errno == AVI_ERR_CLOSE;
    if (unfinished)
      std::printf("%s:%d:: %s not finished (%s): named as far as written\n", __FILE__, __LINE__, ch.path,
                  AVI_strerror());
    ch.avi = nullptr;
  }

  if (remove) {
    std::printf("%s::%d >> Nothing in the file so delete %s\n", __FILE__, __LINE__, ch.path);
    if (plat::unlink(ch.path) != 0)
      std::perror("ERROR __delete_next_file() unlink : ");
    else
      ch.path[0] = '\0';
    return;
  }
  const struct timeval start = {static_cast<time_t>(ch.start.sec), static_cast<suseconds_t>(ch.start.usec)};
  char name[256];
  if (!write_util_rename(ch.path, name, sizeof name, ch.start.sec ? &start : nullptr, duration) ||
      !write_util_get_free_name(name, sizeof name)) {
    std::printf("[%s:%d] error : %s\n", __FILE__, __LINE__, "no free name");
    return;
  }
  std::printf("\033[1;32m[FILE CLOSE] %s\n\033[0m", name);
  const bool renamed = plat::rename(ch.path, name) == 0;
  if (!renamed) std::printf("[%s:%d] error : %s\n", __FILE__, __LINE__, std::strerror(errno));
  if (unfinished) std::snprintf(ch.unfinished, sizeof ch.unfinished, "%s", renamed ? name : ch.path);
}

// Counts a chunk write of channel c; after a run of failures its file is
// given up. True while the file is kept.
bool count_write(camera_avi_writer_t* w, int c, bool ok) {
  camera_channel_t& ch = w->state->ch[c];
  if (ok) {
    ch.failed_writes = 0;
    return true;
  }
  if (++ch.failed_writes < kMaxFailedWrites) return true;
  std::printf("%s:%d:: %d AVI writes failed, closing %s\n", __FILE__, __LINE__, ch.failed_writes, ch.path);
  close_file(w, c);
  return false;
}

void log_event_echo(camera_avi_state_t* s) {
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

bool write_audio(camera_avi_writer_t* w, camera_channel_t& ch, const uint8_t* data, size_t bytes) {
  if (muxer(w)) return qva_make_h264_audio_stream(&ch.mux, data, bytes) == 0;
  return AVI_write_audio(ch.avi, data, static_cast<long>(bytes)) == 0;
}

// The frame and its header copy into channel c's file. False when the file
// was given up.
bool write_frame(camera_avi_writer_t* w, int c, const qv_fsh_t& h, const uint8_t* video, uint64_t t) {
  camera_channel_t& ch = w->state->ch[c];
  if (muxer(w)) {
    ch.mux.avi.current_ms = static_cast<int64_t>(t);
    if (!count_write(w, c, qva_make_h264_stream(&ch.mux, video, h.v_length) == 0)) return false;
    return count_write(w, c, qva_make_h264_data_stream(&ch.mux, &h, kHeaderBytes) == 0);
  }
  if (!count_write(w, c, AVI_write_frame(ch.avi, video, h.v_length, h.vop_type == 1) == 0)) return false;
  return count_write(w, c, AVI_write_data(ch.avi, &h, kHeaderBytes) == 0);
}

}  // namespace

int camera_avi_init(camera_avi_writer_t* w, const char* folder) {
  if (w->state) {
    std::lock_guard<std::mutex> g(w->state->lock);
    for (int c = 0; c < kChannels; ++c) close_file(w, c);
  } else {
    void* block = QVA_MALLOC(sizeof(camera_avi_state_t));
    if (!block) return 0;
    w->state = new (block) camera_avi_state_t();
  }
  camera_avi_state_t* s = w->state;
  std::lock_guard<std::mutex> g(s->lock);
  s->open = 0;
  s->event_echo = 0;
  s->max_seconds = kMaxFileSeconds;
  s->cameras = 0;
  std::snprintf(s->folder, sizeof s->folder, "%s", folder);
  for (int c = 0; c < kChannels; ++c) {
    camera_channel_t& ch = s->ch[c];
    ch = camera_channel_t{};
    ch.file_id = -1;
    // Each camera numbers its files on its own, from the first open on.
    std::snprintf(ch.prefix, sizeof ch.prefix, "ch%d", c + 1);
  }
  w->s_new_file_flag = 0;
  write_util_check_dir(s->folder);
  return 1;
}

int camera_avi_open(camera_avi_writer_t* w) {
  camera_avi_state_t* s = w->state;
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  std::printf("%s::%d %s\n", __FILE__, __LINE__, w->kind->event ? ">>MSG_OPEN_AVI_EV" : ">>MSG_OPEN_AVX");
  if (s->open) return 0;
  s->cameras = MAX_CAMERA_CHANNEL < 1 ? 1 : MAX_CAMERA_CHANNEL > kChannels ? kChannels : MAX_CAMERA_CHANNEL;
  for (int c = 0; c < s->cameras; ++c) {
    camera_channel_t& ch = s->ch[c];
    const int last = write_util_get_last_file_id(s->folder, ch.prefix);
    ch.file_id = last < 0 ? -1 : last;
    open_file(w, c);
  }
  w->s_new_file_flag = 0;
  s->open = 1;
  return 1;
}

int camera_avi_close(camera_avi_writer_t* w) {
  camera_avi_state_t* s = w->state;
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  std::printf("%s::%d %s\n", __FILE__, __LINE__, w->kind->event ? ">>MSG_CLOSE_AVI_EV" : ">>MSG_CLOSE_AVI");
  if (!s->open) return 0;
  s->open = 0;
  for (int c = 0; c < kChannels; ++c) {
    close_file(w, c);
    if (!muxer(w)) finish_unfinished(s->ch[c]);
  }
  return 1;
}

int camera_avi_data(camera_avi_writer_t* w, const qv_fsh_t& h, uint8_t* record) {
  camera_avi_state_t* s = w->state;
  if (!s || !record) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->open) return 0;
  const int c = h.v_ch_id_l;
  if (c >= s->cameras) return 0;
  camera_channel_t& ch = s->ch[c];
  const bool iframe = h.vop_type == 1;
  if (!has_file(w, ch)) {
    // A camera left without a file (it could not be created, or its
    // writes kept failing) tries a new one at its next I-frame.
    if (!(iframe && h.v_length)) return 0;
    open_file(w, c);
    if (!has_file(w, ch)) return 0;
  }
  if (!ch.started && !iframe) return 0;

  if (h.a_length) {
    const uint8_t* pcm = record + kHeaderBytes + h.v_length;
    for (int k = 0; k < s->cameras; ++k)
      if (has_file(w, s->ch[k])) count_write(w, k, write_audio(w, s->ch[k], pcm, h.a_length));
    if (h.v_length == 0) return 0;
    if (!has_file(w, ch)) return 1;
  }

  ch.started = 1;
  if (h.v_length && h.codec_type == 1) {
    const uint64_t t = uint64_t{h.time} * 1000 + h.msec;
    const uint64_t p = ch.last_ms;
    if (w->kind->clock_jump && p && t - p + 1000 > 3000) {
      if (w->kind->event)
        std::printf(
            "%s:%d:: System time has been changed! timediff:%ld, "
            "old:%ld, new:%ld\n",
            __FILE__, __LINE__, static_cast<long>(t - p), static_cast<long>(p), static_cast<long>(t));
      else
        std::printf(
            "%s:%d:: System time has been changed! timediff:%lld, "
            "old:%lld, new:%lld\n",
            __FILE__, __LINE__, static_cast<long long>(t - p), static_cast<long long>(p), static_cast<long long>(t));
      close_file(w, c);
      open_file(w, c);
      return 1;
    }
    ch.last_ms = t;
    if (ch.first_ms == 0) ch.first_ms = t;
    if (!write_frame(w, c, h, record + kHeaderBytes, t)) return 1;
  }

  bool due = false;
  if (write_util_difftimeval(ch.start.sec, h.time) > s->max_seconds) {
    if (ch.start.sec > 0)
      due = true;
    else
      ch.start = {h.time, static_cast<uint32_t>(h.msec) * 1000};
  }
  log_event_echo(s);

  // A second ends on its last frame; a record without a rate ends one on
  // every frame.
  const bool end_of_second = h.fps == 0 || static_cast<int>(h.fld_cnt) == static_cast<int>(h.fps) - 1;
  const bool other_changed = (w->s_new_file_flag & ~(1u << c)) != 0;
  if ((due || other_changed) && end_of_second) {
    close_file(w, c);
    open_file(w, c);
    w->s_new_file_flag |= 1u << c;
    if ((w->s_new_file_flag & 3u) == 3u) w->s_new_file_flag = 0;
    return 1;
  }
  if (!muxer(w) && iframe) update_header(w, c);
  return 1;
}

int camera_avi_set_path(camera_avi_writer_t* w, uint32_t event_bits) {
  camera_avi_state_t* s = w->state;
  if (!s) return 0;
  const char* folder = (event_bits & QV_EVENT_TYPE_MANUAL)    ? board_paths::kSdManualDir
                       : (event_bits & QV_EVENT_TYPE_MOTION)  ? board_paths::kSdParkDir
                       : (event_bits & QV_EVENT_TYPE_GSENSOR) ? board_paths::kSdEventDir
                                                              : board_paths::kSdNormalDir;
  {
    std::lock_guard<std::mutex> g(s->lock);
    std::snprintf(s->folder, sizeof s->folder, "%s", folder);
  }
  write_util_check_dir(folder);
  return 1;
}

int camera_avi_check_ready(const camera_avi_writer_t* w) { return w->state && w->state->open ? 1 : 0; }

uint32_t camera_avi_file_event_bits(const camera_avi_writer_t* w, int channel) {
  camera_avi_state_t* s = w->state;
  if (!s || channel < 0 || channel >= kChannels) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  return has_file(w, s->ch[channel]) ? s->ch[channel].event_bits : 0;
}
