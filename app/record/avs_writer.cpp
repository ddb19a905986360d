/*
 * Records frames into .avs files with two index files beside each, for a normal and an event
 * writer that share this code and differ by their kind. Frames come in through avs_data and are
 * written on the caller's thread; open, close and next file come as direct calls or, like the
 * index appends, as queued commands on the writer's own thread. Both routes meet in the _locked
 * functions, which expect the state's mutex to be held already. create_recording starts a
 * recording, avs_data rolls over to the next one when its time is up, and end_recording removes it
 * or gives it its final name. avs_init has to come first; before it the open, close, data and path
 * calls return 0.
 */
#include "record/avs_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "event/event_manager.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "record/av2_file.h"
#include "record/write_util.h"
#include "system/msg_queue.h"

namespace {

constexpr const char* kPrefix = "zeb";
constexpr const char* kExtension = "avs";
// Compared with "greater than", so a recording that started at second 1000 is still within its
// time at 1059 and due to end from 1060 on.
constexpr uint32_t kMaxFileSeconds = 59;
constexpr size_t kStreamBuffer = 10240;
constexpr off_t kEmptyFileBytes = sizeof(SFH);
// The normal writer keeps recordings of more I-frames than this.
constexpr uint32_t kMinIframeEntries = 19;
constexpr int kRecordHeaderBytes = sizeof(qv_fsh_t);

// Offsets added to the writer's msg_type. They are compared for equality and are no bit mask: 4
// and 8 sent together as 12 would match no case.
enum Command : int32_t {
  kOpen = 0,
  kClose = 1,
  kNextFile = 2,
  kAppendTimeIndex = 4,
  kAppendIframeIndex = 8,
};

bool event(const avs_writer_t* w) { return w->kind->event; }
// A reference into the id slot of the present path_type, so each folder type counts on its own and
// an assignment through it changes the state.
int& current_id(write_avx_t* s) { return s->file_id[s->path_type]; }

// The normal writer's share of the card is 60 %, the event writer's 40 %.
uint64_t space_budget(const avs_writer_t* w) {
  char mount[64];
  struct ::statfs fs;
  // Either failure gives a budget of 0.
  if (!write_util_parse_mount_point(w->s->folder, mount, sizeof mount) || plat::statfs(mount, &fs) != 0) return 0;
  // The product is formed in 64 bits and divided before the share is applied: 1000 blocks of 4096
  // bytes give 409600, times 6 is 2457600 for the normal writer.
  return uint64_t{fs.f_blocks} * static_cast<uint64_t>(fs.f_bsize) / 10 * (event(w) ? 4 : 6);
}

// Appends a record to an index file in one write: true when it went whole.
bool append(int fd, const void* record, size_t bytes) {
  return plat::write(fd, record, bytes) == static_cast<ssize_t>(bytes);
}

void close_index_files(write_avx_t* s, bool remove) {
  if (s->fp_ti >= 0) close_index_file(s->ti_header, sizeof(TIH), s->fp_ti, "Time index", remove ? 1 : 0);
  if (s->fp_ifi >= 0) close_index_file(s->ifi_header, sizeof(IFIH), s->fp_ifi, "Iframe index", remove ? 1 : 0);
  // Descriptors and headers are reset together, since the append code takes a descriptor of 0 or
  // more to mean that its header is mapped.
  s->fp_ti = s->fp_ifi = -1;
  s->ti_header = nullptr;
  s->ifi_header = nullptr;
}

// The index files of the recording's id, their headers mapped; a file that
// cannot be had is left out (its entries are skipped).
void open_index_files(write_avx_t* s) {
  const int id = current_id(s);
  s->fp_ti = open_ti_file(s->folder, id);
  if (s->fp_ti >= 0) {
    s->ti_header = static_cast<TIH*>(get_index_header_mmap(s->fp_ti, sizeof(TIH)));
    if (!s->ti_header) s->fp_ti = -1;  // closed by the mapping's failure
  }
  s->fp_ifi = open_ifi_file(s->folder, id);
  if (s->fp_ifi >= 0) {
    s->ifi_header = static_cast<IFIH*>(get_index_header_mmap(s->fp_ifi, sizeof(IFIH)));
    if (!s->ifi_header) s->fp_ifi = -1;
  }
}

// Creates the recording under the next id whose temporary name holds no
// file, then, whatever became of it, its index files.
void create_recording(avs_writer_t* w) {
  write_avx_t* s = w->s;
  int& id = current_id(s);
  FILE* fp = nullptr;
  char path[sizeof s->file_name] = {};
  // The "x" mode makes the open fail with EEXIST instead of truncating a file, and that error
  // alone moves on to the next id. Any other error, or a path that does not fit, ends the search;
  // the count stops it when every id is taken.
  for (int tries = 0; tries <= kRecordFileIdMax && !fp; ++tries) {
    id = write_util_get_next_file_id(id);
    const int n = std::snprintf(path, sizeof path, "%s/%s_%04d.%s", s->folder, kPrefix, id, kExtension);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) break;
    write_util_check_dir(s->folder);
    fp = plat::fopen(path, "w+x");
    if (!fp && errno != EEXIST) break;
  }
  // Zero marks a recording whose time has not begun. avs_data sets the start at an I-frame, and
  // end_recording removes a recording that still has zero here.
  s->start_sec = 0;
  s->start_usec = 0;
  s->ti_started = 0;
  w->iframes = 0;
  if (!fp) {
    std::printf("ERROR File open : %s\n", path);
    // The writer still counts as open after this. fp_avx stays null, so avs_data returns 0 until a
    // next-file command or a close and reopen tries again.
    s->file_name[0] = '\0';
    open_index_files(s);
    return;
  }
  // The buffer is set before the first write, as stdio wants it.
  std::setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
  s->sfh = {kSfhMagic, kSfhVersion, kSfhFlags, 0};
  if (std::fwrite(&s->sfh, 1, sizeof s->sfh, fp) != sizeof s->sfh)
    std::printf("%s::%d : ERROR write avx header!\n", __FILE__, __LINE__);
  std::memcpy(s->file_name, path, sizeof path);
  s->fp_avx = fp;
  if (const int fd = plat::fileno(fp); fd >= 0) ::fcntl(fd, F_SETFL, O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC);
  std::printf("[OPEN]  Path = %s\n", path);
  open_index_files(s);
}

