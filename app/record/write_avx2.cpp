#include "record/write_avx2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "event/event_manager.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "record/av2_file.h"
#include "record/record_manager.h"
#include "record/write_avx_index.h"
#include "record/write_avx_state.h"
#include "record/write_util.h"
#include "system/device_table.h"

namespace {

constexpr size_t kStreamBuffer = 10240;
// The time-index header buffer: a TIH with room for two TI records.
constexpr size_t kTiHeaderBytes = sizeof(TIH) + 2 * sizeof(TI);
// Records that could not be written whole, one after another, before the
// file is given up.
constexpr int kMaxFailedWrites = 5;
// A video frame this much older than its channel's last one in the file
// shows that the clock was set back.
constexpr uint64_t kClockBackMs = 1000;
// One writer: its state and what its module keeps beside it.
struct Writer {
  const bool event;
  const char* const ti_label;
  const char* const ti_missing;
  write_avx_t* s = nullptr;
  uint64_t last_ms[kIndexChannels] = {};  // each channel's last video frame in the file
  int failed_writes = 0;
};

Writer g_normal{false, "TI_START", "%s::%d TI is NULL!!\n"};
Writer g_event{true, "EV_TI_START", "%s::%d EV TI is NULL!!\n"};

int& current_id(write_avx_t* s) { return s->file_id[s->path_type]; }

uint64_t frame_ms(const qv_fsh_t& h) { return uint64_t{h.time} * 1000 + h.msec; }

// The writers' share of the card: 60 % of its size.
uint64_t space_budget(const char* folder) {
  char mount[64];
  struct ::statfs fs;
  if (!write_util_parse_mount_point(folder, mount, sizeof mount) || plat::statfs(mount, &fs) != 0) return 0;
  return uint64_t{fs.f_blocks} * static_cast<uint64_t>(fs.f_bsize) / 10 * 6;
}

void free_buffers(write_avx_t* s) {
  if (s->ti_header) QVA_FREE(s->ti_header);
  if (s->ifi_header) QVA_FREE(s->ifi_header);
  s->ti_header = nullptr;
  s->ifi_header = nullptr;
}

void reset_file_state(Writer& w) {
  write_avx_t* s = w.s;
  s->start_sec = 0;
  s->start_usec = 0;
  s->ti_started = 0;
  std::memset(w.last_ms, 0, sizeof w.last_ms);
  w.failed_writes = 0;
}

// Creates the next file under the next id whose temporary name holds no
// file (an unrepaired recording, the other writer's open file), with its
// header and its index buffers. False when no file could be created: the
// id stays where it was.
bool begin_file(Writer& w) {
  write_avx_t* s = w.s;
  int& id = current_id(s);
  FILE* fp = nullptr;
  char path[sizeof s->file_name];
  for (int tries = 0; tries <= kRecordFileIdMax && !fp; ++tries) {
    id = write_util_get_next_file_id(id);
    const int n = std::snprintf(path, sizeof path, "%s/%s_%04d.%s", s->folder, kRecordAv2Prefix, id,
                                kRecordAv2Extension);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) break;
    write_util_check_dir(s->folder);
    fp = plat::fopen(path, "w+x");
    if (!fp && errno != EEXIST) break;
  }
  if (!fp) {
    std::printf("ERROR File open : %s\n", path);
    id = write_util_get_prev_file_id(id);
    return false;
  }
  // The buffer is set before the first write, as stdio wants it.
  std::setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
  s->sfh = {kSfhMagic, kSfhVersion, kSfhFlags, 0};
  if (std::fwrite(&s->sfh, 1, sizeof s->sfh, fp) != sizeof s->sfh)
    std::printf("%s::%d : ERROR write avx2 header!\n", __FILE__, __LINE__);
  std::memcpy(s->file_name, path, sizeof path);
  s->fp_avx = fp;
  if (const int fd = plat::fileno(fp); fd >= 0) ::fcntl(fd, F_SETFL, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC);
  std::printf("[OPEN]  Path = %s\n", path);

