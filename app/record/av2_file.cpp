/*
 * Finishes an AV2 recording from the bytes already in the file. av2_finish_from_bytes drives the
 * rest: the frame records are walked once to rebuild the I-frame index, the descriptor is closed,
 * and the file is then deleted, renamed or left as it is. The walk also collects the entry count,
 * which decides between deletion and a final name, and the first and last times, which go into
 * that name. Reads and writes move the file position of fd, so nothing else may use that
 * descriptor meanwhile.
 */
#include "record/av2_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plat/plat.h"
#include "record/write_avx2.h"
#include "record/write_util.h"

namespace {

// An interrupted call is tried again, a few times.
constexpr int kInterruptedTries = 3;

// Succeeds only when all n bytes were read; the end of the file before that counts as failure,
// with buf perhaps partly filled.
bool read_at(int fd, uint64_t pos, void* buf, size_t n) {
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return false;
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  int interrupted = 0;
  while (got < n) {
    const ssize_t r = plat::read(fd, p + got, n - got);
    // The count covers the whole call and progress does not reset it: two interruptions are
    // retried, the third falls through to the failure below.
    if (r < 0 && errno == EINTR && ++interrupted < kInterruptedTries) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_at(int fd, uint64_t pos, const void* buf, size_t n) {
  if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t put = 0;
  int interrupted = 0;
  while (put < n) {
    const ssize_t w = plat::write(fd, p + put, n - put);
    if (w < 0 && errno == EINTR && ++interrupted < kInterruptedTries) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// out may be null for a mere check, and stays untouched when the header is not ours.
int av2_read_sfh(int fd, SFH* out) {
  SFH sfh{};
  if (fd < 0 || !read_at(fd, 0, &sfh, sizeof sfh) || sfh.magic != kSfhMagic || sfh.version != kSfhVersion) return 0;
  if (out) *out = sfh;
  return 1;
}

int av2_rebuild_index(int fd, uint32_t file_id, const av2_rebuild_hooks_t* hooks, av2_rebuild_t* out) {
  av2_rebuild_t r{};
  struct ::stat st;
  SFH sfh{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !av2_read_sfh(fd, &sfh)) return AV2_REBUILD_NOT_AV2;
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::vector<IFI> entries;
  // Room for the full 600 up front, and no more are ever added, so the vector never moves and the
  // entry pointers given to each_entry hold until this function returns.
  entries.reserve(kAv2IndexEntries);
  bool started = false;
  uint64_t pos = sizeof(SFH);
  while (pos < size) {
    qv_fsh_t h;
    if (pos + kAv2RecordHeaderBytes > size || !read_at(fd, pos, &h, sizeof h)) break;  // a header cut short
    if (hooks && hooks->each_record) hooks->each_record(hooks->ctx);
    if (h.startcode != QV_FSH_STARTCODE) {
      std::printf(">> FSH_PREAMBLE ERROR:%#x\n", static_cast<unsigned>(h.startcode));
      break;
    }
    // The lengths must agree with each other and the record must be whole.
    const uint64_t payload = uint64_t{h.v_length} + h.a_length;
    // Example: a 1000-byte video payload without audio needs fshlength 1072. Such a record at byte
    // 16 ends at 1088, which must not pass the file size.
    if (h.fshlength != kAv2RecordHeaderBytes + payload) {
      std::printf(">> FSH_PREAMBLE ERROR:%#x\n", static_cast<unsigned>(h.startcode));
      break;
    }
    const uint64_t end = pos + kAv2RecordHeaderBytes + payload;
    if (end > size) {
      std::printf(">> ERROR Broken Frame. File end\n");
      break;
    }
    if (h.v_length) {
      if (!started && h.vop_type == 1) {
        started = true;
        r.first_time = h.time;
        r.first_msec = h.msec;
      }
      // Video before the first I-frame is left out of the times as well as the index. The last
      // time goes on advancing after the index is full.
      if (started) {
        r.last_time = h.time;
        r.last_msec = h.msec;
        if (h.vop_type == 1 && entries.size() < kAv2IndexEntries) {
          // Offsets count from the first record, not from the start of the file: a record at byte
          // 16 is stored as 0.
          entries.push_back({h.time, file_id, pos - sizeof(SFH), h.v_ch_id_l});
          if (hooks && hooks->each_entry) hooks->each_entry(&entries.back(), hooks->ctx);
        }
      }
    }
    pos = end;
  }

  // The index goes right after the last complete record; what follows it
  // (a cut record, bytes that are no record) is cut off.
  r.entries = static_cast<uint32_t>(entries.size());
  r.index_offset = pos;
  r.length = pos + sizeof(IFIH) + sizeof(IFI) * entries.size();
  std::vector<uint8_t> index(sizeof(IFIH) + sizeof(IFI) * entries.size());
  const IFIH header = {kIfihMagic, kIndexVersion, 0, r.entries};
  std::memcpy(index.data(), &header, sizeof header);
  if (!entries.empty()) std::memcpy(index.data() + sizeof header, entries.data(), sizeof(IFI) * entries.size());
  int result = AV2_REBUILD_DONE;
  // The header is written last, so until the index and the length are in place it still holds its
  // earlier index offset. The cut is needed because the old tail may be longer than the index.
  if (!write_at(fd, pos, index.data(), index.size()) || ::ftruncate(fd, static_cast<off_t>(r.length)) != 0) {
    std::printf("%s::%d : ERROR write avx2 ifi at the end of avs file!\n", __FILE__, __LINE__);
    std::perror("ERROR write ifi: ");
    result = AV2_REBUILD_WRITE_FAILED;
  } else {
    sfh.index_offset = pos;
    if (!write_at(fd, 0, &sfh, sizeof sfh)) {
      std::printf("%s::%d : ERROR write avx2 header!\n", __FILE__, __LINE__);
      result = AV2_REBUILD_WRITE_FAILED;
    }
  }
  if (out) *out = r;
  return result;
}

uint32_t av2_duration_ms(uint32_t first_sec, uint32_t first_msec, uint32_t last_sec, uint32_t last_msec) {
  // Signed 64-bit terms let the milliseconds go negative: 10 s 900 ms to 12 s 100 ms gives 2000 -
  // 800 = 1200.
  const int64_t d = (int64_t{last_sec} - first_sec) * 1000 + (int64_t{last_msec} - first_msec);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

int av2_delete_recording(const char* path) {
  std::printf("%s::%d >> Nothing in the file so delete %s\n", __FILE__, __LINE__, path);
  if (write_util_unlink(path)) {
    std::printf("%s::%d >> Delete file : %s\n", __FILE__, __LINE__, path);
    return 1;
  }
  std::printf("%s::%d >>>>>>>>>>>>>>>>> ERROR Delete file : %s <<<<<<<<<<<<<<<<<\n", __FILE__, __LINE__, path);
  return 0;
}

int av2_name_recording(const char* path, const struct timeval* start, uint32_t duration_ms) {
  char name[300];
  if (!write_avx2_rename(path, name, sizeof name, start, duration_ms) || !write_util_get_free_name(name, sizeof name)) {
    std::printf("%s:%d:: no final name for %s\n", __FILE__, __LINE__, path);
    return 0;
  }
  write_util_sync_file(path);  // on the card before the close line says so
  std::printf("[CLOSE] Path = %s\n", name);
  if (write_util_durable_rename(path, name) != 0) {
    std::printf("[%s:%d] error : %s\n", __FILE__, __LINE__, std::strerror(errno));
    std::printf("[CLOSE] Path = %s vs %s\n", path, name);
    return 0;
  }
  return 1;
}

int av2_finish_from_bytes(int fd, const char* path, uint32_t file_id, const av2_rebuild_hooks_t* hooks) {
  if (fd < 0) return AV2_FINISH_LEFT;
  av2_rebuild_t r{};
  const int rebuilt = av2_rebuild_index(fd, file_id, hooks, &r);
  // Closed whatever the rebuild gave, and before the file is deleted or renamed; a failed close
  // leaves it under its present name, as a late write error can show up here.
  if (plat::close(fd) != 0) {
    std::perror("ERROR Close write_avx2->fp_avx : ");
    return AV2_FINISH_LEFT;
  }
  if (rebuilt == AV2_REBUILD_NOT_AV2) {
    std::printf("%s:%d:: %s is no AV2 file: left as it is\n", __FILE__, __LINE__, path);
    return AV2_FINISH_LEFT;
  }
  if (rebuilt != AV2_REBUILD_DONE) return AV2_FINISH_LEFT;
  if (r.entries == 0) return av2_delete_recording(path) ? AV2_FINISH_DELETED : AV2_FINISH_LEFT;
  const struct timeval start = {static_cast<time_t>(r.first_time), static_cast<suseconds_t>(r.first_msec) * 1000};
  const uint32_t duration = av2_duration_ms(r.first_time, r.first_msec, r.last_time, r.last_msec);
  return av2_name_recording(path, &start, duration) ? AV2_FINISH_NAMED : AV2_FINISH_UNNAMED;
}