bool delete_recording(const avs_writer_t* w) {
  const char* path = w->s->file_name;
  if (!event(w)) {
    if (write_util_unlink(path)) {
      std::printf("%s::%d >> Delete file : %s\n", __FILE__, __LINE__, path);
      return true;
    }
    std::printf("%s::%d >>>>>>>>>>>>>>>>> ERROR Delete file : %s <<<<<<<<<<<<<<<<<\n", __FILE__, __LINE__, path);
    return false;
  }
  if (plat::unlink(path) == 0) return true;
  std::perror("ERROR __delete_next_file() unlink : ");
  return false;
}

// Closes the recording and its index files; a kept one gets its final
// name, never over an existing file.
void end_recording(avs_writer_t* w) {
  write_avx_t* s = w->s;
  FILE* fp = s->fp_avx;
  // Taken before the seek back to the header. Records are appended one after another, so the
  // position equals the length, with bytes still in the stdio buffer included. Without a file it
  // is -1, and the start time alone decides on removal.
  const off_t length = fp ? ::ftello(fp) : -1;
  // Read before close_index_files clears the header pointer. Without a mapped index, the count
  // kept by avs_data stands in, so a missing index file does not by itself condemn the recording.
  const uint32_t entries = s->ifi_header ? s->ifi_header->nNextIndex : w->iframes;
  bool remove = (length >= 0 && length <= kEmptyFileBytes) || s->start_sec <= 0;
  if (!event(w)) {
    if (entries <= kMinIframeEntries) remove = true;
    if (remove)
      std::printf(
          ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>__close_avx_files :: remove :%s, ifi cnt:%d "
          "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n",
          s->file_name, static_cast<int>(entries));
    else
      std::printf(
          "===========================write_avx->ifi_header->nNextIndex:%d"
          "=============================================\n",
          static_cast<int>(entries));
  }
  // Comes before the test of fp, so the index files of a recording that could not be created are
  // closed too.
  close_index_files(s, remove);
  if (!fp) return;

  // Cleared before fclose, because the stream may not be used again even when fclose reports an
  // error.
  s->fp_avx = nullptr;
  if (::fseeko(fp, 0, SEEK_SET) != 0 || std::fwrite(&s->sfh, 1, sizeof s->sfh, fp) != sizeof s->sfh)
    std::printf("%s::%d : ERROR write avx header!\n", __FILE__, __LINE__);
  if (std::fclose(fp) != 0) {
    // It keeps its temporary name: the repair at the next start names it.
    std::perror("ERROR Close write_avx->fp_avx : ");
    return;
  }
  if (remove) {
    std::printf("%s::%d >> Nothing in the file so delete %s\n", __FILE__, __LINE__, s->file_name);
    if (delete_recording(w)) {
      s->file_name[0] = '\0';
      // Gives the number back: after removing 12 the id steps to the one before it, and the next
      // create_recording tries 12 again. If the removal failed, the id stays and the search goes
      // on past the leftover file.
      current_id(s) = write_util_get_prev_file_id(current_id(s));
    }
    return;
  }
  const struct timeval start = {static_cast<time_t>(s->start_sec), static_cast<suseconds_t>(s->start_usec)};
  char name[sizeof s->file_name + 64];
  // The first call builds the final name from the start time and length, and the second settles on
  // one that is not taken. Nothing on the card has changed yet, so a failure leaves the recording
  // under its temporary name.
  if (!write_util_rename(s->file_name, name, sizeof name, &start, static_cast<uint64_t>(length)) ||
      !write_util_get_free_name(name, sizeof name)) {
    std::printf("[%s:%d] error : %s\n", __FILE__, __LINE__, "no free name");
    std::printf("[CLOSE] Path = %s vs %s\n", s->file_name, "");
    return;
  }
  std::printf("[CLOSE] Path = %s\n", name);
  if (plat::rename(s->file_name, name) != 0) {
    std::printf("[%s:%d] error : %s\n", __FILE__, __LINE__, std::strerror(errno));
    std::printf("[CLOSE] Path = %s vs %s\n", s->file_name, name);
  }
}