  free_buffers(s);
  s->ti_header = static_cast<TIH*>(QVA_MALLOC(kTiHeaderBytes));
  s->ifi_header = static_cast<IFIH*>(QVA_MALLOC(kAv2IndexBytes));
  if (s->ti_header) *s->ti_header = {kTihMagic, kIndexVersion, 0, 0};
  if (s->ifi_header) *s->ifi_header = {kIfihMagic, kIndexVersion, 0, 0};
  reset_file_state(w);
  return true;
}

// A file whose end could not be written is finished from what reached the
// card; when even that fails it keeps its temporary name for the repair at
// the next start.
void finish_from_card(Writer& w) {
  write_avx_t* s = w.s;
  const int fd = plat::open(s->file_name, O_RDWR);
  if (fd < 0) std::printf("%s:%d:: cannot open %s: %s\n", __FILE__, __LINE__, s->file_name, std::strerror(errno));
  int r = av2_finish_from_bytes(fd, s->file_name, static_cast<uint32_t>(current_id(s)), nullptr);
  struct ::stat st;
  // Not even the header reached the card: nothing to keep.
  if (r == AV2_FINISH_LEFT && plat::stat(s->file_name, &st) == 0 && st.st_size <= static_cast<off_t>(sizeof(SFH)))
    r = av2_delete_recording(s->file_name) ? AV2_FINISH_DELETED : AV2_FINISH_LEFT;
  if (r == AV2_FINISH_DELETED) {
    s->file_name[0] = '\0';
    current_id(s) = write_util_get_prev_file_id(current_id(s));
  } else if (r == AV2_FINISH_LEFT) {
    std::printf("%s:%d:: %s not finished, it keeps its name\n", __FILE__, __LINE__, s->file_name);
  }
}

// Writes the index and the header and closes the file; then it gets its
// final name or, when it holds nothing worth keeping, is deleted.
void end_file(Writer& w) {
  write_avx_t* s = w.s;
  FILE* fp = s->fp_avx;
  if (!fp) {
    free_buffers(s);
    return;
  }
  const uint32_t n = s->ifi_header ? s->ifi_header->nNextIndex : 0;
  const off_t p = ftello(fp);
  bool remove = false;
  if (p >= 0 && p <= static_cast<off_t>(sizeof(SFH)))
    remove = true;
  else if (!s->ti_started)
    remove = true;
  // A short normal file that an event file takes over from: its frames are
  // in the event file's pre-event part.
  else if (!w.event && n < static_cast<uint32_t>(MAX_CAMERA_CHANNEL) * 8 && is_record_status_event())
    remove = true;
  if (remove)
    std::printf(
        ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>__close_avx2_files :: remove :%s, ifi cnt:%d "
        "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n",
        s->file_name, static_cast<int>(n));
  else
    std::printf(
        "===========================write_avx2->ifi_header->nNextIndex:%d"
        "=============================================\n",
        static_cast<int>(n));

  bool written = p >= 0 && s->ifi_header;
  if (written) {
    s->sfh.index_offset = static_cast<uint64_t>(p);
    const size_t bytes = sizeof(IFIH) + n * sizeof(IFI);
    if (std::fwrite(s->ifi_header, 1, bytes, fp) != bytes) {
      std::printf("%s::%d : ERROR write avx2 ifi at the end of avs file!\n", __FILE__, __LINE__);
      written = false;
    }
  }
  if (written && (fseeko(fp, 0, SEEK_SET) != 0 || std::fwrite(&s->sfh, 1, sizeof s->sfh, fp) != sizeof s->sfh)) {
    std::printf("%s::%d : ERROR write avx2 header!\n", __FILE__, __LINE__);
    written = false;
  }
  if (std::ferror(fp)) written = false;
  s->fp_avx = nullptr;
  if (std::fclose(fp) != 0) {
    std::perror("ERROR Close write_avx2->fp_avx : ");
    written = false;
  }

  if (remove) {
    if (av2_delete_recording(s->file_name)) {
      s->file_name[0] = '\0';
      current_id(s) = write_util_get_prev_file_id(current_id(s));
    }
  } else if (!written) {
    finish_from_card(w);
  } else {
    const struct timeval start = {static_cast<time_t>(s->start_sec), static_cast<suseconds_t>(s->start_usec)};
    av2_name_recording(s->file_name, &start,
                       av2_duration_ms(static_cast<uint32_t>(s->start_sec), s->start_usec / 1000, s->ti.time,
                                       s->ti.msec));
  }
  free_buffers(s);
}

