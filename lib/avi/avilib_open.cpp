// Opening an AVI file for input: the walk over the top-level chunks, the
// header list, the choice between the file's idx1 and a rebuilt index, and
// the reading tables. Every length, offset and field taken from the file is
// checked against the file's size and against the chunk it belongs to
// before it is used, so a broken or foreign file fails cleanly.
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "avi/avilib.h"
#include "avi/avilib_internal.h"
#include "plat/plat.h"

using avilib::le16;
using avilib::le32;
using avilib::read_at;
using avilib::same_tag;

namespace {

// A header list longer than this is no recorder's (AVI1 uses 596 bytes).
constexpr uint32_t kMaxHeaderList = 64 * 1024;
// Stream numbers go into chunk tags as two decimal digits.
constexpr int kMaxStreamNumber = 99;
// The audio number of a file without audio channels: matches no chunk.
constexpr int kNoAudioStream = 99;

struct Walk {
  std::unique_ptr<uint8_t[]> hdrl;
  uint32_t hdrl_len = 0;
  bool has_hdrl = false;
  bool has_movi = false;
  bool idx1_seen = false;
};

void release(avi_file_t* avi) {
  if (avi->stream) std::fclose(avi->stream);
  std::free(avi->idx);
  std::free(avi->video_index);
  std::free(avi->audio_index);
  avi->stream = nullptr;
  avi->idx = nullptr;
  avi->video_index = nullptr;
  avi->audio_index = nullptr;
}

avi_file_t* drop(avi_file_t* avi, long code) {
  release(avi);
  std::free(avi);
  AVI_errno = code;
  return nullptr;
}

// Opens the stream, takes the file's size and checks the RIFF AVI
// signature. 0 or the error code; the stream is left for the caller to
// release.
int open_stream(avi_file_t* avi, const char* path, const char* mode) {
  avi->stream = plat::fopen(path, mode);
  if (!avi->stream) return AVI_ERR_OPEN;
  struct ::stat st;
  const int fd = plat::fileno(avi->stream);
  if (fd < 0 || ::fstat(fd, &st) != 0) return AVI_ERR_READ;
  avi->file_size = st.st_size;
  uint8_t head[12];
  if (!read_at(avi, 0, head, sizeof head)) return AVI_ERR_READ;
  if (::strncasecmp(reinterpret_cast<const char*>(head), "RIFF", 4) != 0 ||
      ::strncasecmp(reinterpret_cast<const char*>(head + 8), "AVI ", 4) != 0)
    return AVI_ERR_NO_AVI;
  return 0;
}

// Walks the top-level chunks from byte 12 up to the file's end: the first
// header list into memory, the start of the first movi list and, with
// read_idx1, the entries of the first idx1 chunk when the file holds all of
// it (one cut short is no index of this file). 0 or the error code.
int walk(avi_file_t* avi, bool read_idx1, Walk& w) {
  const int64_t size = avi->file_size;
  int64_t at = 12;
  while (at + 8 <= size) {
    uint8_t head[8];
    if (!read_at(avi, at, head, sizeof head)) break;
    const uint32_t len = le32(head + 4);
    const int64_t next = at + 8 + len + (len & 1);
    uint8_t type[4];
    if (same_tag(head, "LIST") && len >= 4 && read_at(avi, at + 8, type, sizeof type)) {
      if (same_tag(type, "hdrl") && !w.has_hdrl) {
        const uint32_t body = len - 4;
        if (body > kMaxHeaderList) return AVI_ERR_NO_HDRL;
        w.hdrl.reset(new (std::nothrow) uint8_t[body ? body : 1]);
        if (!w.hdrl) return AVI_ERR_NO_MEM;
        if (!read_at(avi, at + 12, w.hdrl.get(), body)) return AVI_ERR_READ;
        w.hdrl_len = body;
        w.has_hdrl = true;
      } else if (same_tag(type, "movi") && !w.has_movi) {
        avi->movi_start = at + 12;
        w.has_movi = true;
      }
    } else if (same_tag(head, "idx1") && read_idx1 && !w.idx1_seen) {
      w.idx1_seen = true;
      const int64_t entries = len / 16;
      if (entries > 0 && at + 8 + 16 * entries <= size) {
        auto* idx = static_cast<avi_index_entry_t*>(std::malloc(static_cast<size_t>(entries) * 16));
        if (!idx) return AVI_ERR_NO_MEM;
        avi->idx = idx;
        avi->max_idx = static_cast<long>(entries);
        if (!read_at(avi, at + 8, idx, static_cast<size_t>(entries) * 16)) return AVI_ERR_READ;
        avi->n_idx = static_cast<long>(entries);
      }
    }
    // Without an index to read, nothing behind the two lists is needed: a
    // file of countless tiny chunks is not walked to its end.
    if (!read_idx1 && w.has_hdrl && w.has_movi) break;
    at = next;
  }
  return 0;
}

// A sub-chunk's data in the header list; fields outside it read as 0.
struct Fields {
  const uint8_t* p;
  uint32_t n;
  uint32_t u32(uint32_t at) const { return at <= n && n - at >= 4 ? le32(p + at) : 0; }
  uint16_t u16(uint32_t at) const { return at <= n && n - at >= 2 ? le16(p + at) : 0; }
  void tag(uint32_t at, char* out) const {
    if (at <= n && n - at >= 4)
      std::memcpy(out, p + at, 4);
    else
      std::memset(out, 0, 4);
  }
};

enum class Stream { kNone, kFront, kRear, kAudio, kUser };

struct Parsed {
  bool front = false;
  bool front_format = false;
};

double rate_of(uint32_t rate, uint32_t scale) { return static_cast<double>(rate) / static_cast<double>(scale); }

// The stream headers and formats of the header list. A stream whose number
// could not be written in a chunk tag is not taken.
Parsed parse_header_list(avi_file_t* avi, const uint8_t* b, uint32_t len) {
  Parsed out;
  int counter = 0;
  bool audio_seen = false, user_seen = false;
  Stream last = Stream::kNone;
  uint64_t i = 0;
  while (i + 8 <= len) {
    const uint8_t* head = b + i;
    const uint32_t n = le32(head + 4);
    if (same_tag(head, "LIST")) {
      i += 12;
      continue;
    }
    const uint64_t data = i + 8;
    const Fields f{b + data, static_cast<uint32_t>(n < len - data ? n : len - data)};
    i = data + n + (n & 1);

    if (same_tag(head, "strh")) {
      char type[4];
      f.tag(0, type);
      const uint32_t scale = f.u32(20), rate = f.u32(24), length = f.u32(32);
      const int strn = counter++;
      last = Stream::kNone;
      if (strn > kMaxStreamNumber) continue;
      if (same_tag(type, "vids")) {
        const bool front = !out.front;
        char* compressor = front ? avi->compressor : avi->ch2_compressor;
        f.tag(4, compressor);
        compressor[4] = '\0';
        if (scale) (front ? avi->fps : avi->ch2_fps) = rate_of(rate, scale);
        if (front) {
          avi->video_strn = strn;
          avi->video_frames = length;
          out.front = true;
          last = Stream::kFront;
        } else {
          avi->ch2_video_strn = strn;
          avi->ch2_video_frames = length;
          last = Stream::kRear;
        }
      } else if (same_tag(type, "auds") && !audio_seen) {
        audio_seen = true;
        avi->audio_bytes = length;  // x the block align of a format not read yet: 1
        avi->audio_strn = strn;
        last = Stream::kAudio;
      } else if (same_tag(type, "txts") && !user_seen) {
        user_seen = true;
        if (scale) avi->fps = rate_of(rate, scale);
        avi->user_frames = length;
        avi->user_strn = strn;
        last = Stream::kUser;
      }
    } else if (same_tag(head, "strf")) {
      switch (last) {
        case Stream::kFront:
          avi->width = f.u32(4);
          avi->height = f.u32(8);
          out.front_format = true;
          break;
        case Stream::kRear:
          avi->ch2_width = f.u32(4);
          avi->ch2_height = f.u32(8);
          break;
        case Stream::kAudio:
          avi->a_fmt = f.u16(0);
          avi->a_chans = f.u16(2);
          avi->a_rate = f.u32(4);
          avi->a_bits = f.u16(14);
          break;
        case Stream::kUser:
          avi->user_type = static_cast<int>(f.u32(4));
          break;
        case Stream::kNone:
          break;
      }
    }
  }
  avi->strnum = counter;
  return out;
}

void make_tag(char* tag, int strn, const char* kind) {
  std::snprintf(tag, 5, "%02u%.2s", static_cast<unsigned>(strn) % 100u, kind);
}

bool is_video(const avi_index_entry_t& e, const char* video_tag) { return std::memcmp(e.tag, video_tag, 3) == 0; }

enum class Base { kUnusable, kAbsolute, kMovi };

// Whether the idx1 offsets count from the file's start or from the movi
// list, told by the first front video entry: the chunk header it points at
// must be that entry's tag and length. -1 with AVI_errno on failure.
int index_base(avi_file_t* avi, Base* base) {
  const avi_index_entry_t* first = nullptr;
  for (long i = 0; i < avi->n_idx && !first; ++i)
    if (is_video(avi->idx[i], avi->video_tag)) first = &avi->idx[i];
  if (!first) return avilib::fail(AVI_ERR_NO_VIDS);
  const int64_t starts[] = {0, avi->movi_start - 4};
  const Base bases[] = {Base::kAbsolute, Base::kMovi};
  for (int k = 0; k < 2; ++k) {
    const int64_t at = starts[k] + first->offset;
    if (at < 0 || at + 8 > avi->file_size) continue;  // not in this file: no match
    uint8_t head[8];
    if (!read_at(avi, at, head, sizeof head)) return avilib::fail(AVI_ERR_READ);
    if (std::memcmp(head, first->tag, 4) == 0 && le32(head + 4) == first->length) {
      *base = bases[k];
      return 0;
    }
  }
  *base = Base::kUnusable;
  return 0;
}

int64_t base_offset(const avi_file_t* avi, Base base) { return base == Base::kMovi ? avi->movi_start - 4 : 0; }

// The data position of an entry, or -1 when its data is not all inside the
// file.
int64_t data_pos(const avi_file_t* avi, const avi_index_entry_t& e, int64_t base) {
  const int64_t at = base + e.offset + 8;
  if (at < 0 || at + e.length > avi->file_size || at > UINT32_MAX) return -1;
  return at;
}

// An index whose front video or audio entries point outside the file, or
// whose audio adds up to more bytes than the file has, is not this file's.
bool entries_fit(const avi_file_t* avi, int64_t base) {
  int64_t audio = 0;
  for (long i = 0; i < avi->n_idx; ++i) {
    const avi_index_entry_t& e = avi->idx[i];
    const bool audio_entry = same_tag(e.tag, avi->audio_tag);
    if (!is_video(e, avi->video_tag) && !audio_entry) continue;
    if (data_pos(avi, e, base) < 0) return false;
    if (audio_entry && (audio += e.length) > avi->file_size) return false;
  }
  return true;
}

// The counts of a usable idx1 (the scan does not run then).
void count_entries(avi_file_t* avi) {
  avi->video_frames = avi->ch2_video_frames = avi->audio_chunks = avi->audio_bytes = avi->user_frames = 0;
  for (long i = 0; i < avi->n_idx; ++i) {
    const avi_index_entry_t& e = avi->idx[i];
    if (is_video(e, avi->video_tag)) avi->video_frames++;
    if (avi->ch2_video_strn && is_video(e, avi->ch2_video_tag)) avi->ch2_video_frames++;
    if (same_tag(e.tag, avi->audio_tag)) {
      avi->audio_chunks++;
      avi->audio_bytes += e.length;
    }
    if (avi->user_strn && same_tag(e.tag, avi->user_tag)) avi->user_frames++;
  }
}

// The frame and audio tables of a reading handle; the counts become their
// sizes. False when memory is out.
bool build_tables(avi_file_t* avi, int64_t base) {
  long frames = 0, chunks = 0;
  for (long i = 0; i < avi->n_idx; ++i) {
    if (is_video(avi->idx[i], avi->video_tag)) frames++;
    if (same_tag(avi->idx[i].tag, avi->audio_tag)) chunks++;
  }
  avi->video_index = static_cast<avi_video_index_t*>(std::calloc(frames ? frames : 1, sizeof(avi_video_index_t)));
  avi->audio_index = static_cast<avi_audio_index_t*>(std::calloc(chunks ? chunks : 1, sizeof(avi_audio_index_t)));
  if (!avi->video_index || !avi->audio_index) return false;
  long v = 0, a = 0;
  uint32_t before = 0;
  for (long i = 0; i < avi->n_idx; ++i) {
    const avi_index_entry_t& e = avi->idx[i];
    const int64_t at = data_pos(avi, e, base);
    if (at < 0) continue;  // cannot happen after entries_fit or a scan
    if (is_video(e, avi->video_tag)) avi->video_index[v++] = {static_cast<uint32_t>(at), e.length};
    if (same_tag(e.tag, avi->audio_tag)) {
      avi->audio_index[a++] = {static_cast<uint32_t>(at), e.length, before};
      before += e.length;
    }
  }
  avi->video_frames = v;
  avi->audio_chunks = a;
  avi->audio_bytes = before;
  return true;
}

}  // namespace