// The running time-index record into the time-index file, counted in its
// mapped header once written whole. The caller holds the lock.
bool append_running_ti(avs_writer_t* w, const char* label) {
  // s->ti runs on from one recording to the next: avs_data updates it and reset_state alone zeroes
  // it, so its channel byte totals are not per file.
  write_avx_t* s = w->s;
  if (s->fp_ti < 0) {
    std::printf("%s::%d TI is NULL!!\n", __FILE__, __LINE__);
    return false;
  }
  dump_ti(&s->ti, label);
  if (!append(s->fp_ti, &s->ti, sizeof s->ti)) {
    std::printf("%s::%d : ERROR write time index header!\n", __FILE__, __LINE__);
    return false;
  }
  if (s->ti_header)
    s->ti_header->next += 1;
  else
    std::printf("%s::%d : ERROR ti_header NULL!\n", __FILE__, __LINE__);
  return true;
}

int open_locked(avs_writer_t* w) {
  write_avx_t* s = w->s;
  if (s->open) return 0;
  s->space_budget = space_budget(w);
  // The id is read afresh from the folder at each open, so numbering continues from the files
  // found there, whatever the slot held before.
  current_id(s) = write_util_get_last_file_id(s->folder, kPrefix);
  create_recording(w);
  s->open = 1;
  return 1;
}

int close_locked(avs_writer_t* w) {
  write_avx_t* s = w->s;
  if (!s->open) return 0;
  // The closing record needs a start time, and it has to be appended before end_recording closes
  // the index files.
  if (s->start_sec > 0 && s->fp_ti >= 0) {
    const char* label = event(w) ? "EV_TI_MSG_CLOSE" : "TI_MSG_CLOSE";
    if (append_running_ti(w, label) && !event(w)) dump_tih(s->ti_header, label);
  }
  s->open = 0;
  end_recording(w);
  s->ti_started = 0;
  s->start_sec = 0;
  s->start_usec = 0;
  return 1;
}

void next_file_locked(avs_writer_t* w) {
  write_avx_t* s = w->s;
  if (!s->open) return;
  append_running_ti(w, event(w) ? "EV_TI_MSG_NEXT_FILE" : "TI_MSG_NEXT_FILE");
  end_recording(w);
  create_recording(w);
}