// Ends the file and starts the next; the writer stays open. The caller
// holds the lock.
int next_file(Writer& w) {
  if (!w.s->open) return 0;
  end_file(w);
  if (!begin_file(w)) reset_file_state(w);
  return 1;
}

// A card that no longer takes writes: the file ends as it stands and the
// next I-frame starts a new one.
void give_up(Writer& w, int error) {
  write_avx_t* s = w.s;
  std::printf("%s:%d:: writes to %s fail (%s): the file ends here\n", __FILE__, __LINE__, s->file_name,
              std::strerror(error));
  FILE* fp = s->fp_avx;
  s->fp_avx = nullptr;
  std::fclose(fp);
  finish_from_card(w);
  free_buffers(s);
  reset_file_state(w);
}

// A record that did not go out whole is taken back: the file is cut at the
// record's start, so that the records stay in step, and the record is
// left out. False when the file must be given up: the card is full or
// gone, writes keep failing, or bytes before the record were lost too.
bool take_back(Writer& w, off_t record_start, int error) {
  FILE* fp = w.s->fp_avx;
  if (error == ENOSPC || error == EIO || ++w.failed_writes >= kMaxFailedWrites || record_start < 0) return false;
  std::clearerr(fp);
  std::fflush(fp);
  std::clearerr(fp);
  struct ::stat st;
  const int fd = plat::fileno(fp);
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < record_start) return false;
  return ::ftruncate(fd, record_start) == 0 && fseeko(fp, record_start, SEEK_SET) == 0;
}

int record_lost(Writer& w, off_t record_start, int error) {
  if (!take_back(w, record_start, error)) give_up(w, error);
  return 0;
}

int writer_init(Writer& w, const char* folder) {
  if (w.s) {
    // A second init starts the writer afresh.
    {
      std::lock_guard<std::mutex> g(w.s->lock);
      end_file(w);
    }
    w.s->~write_avx_t();
    new (w.s) write_avx_t();
  } else {
    void* block = QVA_MALLOC(sizeof(write_avx_t));
    if (!block) return 0;
    w.s = new (block) write_avx_t();
  }
  write_avx_t* s = w.s;
  std::snprintf(s->folder, sizeof s->folder, "%s", folder);
  reset_file_state(w);
  write_util_check_dir(s->folder);
  return 1;
}

int writer_open(Writer& w) {
  write_avx_t* s = w.s;
  if (!s) return 0;
  std::printf("%s::%d >>MSG_OPEN_AVX2 :%d\n", __FILE__, __LINE__, static_cast<int>(s->open.load()));
  std::lock_guard<std::mutex> g(s->lock);
  if (s->open) return 0;
  s->space_budget = space_budget(s->folder);
  current_id(s) = write_util_get_last_file_id(s->folder, kRecordAv2Prefix);
  // The writer counts as open also when no file could be created: the
  // next I-frame tries again.
  if (!begin_file(w)) reset_file_state(w);
  s->open = 1;
  return 1;
}

int writer_close(Writer& w) {
  write_avx_t* s = w.s;
  if (!s) return 0;
  std::printf("%s::%d >>MSG_CLOSE_AVX2: %d\n", __FILE__, __LINE__, static_cast<int>(s->open.load()));
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->open) return 0;
  s->open = 0;
  end_file(w);
  reset_file_state(w);
  return 1;
}