namespace avilib {

bool read_at(avi_file_t* avi, int64_t at, void* buf, size_t n) {
  if (at < 0 || static_cast<uint64_t>(at) > static_cast<uint64_t>(avi->file_size) ||
      n > static_cast<uint64_t>(avi->file_size - at))
    return false;
  if (::fseeko(avi->stream, static_cast<off_t>(at), SEEK_SET) != 0) return false;
  return n == 0 || std::fread(buf, 1, n, avi->stream) == n;
}

bool seek_to(avi_file_t* avi, int64_t at) {
  if (at < 0 || at > avi->file_size) return false;
  return ::fseeko(avi->stream, static_cast<off_t>(at), SEEK_SET) == 0;
}

}  // namespace avilib

avi_file_t* AVI_open_input_file(const char* path, int want_index, int update) {
  auto* avi = static_cast<avi_file_t*>(std::calloc(1, sizeof(avi_file_t)));
  if (!avi) {
    AVI_errno = AVI_ERR_NO_MEM;
    return nullptr;
  }
  // Updating writes the index at close: without one it would cut the file
  // at its header.
  if (update && !want_index) {
    std::free(avi);
    AVI_errno = AVI_ERR_NO_IDX;
    return nullptr;
  }
  avi->mode = update ? AVI_MODE_WRITE : AVI_MODE_READ;
  if (int code = open_stream(avi, path, update ? "r+b" : "rb")) {
    if (!avi->stream) {
      std::free(avi);
      AVI_errno = code;
      return nullptr;
    }
    return drop(avi, code);
  }

  Walk w;
  if (int code = walk(avi, avi->mode == AVI_MODE_READ, w)) return drop(avi, code);
  if (!w.has_hdrl) return drop(avi, AVI_ERR_NO_HDRL);
  if (!w.has_movi) return drop(avi, AVI_ERR_NO_MOVI);
  // The close writes the fixed 2048-byte header: only a file laid out that
  // way keeps its chunks.
  if (update && avi->movi_start != AVI_HEADER_BYTES) return drop(avi, AVI_ERR_NO_MOVI);

  const Parsed parsed = parse_header_list(avi, w.hdrl.get(), w.hdrl_len);
  w.hdrl.reset();
  if (!parsed.front || !parsed.front_format) return drop(avi, AVI_ERR_NO_VIDS);
  // A recording cut off before its header counted a front frame may still
  // hold frames: with update the scan decides.
  if (avi->video_frames == 0 && !update) return drop(avi, AVI_ERR_NO_VIDS);

  if (avi->a_chans == 0) avi->audio_strn = kNoAudioStream;
  make_tag(avi->video_tag, avi->video_strn, "dc");
  make_tag(avi->ch2_video_tag, avi->ch2_video_strn, "dc");
  make_tag(avi->audio_tag, avi->audio_strn, "wb");
  make_tag(avi->user_tag, avi->user_strn, "tx");
  if (!avilib::seek_to(avi, avi->movi_start)) return drop(avi, AVI_ERR_READ);
  if (!want_index) return avi;

  Base base = Base::kUnusable;
  if (avi->mode == AVI_MODE_READ && avi->n_idx > 0) {
    if (index_base(avi, &base) != 0) return drop(avi, AVI_errno);
    if (base != Base::kUnusable && !entries_fit(avi, base_offset(avi, base))) base = Base::kUnusable;
  }
  if (base == Base::kUnusable) {
    if (int code = avilib::rebuild_index(avi)) return drop(avi, code);
    base = Base::kAbsolute;
  } else {
    count_entries(avi);
  }

  if (update) {
    if (avi->video_frames == 0) return drop(avi, AVI_ERR_NO_VIDS);
    // The handle now writes: its stream position is the write position.
    if (::fseeko(avi->stream, static_cast<off_t>(avi->pos), SEEK_SET) != 0) return drop(avi, AVI_ERR_READ);
    return avi;
  }
  if (!build_tables(avi, base_offset(avi, base))) return drop(avi, AVI_ERR_NO_MEM);
  if (avi->video_frames == 0) return drop(avi, AVI_ERR_NO_VIDS);
  if (!avilib::seek_to(avi, avi->movi_start)) return drop(avi, AVI_ERR_READ);
  avi->video_pos = 0;
  return avi;
}