void reset_state(avs_writer_t* w, const char* folder) {
  write_avx_t* s = w->s;
  s->open = 0;
  std::snprintf(s->folder, sizeof s->folder, "%s", folder);
  s->space_budget = 0;
  s->ti = TI{};
  s->ti_started = 0;
  s->ifi = IFI{};
  s->path_type = 0;
  s->file_name[0] = '\0';
  s->sfh = SFH{};
  for (int& id : s->file_id) id = 0;
  s->max_size = kWriteAvxMaxFileBytes;
  s->max_seconds = kMaxFileSeconds;
  s->start_sec = 0;
  s->start_usec = 0;
  // Empties both hand-over slots. An append command still in the queue then finds nothing, logs it
  // and is dropped.
  w->has_ti = w->has_ifi = false;
  w->iframes = 0;
}

void take_time_index(avs_writer_t* w) {
  write_avx_t* s = w->s;
  const bool had = w->has_ti;
  // The slot is emptied before anything can fail, so a missing index file or failed write loses
  // this record but does not block the next sender.
  w->has_ti = false;
  if (!had || s->fp_ti < 0 || !s->ti_header) {
    std::printf("%s::%d TI is NULL!!\n", __FILE__, __LINE__);
    return;
  }
  dump_ti(&w->pending_ti, event(w) ? "TI_EVENT" : nullptr);
  if (!append(s->fp_ti, &w->pending_ti, sizeof w->pending_ti)) {
    std::printf("%s::%d : ERROR write time index header!\n", __FILE__, __LINE__);
    return;
  }
  s->ti_header->next += 1;
  if (!event(w)) dump_tih(s->ti_header);
}

void take_iframe_index(avs_writer_t* w) {
  write_avx_t* s = w->s;
  const bool had = w->has_ifi;
  w->has_ifi = false;
  if (!had || s->fp_ifi < 0 || !s->ifi_header) {
    std::printf("%s::%d IFI is NULL!!\n", __FILE__, __LINE__);
    return;
  }
  if (!append(s->fp_ifi, &w->pending_ifi, sizeof w->pending_ifi)) {
    std::printf("%s::%d : ERROR write Iframe index header!\n", __FILE__, __LINE__);
    return;
  }
  s->ifi_header->nNextIndex += 1;
}

int send(avs_writer_t* w, int32_t command) {
  // The first field selects the receiving thread and the second carries the command: for
  // destination 800, an I-frame append goes out as 808 and the loop subtracts 800 to get 8.
  const SystemMsg m = {w->kind->msg_type, static_cast<int32_t>(w->kind->msg_type) + command, 0, 0};
  return SystemMsgQueueSend(&m) == 0 ? 1 : 0;
}

}  // namespace

int avs_init(avs_writer_t* w, const char* folder, void* (*body)(void*)) {
  if (w->s) {
    // Afresh, on the thread that runs.
    std::lock_guard<std::mutex> g(w->s->lock);
    // The _locked form is needed here because the mutex is already held and is not recursive;
    // avs_close would block on it.
    close_locked(w);
    reset_state(w, folder);
    if (!event(w)) write_util_check_dir(folder);
    return 1;
  }
  void* block = QVA_MALLOC(sizeof(write_avx_t));
  if (!block) return 0;
  // The block is raw memory and the state holds a mutex and an atomic, so it has to be constructed
  // in place. The failure path below runs the destructor by hand to match.
  w->s = new (block) write_avx_t();
  // Done before the thread exists, since the thread may take its first command before
  // pthread_create returns.
  reset_state(w, folder);
  if (!event(w)) write_util_check_dir(folder);
  w->s->thread_result = pthread_create(&w->s->thread, nullptr, body, nullptr);
  if (w->s->thread_result != 0) {
    // Copied out because the state that holds it is destroyed before the return.
    const int r = w->s->thread_result;
    std::printf("%s:%d:: ERROR. t_writing_avx Loop : TH_CREATE\n", __FILE__, __LINE__);
    w->s->~write_avx_t();
    QVA_FREE(block);
    w->s = nullptr;
    return r;
  }
  return 1;
}

int avs_open(avs_writer_t* w) {
  write_avx_t* s = w->s;
  if (!s) return 0;
  if (!event(w)) std::printf("%s::%d >>MSG_OPEN_AVX :%d\n", __FILE__, __LINE__, static_cast<int>(s->open.load()));
  std::lock_guard<std::mutex> g(s->lock);
  return open_locked(w);
}