int writer_next_file(Writer& w) {
  if (!w.s) return 0;
  std::lock_guard<std::mutex> g(w.s->lock);
  return next_file(w);
}

int writer_data(Writer& w, const qv_fsh_t& h, uint8_t* record) {
  write_avx_t* s = w.s;
  if (!s || !record) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->open) return 0;
  const bool audio_only = h.v_length == 0 && h.a_length != 0;
  const bool iframe = !audio_only && h.vop_type == 1;
  const size_t payload = h.fshlength >= kAv2RecordHeaderBytes ? h.fshlength - kAv2RecordHeaderBytes : 0;
  if (payload < size_t{h.v_length} + h.a_length) {
    std::printf("%s:%d:: record lengths do not add up (fsh:%d, v:%d, a:%d): left out\n", __FILE__, __LINE__,
                static_cast<int>(h.fshlength), static_cast<int>(h.v_length), static_cast<int>(h.a_length));
    return 0;
  }
  if (!s->fp_avx) {
    // No file (it could not be created, or the card stopped taking
    // writes): a new one begins at an I-frame.
    if (!iframe || !begin_file(w)) return 0;
  }

  // Ends that come before the record: it goes into the next file.
  const unsigned c = h.v_ch_id_l;
  const off_t at = ftello(s->fp_avx);
  const char* reason = nullptr;
  if (!audio_only && w.last_ms[c] && frame_ms(h) + kClockBackMs < w.last_ms[c])
    reason = "the clock went back";
  else if (iframe && s->ifi_header && s->ifi_header->nNextIndex >= kAv2IndexEntries)
    reason = "the I-frame index is full";
  else if (at > static_cast<off_t>(sizeof(SFH)) &&
           static_cast<uint64_t>(at) + h.fshlength + kAv2IndexBytes > s->max_size)
    reason = "the file reached its size limit";
  if (reason) {
    std::printf("%s:%d:: %s: next file after %s\n", __FILE__, __LINE__, reason, s->file_name);
    next_file(w);
    if (!s->fp_avx) return 0;
  }

  // A write that failed on the way loses what stdio held at that moment,
  // whatever the counts say: the stream's error flag tells.
  FILE* fp = s->fp_avx;
  const off_t record_start = ftello(fp);
  errno = 0;
  const size_t put = std::fwrite(&h, 1, kAv2RecordHeaderBytes, fp);
  if (put != kAv2RecordHeaderBytes || std::ferror(fp)) {
    const int e = errno;
    std::printf("%s::%d : ERROR write_avx2 :%d, ch:%d, size:%lu\n", __FILE__, __LINE__, static_cast<int>(put),
                static_cast<int>(c), static_cast<unsigned long>(kAv2RecordHeaderBytes));
    return record_lost(w, record_start, e);
  }
  if (payload) {
    errno = 0;
    const size_t done = write_util_write_data(fp, record + kAv2RecordHeaderBytes, payload);
    if (done != payload || std::ferror(fp)) {
      const int e = errno;
      return record_lost(w, record_start, e);
    }
  }
  w.failed_writes = 0;
  if (audio_only) return static_cast<int>(kAv2RecordHeaderBytes);

  const uint64_t offset = static_cast<uint64_t>(record_start) - sizeof(SFH);
  const uint32_t id = static_cast<uint32_t>(current_id(s));
  s->ti.channel_bytes[c] += h.v_length + static_cast<uint32_t>(kAv2RecordHeaderBytes);
  s->ti.time = h.time;
  s->ti.msec = h.msec;
  s->ti.nFileID = id;
  s->ti.nOffset = offset;
  s->ti.fChannelFlag |= 1u << c;
  w.last_ms[c] = frame_ms(h);

  if (!s->ti_started && iframe) {
    if (s->ti_header) {
      dump_ti(&s->ti, w.ti_label);
      std::memcpy(reinterpret_cast<uint8_t*>(s->ti_header) + sizeof(TIH), &s->ti, sizeof s->ti);
      s->ti_header->next += 1;
      s->ti_started = 1;
    } else {
      std::printf(w.ti_missing, __FILE__, __LINE__);
    }
  }
  if (iframe && s->ifi_header && s->ifi_header->nNextIndex < kAv2IndexEntries) {
    s->ifi = {h.time, id, offset, c};
    IFI* entries = reinterpret_cast<IFI*>(reinterpret_cast<uint8_t*>(s->ifi_header) + sizeof(IFIH));
    std::memcpy(&entries[s->ifi_header->nNextIndex], &s->ifi, sizeof s->ifi);
    s->ifi_header->nNextIndex += 1;
  }

  // A file ends on the last frame of a second of channel 0 once 60 s have
  // passed since its first I-frame; a record without a rate ends a second
  // on every frame.
  if (write_util_difftimeval(static_cast<uint32_t>(s->start_sec), h.time) > s->max_seconds) {
    if (s->start_sec <= 0) {
      if (iframe) {
        s->start_sec = static_cast<int32_t>(h.time);
        s->start_usec = static_cast<uint32_t>(h.msec) * 1000;
      }
    } else if (c == 0 && (h.fps == 0 || static_cast<int>(h.fld_cnt) == static_cast<int>(h.fps) - 1)) {
      next_file(w);
    }
  }
  return static_cast<int>(kAv2RecordHeaderBytes);
}

