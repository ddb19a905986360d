/*
 * Rebuilds the index of an unfinished single-camera AVI file by walking its chunks from the front.
 * The walk collects index entries in memory and notes in a Walk where the last accepted chunk
 * ended, how many pictures there were and the first and last frame times. Nothing is written until
 * the walk is over; then the index is written at that end, the file is cut behind it and the sizes
 * are patched. The file is closed before it is deleted or renamed.
 */
#include "disk/disk_repair_avi_single.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/plat.h"
#include "record/av2_file.h"
#include "system/watchdog.h"

namespace {

constexpr int kWatchdogSeconds = 25;
// The key-frame flag of an idx1 entry.
constexpr uint32_t kKeyFrame = 16;
constexpr size_t kChunkHeader = 8;
constexpr size_t kFrameHeader = 72;
constexpr uint32_t kMaxNameLength = 255;

constexpr uint32_t kRiff = AVI_GET_FCC('R', 'I', 'F', 'F');
constexpr uint32_t kAvi = AVI_GET_FCC('A', 'V', 'I', ' ');
constexpr uint32_t kList = AVI_GET_FCC('L', 'I', 'S', 'T');
constexpr uint32_t kMovi = AVI_GET_FCC('m', 'o', 'v', 'i');
constexpr uint32_t kJunk = AVI_GET_FCC('J', 'U', 'N', 'K');
constexpr uint32_t kVideo = AVI_GET_FCC('0', '0', 'd', 'c');
constexpr uint32_t kAudio = AVI_GET_FCC('0', '1', 'w', 'b');
constexpr uint32_t kText = AVI_GET_FCC('0', '2', 't', 'x');

// Put together byte by byte, so it works at any alignment and on any host byte order.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool read_at(FILE* fp, int64_t at, void* buf, size_t n) {
  return ::fseeko(fp, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(buf, 1, n, fp) == n;
}

// Low byte first, as RIFF stores numbers: 0x01020304 goes out as 04 03 02 01. The seek is also
// what C requires between reading and writing on one update stream.
bool write_u32_at(FILE* fp, int64_t at, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return ::fseeko(fp, static_cast<off_t>(at), SEEK_SET) == 0 && std::fwrite(b, 1, sizeof b, fp) == sizeof b;
}

// A picture of the muxer's that is a key picture: it begins with a start
// code and an SPS or an IDR slice.
bool key_picture(FILE* fp, int64_t data, uint32_t size) {
  uint8_t b[5];
  if (size < sizeof b || !read_at(fp, data, b, sizeof b)) return false;
  // The low five bits of the byte after the start code are the H.264 unit type: 0x67 gives 7
  // (SPS), 0x65 gives 5 (IDR). A picture that fails the test is still indexed, just without the
  // key flag.
  const int type = b[4] & 0x1F;
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (type == 7 || type == 5);
}

// The result of one walk. The times mean something only when have_time is set, and pictures
// decides whether the file is kept.
struct Walk {
  int64_t end = 0;        // where the index goes: behind the last chunk indexed
  int64_t movi_list = 0;  // the movi list's header, 0 without one
  uint32_t pictures = 0;
  bool have_time = false;
  uint32_t first_sec = 0, first_msec = 0, last_sec = 0, last_msec = 0;
};

// Seconds are read from byte 12 of the frame header and milliseconds from bytes 26 and 27. The
// first header sets the start and each one moves the end, so a single header gives equal times.
void note_time(Walk* w, const uint8_t* fsh) {
  const uint32_t sec = le32(fsh + 12);
  const uint32_t msec = uint32_t{fsh[26]} | uint32_t{fsh[27]} << 8;
  if (!w->have_time) {
    w->first_sec = sec;
    w->first_msec = msec;
    w->have_time = true;
  }
  w->last_sec = sec;
  w->last_msec = msec;
}

// At the top of each round, at is the next chunk header and w->end has moved only past accepted
// chunks. A break at any point therefore leaves w->end where the index can go.
void walk_chunks(FILE* fp, int64_t file_size, qva_avi_t* index, Walk* w) {
  // The first chunk follows the 12 bytes of "RIFF", the size and "AVI ".
  int64_t at = 12;
  w->end = at;
  for (;;) {
    WdtKeepAlive(kWatchdogSeconds);
    uint8_t head[12];
    if (at + static_cast<int64_t>(kChunkHeader) > file_size || !read_at(fp, at, head, kChunkHeader)) break;
    const uint32_t fcc = le32(head);
    const uint32_t size = le32(head + 4);
    const int64_t data = at + static_cast<int64_t>(kChunkHeader);
    if (fcc == kList) {
      if (data + 4 > file_size || !read_at(fp, data, head + 8, 4)) break;
      if (le32(head + 8) == kMovi) {
        // Its size may still be the placeholder: the chunks tell.
        w->movi_list = at;
        // Steps into the list instead of over it, so the same loop walks the chunks inside.
        at = data + 4;
        w->end = at;
        continue;
      }
    }
    // Chunks are padded to even length: 5 data bytes at 108 put the next header at 114. The check
    // below leaves the pad byte out, so a last chunk that lacks only its padding still counts; the
    // index is then written one byte past the old end.
    const int64_t next = data + size + (size & 1);
    if (data + size > file_size) {
      std::printf("%s:%d:: chunk at %lld runs past the end of the file: the walk ends\n", __FILE__, __LINE__,
                  static_cast<long long>(at));
      break;
    }
    if (fcc == kList || fcc == kJunk) {
      // The header list, or another list or padding beside the chunks.
      at = next;
      w->end = at;
      continue;
    }
    uint32_t flags = 0;
    if (fcc == kVideo) {
      if (key_picture(fp, data, size)) flags = kKeyFrame;
    } else if (fcc == kText) {
      uint8_t fsh[kFrameHeader];
      // The size is checked first, so a short chunk is never read as a header. Ending here leaves
      // the chunk out of both index and file.
      if (size < kFrameHeader || !read_at(fp, data, fsh, sizeof fsh) || le32(fsh) != QV_FSH_STARTCODE) {
        std::printf("%s:%d:: frame header at %lld has another start code: the walk ends\n", __FILE__, __LINE__,
                    static_cast<long long>(at));
        break;
      }
      note_time(w, fsh);
    } else if (fcc != kAudio) {
      break;  // the index of an earlier repair, or no chunk of ours
    }
    // Index offsets have 32 bits, so a chunk starting beyond 0xFFFFFFFF ends the walk, as a full
    // index does. The offset is the chunk header's position from the start of the file.
    if (at > 0xFFFFFFFF || !DiskRecoveryAVIAppandIndex(index, fcc, flags, static_cast<uint32_t>(at), size)) break;
    if (fcc == kVideo) ++w->pictures;
    at = next;
    w->end = at;
  }
}

}  // namespace