int avs_close(avs_writer_t* w) {
  write_avx_t* s = w->s;
  if (!s) return 0;
  std::printf("%s::%d >>MSG_CLOSE_AVX%s: %d\n", __FILE__, __LINE__, event(w) ? "_EV" : "",
              static_cast<int>(s->open.load()));
  std::lock_guard<std::mutex> g(s->lock);
  return close_locked(w);
}

void avs_next_file(avs_writer_t* w) {
  if (!w->s) return;
  std::lock_guard<std::mutex> g(w->s->lock);
  next_file_locked(w);
}

int avs_data(avs_writer_t* w, const qv_fsh_t& h, uint8_t* record) {
  write_avx_t* s = w->s;
  if (!s || !record) return 0;
  std::lock_guard<std::mutex> g(s->lock);
  if (!s->open || !s->fp_avx) return 0;
  // A length below the header size counts as no payload instead of wrapping round. With a 72-byte
  // header, fshlength 1072 leaves 1000: 900 video and 100 audio bytes pass, 101 audio bytes are
  // refused before anything is written.
  const size_t payload = h.fshlength >= kRecordHeaderBytes ? h.fshlength - kRecordHeaderBytes : 0;
  if (payload < size_t{h.v_length} + h.a_length) {
    std::printf("%s:%d:: record lengths do not add up (fsh:%d, v:%d, a:%d): left out\n", __FILE__, __LINE__,
                static_cast<int>(h.fshlength), static_cast<int>(h.v_length), static_cast<int>(h.a_length));
    return 0;
  }
  FILE* fp = s->fp_avx;
  const unsigned c = h.v_ch_id_l;
  // The position before the write is where this record starts, which the index entries need.
  const off_t at = ::ftello(fp);
  const size_t put = std::fwrite(&h, 1, kRecordHeaderBytes, fp);
  if (put != static_cast<size_t>(kRecordHeaderBytes))
    std::printf("%s::%d : ERROR write_avx :%d, ch:%d, size:%lu\n", __FILE__, __LINE__, static_cast<int>(put),
                static_cast<int>(c), static_cast<unsigned long>(kRecordHeaderBytes));
  // The header on disk comes from h; the copy at the front of record is skipped.
  if (payload) write_util_write_data(fp, record + kRecordHeaderBytes, payload);
  // A record with sound alone is stored but touches no index and no timing, so it can neither
  // start nor end a recording.
  if (h.v_length == 0 && h.a_length != 0) return static_cast<int>(put);

  const bool iframe = h.vop_type == 1;
  // Offsets count from the end of the file header: the first record, at byte 16, gets 0, and one
  // at byte 1088 gets 1072.
  const uint64_t offset = at >= kEmptyFileBytes ? static_cast<uint64_t>(at - kEmptyFileBytes) : 0;
  const uint32_t id = static_cast<uint32_t>(current_id(s));
  s->ti.channel_bytes[c] += h.v_length + static_cast<uint32_t>(kRecordHeaderBytes);
  s->ti.time = h.time;
  s->ti.msec = h.msec;
  s->ti.nFileID = id;
  s->ti.nOffset = offset;
  // The event writer names the frame's channel only.
  s->ti.fChannelFlag = event(w) ? 1u << c : s->ti.fChannelFlag | 1u << c;

  // Needs the ti fields set above. The flag is raised after a successful append, so a failed one
  // is tried again at the next I-frame.
  if (!s->ti_started && iframe && append_running_ti(w, event(w) ? "EV_TI_START" : "TI_START")) s->ti_started = 1;
  if (iframe) {
    ++w->iframes;
    if (s->fp_ifi >= 0) {
      s->ifi = {h.time, id, offset, c};
      if (append(s->fp_ifi, &s->ifi, sizeof s->ifi))
        s->ifi_header->nNextIndex += 1;
      else
        std::printf("%s::%d : ERROR write Iframe index header!\n", __FILE__, __LINE__);
    }
  }

  // The first I-frame starts the recording's time; once a frame is more
  // than 59 s past it, the last channel-0 frame of a second ends it.
  if (write_util_difftimeval(static_cast<uint32_t>(s->start_sec), h.time) > s->max_seconds) {
    if (s->start_sec <= 0) {
      if (iframe) {
        s->start_sec = static_cast<int32_t>(h.time);
        s->start_usec = static_cast<uint32_t>(h.msec) * 1000;
      }
    } else if (c == 0 && static_cast<int>(h.fld_cnt) == static_cast<int>(h.fps) - 1) {
      next_file_locked(w);
    }
  }
  return static_cast<int>(put);
}