int writer_set_path(Writer& w, uint32_t bits) {
  write_avx_t* s = w.s;
  if (!s) return 0;
  const char* folder = board_paths::kSdNormalDir;
  uint32_t type = 0;
  if (bits & QV_EVENT_TYPE_MANUAL) {
    folder = board_paths::kSdManualDir;
    type = 4;
  } else if (bits & QV_EVENT_TYPE_MOTION) {
    folder = board_paths::kSdParkDir;
    type = 2;
  } else if (bits & QV_EVENT_TYPE_GSENSOR) {
    folder = board_paths::kSdEventDir;
    type = 1;
  }
  {
    std::lock_guard<std::mutex> g(s->lock);
    std::snprintf(s->folder, sizeof s->folder, "%s", folder);
    s->path_type = type;
  }
  write_util_check_dir(folder);
  return 1;
}

}  // namespace

int write_avx2_rename(const char* old_path, char* out, size_t size, const struct timeval* start,
                      uint32_t duration_ms) {
  // The AVI writers' final-name form, the duration in its value field.
  if (out && size) out[0] = '\0';
  return write_util_rename(old_path, out, size, start, duration_ms);
}

int write_avx2_init(void) { return writer_init(g_normal, board_paths::kSdNormalDir); }
int write_avx2_msg_open(void) { return writer_open(g_normal); }
int write_avx2_msg_close(void) { return writer_close(g_normal); }
int write_avx2_data(qv_fsh_t fsh, uint8_t* record) { return writer_data(g_normal, fsh, record); }
int write_avx2_msg_next_file(void) { return writer_next_file(g_normal); }
int write_avx2_check_ready(void) { return g_normal.s && g_normal.s->open ? 1 : 0; }

int write_avx2_event_init(void) { return writer_init(g_event, board_paths::kSdEventDir); }
int write_avx2_event_set_path(uint32_t event_bits) { return writer_set_path(g_event, event_bits); }
int write_avx2_event_msg_open(void) { return writer_open(g_event); }
int write_avx2_event_msg_close(void) { return writer_close(g_event); }
int write_avx2_event_data(qv_fsh_t fsh, uint8_t* record) { return writer_data(g_event, fsh, record); }
int write_avx2_event_msg_next_file(void) { return writer_next_file(g_event); }
int write_avx2_event_check_ready(void) { return g_event.s && g_event.s->open ? 1 : 0; }