int DiskRecoveryAVIAppandIndex(qva_avi_t* index, uint32_t fcc, uint32_t flags, uint32_t offset, uint32_t size) {
  // A refused entry leaves the count untouched, so the entries collected so far stay usable.
  if (!index || !index->idx || index->n_idx >= index->max_idx) return 0;
  qva_avi_idx_t& e = index->idx[index->n_idx++];
  for (int i = 0; i < 4; ++i) e.fcc[i] = static_cast<char>(fcc >> (8 * i));
  e.flags = flags;
  e.offset = offset;
  e.size = size;
  return 1;
}

int DiskRecoveryAVIRebuildIndex(const char* dir, const char* name) {
  if (!dir || !name) return 0;
  const size_t len = strnlen(name, kMaxNameLength + 1);
  // The length is bounded before strcmp, which needs a terminated string. At least one character
  // must precede ".avi", and only lower case matches.
  if (len > kMaxNameLength || len < 5 || std::strcmp(name + len - 4, ".avi") != 0) {
    std::printf("%s:%d:: %.*s: no AVI file name\n", __FILE__, __LINE__, static_cast<int>(len), name);
    return 0;
  }
  const std::string path = std::string(dir) + "/" + name;
  FILE* fp = plat::fopen(path.c_str(), "r+b");
  uint8_t riff[12];
  if (!fp || !read_at(fp, 0, riff, sizeof riff) || le32(riff) != kRiff || le32(riff + 8) != kAvi) {
    std::printf("%s:%d:: %s cannot be read as an AVI file: left as it is\n", __FILE__, __LINE__, path.c_str());
    if (fp) std::fclose(fp);
    return 0;
  }
  std::printf("============= Disk Recovery Start =============\n");
  std::printf("   File :%s\n", path.c_str());
  ::fseeko(fp, 0, SEEK_END);
  const int64_t file_size = ::ftello(fp);

  qva_avi_t index{};
  index.fp = fp;
  index.idx = static_cast<qva_avi_idx_t*>(std::malloc(size_t{kDiskRecoveryAviIndexEntries} * sizeof(qva_avi_idx_t)));
  index.max_idx = index.idx ? kDiskRecoveryAviIndexEntries : 0;
  if (!index.idx) {
    std::printf("%s:%d:: no memory for the index of %s: left as it is\n", __FILE__, __LINE__, path.c_str());
    std::fclose(fp);
    return 0;
  }
  Walk w;
  walk_chunks(fp, file_size, &index, &w);

  bool written = false;
  if (w.pictures > 0) {
    // The index behind the last chunk, the file cut there, and the sizes
    // that let readers find it.
    const int fd = plat::fileno(fp);
    // Each step runs only if the one before it succeeded, and the sizes come last, once the index
    // is in place.
    written = ::fseeko(fp, static_cast<off_t>(w.end), SEEK_SET) == 0 && avi_write_idx(&index) == 0;
    const int64_t end = written ? ::ftello(fp) : -1;
    // The flush must precede ftruncate, which works on the descriptor and knows nothing of stdio's
    // buffer. Both sizes leave out their own 8-byte chunk header: a movi list at 2000 with chunks
    // up to 10000 gets 7992.
    written = written && end > 0 && std::fflush(fp) == 0 && fd >= 0 && ::ftruncate(fd, static_cast<off_t>(end)) == 0 &&
              write_u32_at(fp, 4, static_cast<uint32_t>(end - 8)) &&
              (w.movi_list == 0 || write_u32_at(fp, w.movi_list + 4, static_cast<uint32_t>(w.end - w.movi_list - 8)));
    if (!written) std::printf("%s::%d : ERROR write idx1 at the end of %s!\n", __FILE__, __LINE__, path.c_str());
  }
  std::free(index.idx);
  // Closing may still have to write buffered bytes, so a failure here means the file is neither
  // renamed nor deleted.
  if (std::fclose(fp) != 0) {
    std::perror("ERROR Close write_avx2->fp_avx : ");
    return 0;
  }
  if (w.pictures == 0) {
    av2_delete_recording(path.c_str());
  } else if (!written) {
    std::printf("%s:%d:: %s not finished, it keeps its name\n", __FILE__, __LINE__, path.c_str());
  } else if (!w.have_time) {
    std::printf("%s:%d:: %s holds no frame header, it keeps its name\n", __FILE__, __LINE__, path.c_str());
  } else {
    const struct timeval start = {static_cast<time_t>(w.first_sec), static_cast<suseconds_t>(w.first_msec) * 1000};
    av2_name_recording(path.c_str(), &start, av2_duration_ms(w.first_sec, w.first_msec, w.last_sec, w.last_msec));
  }
  std::printf("============= Disk Recovery Done =============\n");
  return 0;
}