int avs_set_path(avs_writer_t* w, uint32_t bits) {
  write_avx_t* s = w->s;
  if (!s) return 0;
  const char* folder = board_paths::kSdNormalDir;
  uint32_t type = 0;
  // The first match wins: manual, then motion, then G-sensor, so manual and G-sensor together give
  // the manual folder and type 4. The type indexes file_id, which therefore has to reach index 4.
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
    // An open recording keeps its full path in file_name; the new folder is used when the next one
    // is created.
    std::snprintf(s->folder, sizeof s->folder, "%s", folder);
    s->path_type = type;
  }
  write_util_check_dir(folder);
  return 1;
}

// Reads the atomic flag without the lock. It tells that the writer was opened, not that a file
// could be created.
int avs_check_ready(const avs_writer_t* w) { return w->s && w->s->open ? 1 : 0; }

int avs_send_time_index(avs_writer_t* w, const TI* ti) {
  if (!w->s || !ti) return 0;
  {
    std::lock_guard<std::mutex> g(w->s->lock);
    // One record fits. A second one is refused until the thread has taken the first, so a pending
    // record is not overwritten.
    if (w->has_ti) return 0;
    w->pending_ti = *ti;
    w->has_ti = true;
  }
  // Sent with the lock released, since the thread needs that lock to take the record. If the send
  // fails, no command will come to empty the slot, so the flag is taken back below.
  if (send(w, kAppendTimeIndex)) return 1;
  std::lock_guard<std::mutex> g(w->s->lock);
  w->has_ti = false;
  return 0;
}

int avs_send_iframe_index(avs_writer_t* w, const IFI* ifi) {
  if (!w->s || !ifi) return 0;
  {
    std::lock_guard<std::mutex> g(w->s->lock);
    if (w->has_ifi) return 0;
    w->pending_ifi = *ifi;
    w->has_ifi = true;
  }
  if (send(w, kAppendIframeIndex)) return 1;
  std::lock_guard<std::mutex> g(w->s->lock);
  w->has_ifi = false;
  return 0;
}

void avs_thread_loop(avs_writer_t* w) {
  // Can be kept for the life of the thread, because a second init reuses this state block.
  write_avx_t* s = w->s;
  const long type = w->kind->msg_type;
  for (;;) {
    SystemMsg m{};
    if (SystemMsgQueueRcv(&m, type, 0) < 0) {
      // Keeps a failing queue from turning the loop into a busy spin.
      msleep(10);
      continue;
    }
    const int32_t command = m.cmd - static_cast<int32_t>(type);
    // The normal writer's open and close have to branch off before the guard below, as they take
    // the same mutex themselves.
    if (!event(w) && command == kOpen) {
      avs_open(w);  // locks itself
      continue;
    }
    if (!event(w) && command == kClose) {
      avs_close(w);
      continue;
    }
    if (command == kNextFile) {
      std::printf("%s::%d >>MSG_NEXT_FILE_AVX%s!\n", __FILE__, __LINE__, event(w) ? "_EV" : "");
      // The wait comes before the lock is taken, so frames can still be written to the old file
      // during these 100 ms.
      if (event(w)) msleep(100);
    }
    // Held for one command and released before the next receive, which may block for long.
    std::lock_guard<std::mutex> g(s->lock);
    switch (command) {
      case kOpen:
        std::printf("%s::%d >>MSG_OPEN_AVX_EV :%d\n", __FILE__, __LINE__, static_cast<int>(s->open.load()));
        open_locked(w);
        break;
      case kClose:
        std::printf("%s::%d >>MSG_CLOSE_AVX_EV: %d\n", __FILE__, __LINE__, static_cast<int>(s->open.load()));
        close_locked(w);
        break;
      case kNextFile:
        next_file_locked(w);
        break;
      case kAppendTimeIndex:
        take_time_index(w);
        break;
      case kAppendIframeIndex:
        take_iframe_index(w);
        break;
      default:  // taken, and nothing to do
        break;
    }
  }
}