avi_index_entry_t* AVI_get_keyframe_index(const char* path, long* count) {
  avi_file_t probe{};
  probe.mode = AVI_MODE_READ;
  auto fail = [&probe](long code) -> avi_index_entry_t* {
    release(&probe);
    AVI_errno = code;
    return nullptr;
  };
  if (int code = open_stream(&probe, path, "rb")) return fail(code);
  Walk w;
  if (int code = walk(&probe, true, w)) return fail(code);
  if (!w.has_hdrl) return fail(AVI_ERR_NO_HDRL);
  if (!w.has_movi) return fail(AVI_ERR_NO_MOVI);

  auto is_key = [](const avi_index_entry_t& e) { return e.tag[2] == 'd' && e.tag[3] == 'c' && e.flags != 0; };
  long keys = 0;
  for (long i = 0; i < probe.n_idx; ++i) keys += is_key(probe.idx[i]);
  if (keys == 0) {
    release(&probe);
    return nullptr;
  }
  auto* out = static_cast<avi_index_entry_t*>(std::malloc(static_cast<size_t>(keys) * sizeof(avi_index_entry_t)));
  if (!out) {
    std::printf("[%s:%d] AVI ERROOOOOOOOOOOOOR\n", "avilib.c", __LINE__);
    return fail(AVI_ERR_NO_MEM);
  }
  long k = 0;
  for (long i = 0; i < probe.n_idx; ++i)
    if (is_key(probe.idx[i])) out[k++] = probe.idx[i];
  *count = keys;
  release(&probe);
  return out;
}
