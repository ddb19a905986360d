/*
 * Turns H.264, sound and text data into AVI chunks and keeps their index in memory until the file
 * is ended. qva_make_h264_stream cuts the data into units, asks the H.264 parser where a new
 * picture begins and gathers the units in vbuf; write_picture passes them on to write_chunk, which
 * sound and data blocks go through as well. The order of calls is init, data, complete, with
 * avi_update_header possible in between. The index entries, counters and times in qva_avi_t are
 * the shared state, from which avi_end makes the idx1 chunk and the final header.
 */
#include "record/qva_avi.h"

#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "encoder/encoder_audio.h"
#include "plat/plat.h"
#include "record/record_manager.h"

namespace {

// The starting size; vbuf_add enlarges the buffer when a picture needs more.
constexpr size_t kPictureBufferBytes = 1 << 20;
constexpr uint32_t kIndexEntries = 50000;
// Entries added at a time once the first allocation is full: 50000 becomes 51000, then 52000.
constexpr uint32_t kIndexGrowth = 1000;
// A NAL unit this long without a further start code is no picture of
// ours (the encoder's frame header bounds a picture below 512 KiB).
constexpr size_t kNalTooLarge = 0x80000;
constexpr uint32_t kKeyFrame = 0x10;
constexpr uint32_t kAvihFlags = 0x910;  // has index, interleaved, trust chunk types
constexpr uint32_t kSuggestedBuffer = 0x100000;
constexpr uint32_t kTextBuffer = 128;
// Stands for a size not known yet in the first header, and is also the bound write_chunk keeps
// positions and sizes below, so that they fit 32 bits.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr float v_fps_check_min = 29.99f;
// Files whose pictures came slower than v_fps_check_min, of all files.
int dbg_file_cnt = 0;
int dbg_frame_drop_cnt = 0;

// The header image, little-endian.
class Header {
 public:
  // The appending methods do not check for room: build_header must emit exactly
  // kQvaAviHeaderBytes, so a new field there also needs that constant and the enclosing list sizes
  // changed.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[n_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u16(uint16_t v) {
    b_[n_++] = static_cast<uint8_t>(v);
    b_[n_++] = static_cast<uint8_t>(v >> 8);
  }
  void fcc(const char* t) {
    std::memcpy(b_ + n_, t, 4);
    n_ += 4;
  }
  void zeros(size_t count) {
    std::memset(b_ + n_, 0, count);
    n_ += count;
  }
  size_t size() const { return n_; }
  const uint8_t* data() const { return b_; }

 private:
  uint8_t b_[kQvaAviHeaderBytes] = {};
  size_t n_ = 0;
};

// Bytes of one sample over all channels, bits rounded up to whole bytes: 2 channels of 16 bits
// give 4. The result is at least 1 because build_header divides by it, even when no sound
// parameters were given.
uint32_t block_align(const qva_avi_t* a) {
  const int align = a->a_channels * ((a->a_sample_bits + 7) / 8);
  return align > 0 ? static_cast<uint32_t>(align) : 1;
}

// The rate the pictures' capture times give: frame periods per second
// (n pictures span n - 1 periods). One picture, or pictures of one
// instant, keep the configured rate; no picture gives 0.
double measured_fps(const qva_avi_t* a) {
  if (a->vframes == 0) return 0.0;
  const int64_t span = a->last_ms - a->start_ms;
  if (a->vframes < 2 || span <= 0) return a->fps;
  // 1771 pictures over 59000 ms give 1770 * 1000 / 59000 = 30.0 frames per second.
  return static_cast<double>(a->vframes - 1) * 1000.0 / static_cast<double>(span);
}

// The rate that goes with a stream header's scale of 1000: 29.97 becomes 29970. A value that
// rounds to 0 or does not fit 32 bits gives 0.
uint32_t rate_x1000(double fps) {
  const double r = std::round(fps * 1000.0);
  return r > 0 && r < 4294967295.0 ? static_cast<uint32_t>(r) : 0;
}

// Serves both the first header and the later ones; a movi_end above 0 selects real sizes instead
// of placeholders. The length is the same in both cases, so a later header exactly covers the
// first.
void build_header(qva_avi_t* a, Header& h) {
  const bool ended = a->movi_end > 0;
  const double fps = measured_fps(a);
  const double duration = static_cast<double>(a->last_ms - a->start_ms);
  if (a->vframes) {
    std::printf(">>>>>>>>>>>>>>>>>> duration:%f, vframe:%d, fps:%f\n", duration, static_cast<int>(a->vframes), fps);
    ++dbg_file_cnt;
    if (fps < v_fps_check_min) {
      ++dbg_frame_drop_cnt;
      std::printf(
          "******************************************************** "
          "drop count >>>> %d/%d\n",
          dbg_frame_drop_cnt, dbg_file_cnt);
    }
  }
  if (a->aframes)
    std::printf(">>>>>>>>>>>>>>>>>> duration:%f, aframe:%d, fps:%f\n", duration, static_cast<int>(a->aframes),
                static_cast<double>(a->a_sample_rate));
  const uint32_t video_rate = rate_x1000(fps);
  const uint32_t align = block_align(a);
  const uint32_t sample_rate = a->a_sample_rate > 0 ? static_cast<uint32_t>(a->a_sample_rate) : 0;
  const uint32_t width = static_cast<uint32_t>(a->width), height = static_cast<uint32_t>(a->height);

  h.fcc("RIFF");
  // A RIFF size leaves out its own 8 bytes of tag and size field.
  h.u32(ended ? static_cast<uint32_t>(a->riff_end - 8) : kUnknownSize);
  h.fcc("AVI ");
  h.fcc("LIST");
  // 4 bytes for the hdrl tag, 64 for avih and 124, 102 and 148 for the stream lists, their 8-byte
  // heads included, make 442.
  h.u32(442);
  h.fcc("hdrl");
  h.fcc("avih");
  h.u32(56);
  // Microseconds per picture at the configured rate, 33333 for 30 fps; the measured rate goes into
  // the stream headers.
  h.u32(a->fps > 0 ? static_cast<uint32_t>(1000000.0 / a->fps) : 0);
  h.u32(0xFFFFFFFF);  // maximum bytes per second
  h.u32(0);           // padding
  h.u32(kAvihFlags);
  h.u32(a->vframes);
  h.u32(0);  // initial frames
  h.u32(3);  // streams
  h.u32(kSuggestedBuffer);
  h.u32(width);
  h.u32(height);
  h.zeros(16);

  // The video stream.
  h.fcc("LIST");
  // 4 for the strl tag, 64 for strh and 48 for strf, heads included. The two lists below add up
  // the same way.
  h.u32(116);
  h.fcc("strl");
  h.fcc("strh");
  h.u32(56);
  h.fcc("vids");
  h.fcc(a->fourcc);
  h.u32(0);  // flags
  h.u32(0);  // priority and language
  h.u32(0);  // initial frames
  h.u32(1000);
  h.u32(video_rate);
  h.u32(0);  // start
  h.u32(a->vframes);
  h.u32(kSuggestedBuffer);
  h.u32(0xFFFFFFFF);  // quality
  h.u32(0);           // sample size
  h.u16(0);
  h.u16(0);
  h.u16(static_cast<uint16_t>(width));
  h.u16(static_cast<uint16_t>(height));
  h.fcc("strf");
  h.u32(40);
  h.u32(40);
  h.u32(width);
  h.u32(height);
  h.u16(1);
  h.u16(16);
  h.fcc(a->fourcc);
  h.u32(width * height * 3);
  h.zeros(16);

  // The sound, at the parameters the caller gave.
  h.fcc("LIST");
  h.u32(94);
  h.fcc("strl");
  h.fcc("strh");
  h.u32(56);
  h.fcc("auds");
  h.fcc("WAVE");
  h.u32(0);
  h.u32(0);
  h.u32(0);
  h.u32(1);  // scale
  h.u32(sample_rate);
  h.u32(0);
  // Counted over all channels together: 64000 bytes at an align of 4 are 16000 samples.
  h.u32(static_cast<uint32_t>(a->abytes / align));  // samples
  h.u32(static_cast<uint32_t>(EncoderAudioGetBufSize()));
  h.u32(0xFFFFFFFF);
  h.u32(align);
  h.zeros(8);
  h.fcc("strf");
  h.u32(18);
  h.u16(1);  // PCM
  h.u16(static_cast<uint16_t>(a->a_channels));
  h.u32(sample_rate);
  h.u32(sample_rate * align);
  h.u16(static_cast<uint16_t>(align));
  h.u16(static_cast<uint16_t>(a->a_sample_bits));
  h.u16(0);

  // The data blocks, one per picture.
  h.fcc("LIST");
  h.u32(140);
  h.fcc("strl");
  h.fcc("strh");
  h.u32(56);
  h.fcc("txts");
  h.fcc("EVNT");
  h.u32(0);
  h.u32(0);
  h.u32(0);
  h.u32(1000);
  // Rate and length equal the video stream's, so block n lines up with picture n as long as the
  // caller writes one block per picture.
  h.u32(video_rate);
  h.u32(0);
  h.u32(a->vframes);
  h.u32(kTextBuffer);
  h.u32(0xFFFFFFFF);
  h.u32(0);
  h.zeros(8);
  h.fcc("strf");
  h.u32(64);
  h.u32(1);
  h.zeros(60);

  h.fcc("LIST");
  // movi_start lies just behind the movi tag, but the list size includes that tag, hence the 4:
  // chunks from 474 to 10474 give 10004.
  h.u32(ended ? static_cast<uint32_t>(a->movi_end + 4 - a->movi_start) : kUnknownSize);
  h.fcc("movi");
}

// Writes the bytes and pushes them out of the stream's buffer: a card
// error shows at the flush.
bool put(FILE* fp, const void* data, size_t bytes) {
  if (bytes && std::fwrite(data, 1, bytes, fp) != bytes) return false;
  return std::fflush(fp) == 0 && !std::ferror(fp);
}

// After a failed write the stream goes back to where the write began, so
// the next one takes its place.
void take_back(FILE* fp, off_t at) {
  // The stream's error flag is sticky and put tests it, so without clearing it every later write
  // would count as failed.
  std::clearerr(fp);
  ::fseeko(fp, at, SEEK_SET);
}

// Makes room for one more entry before a chunk is written, so that a chunk in the file cannot end
// up without its entry. When realloc fails, the old array and its entries stay valid.
bool reserve_index(qva_avi_t* a) {
  if (a->idx && a->n_idx < a->max_idx) return true;
  std::printf("%s:%d>>%s()\n", __FILE__, __LINE__, "avi_write");
  void* p = std::realloc(a->idx, (size_t{a->max_idx} + kIndexGrowth) * sizeof(qva_avi_idx_t));
  if (!p) return false;
  a->idx = static_cast<qva_avi_idx_t*>(p);
  a->max_idx += kIndexGrowth;
  return true;
}

// One chunk and, once it reached the file whole, its index entry.
bool write_chunk(qva_avi_t* a, const char* fcc, const void* data, size_t size, uint32_t flags) {
  if (!a->fp || size >= kUnknownSize || (size && !data) || !reserve_index(a)) return false;
  const off_t at = ::ftello(a->fp);
  // Offset, size and pad byte must all fit the 32-bit fields; a chunk that would reach beyond that
  // is refused before anything is written.
  if (at < 0 || static_cast<uint64_t>(at) + 8 + size + 1 >= kUnknownSize) return false;
  const bool odd = size & 1;
  // 5 bytes of data are stored as size 6 plus one zero byte, 14 bytes with the head, while the
  // index entry below keeps 5.
  const uint32_t stored = static_cast<uint32_t>(size + (odd ? 1 : 0));
  uint8_t head[8];
  std::memcpy(head, fcc, 4);
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(stored >> (8 * i));
  static const uint8_t pad = 0;
  // The chain stops at the first failing step. The flush belongs to it, because until then the
  // bytes may sit in the stream's buffer and a card error would go unseen.
  const bool ok = std::fwrite(head, 1, sizeof head, a->fp) == sizeof head &&
                  (size == 0 || std::fwrite(data, 1, size, a->fp) == size) &&
                  (!odd || std::fwrite(&pad, 1, 1, a->fp) == 1) && put(a->fp, nullptr, 0);
  if (!ok) {
    take_back(a->fp, at);
    return false;
  }
  qva_avi_idx_t& e = a->idx[a->n_idx++];
  std::memcpy(e.fcc, fcc, 4);
  e.flags = flags;
  e.offset = static_cast<uint32_t>(at);
  e.size = static_cast<uint32_t>(size);
  return true;
}

// One picture: its size, or 0 when it did not reach the file.
size_t avi_write(qva_avi_t* a, const uint8_t* data, size_t size, int key, int64_t ms) {
  if (!write_chunk(a, "00dc", data, size, key ? kKeyFrame : 0)) return 0;
  // vframes rises after a successful write, so a first picture that failed does not set the start
  // time.
  if (a->vframes == 0) a->start_ms = ms;
  a->last_ms = ms;
  ++a->vframes;
  return size;
}

// Writes the picture collected so far and empties the buffer. False when
// it did not reach the file.
bool write_picture(qva_avi_file_t* f, int key) {
  // The buffer is emptied even after a failure: the picture is dropped, not tried again with the
  // next one. Callers check that it holds data, since an empty picture would still become a chunk
  // and be counted.
  const bool ok = avi_write(&f->avi, f->vbuf.data, f->vbuf.used, key, f->vbuf_ms) == f->vbuf.used;
  f->vbuf.used = 0;
  return ok;
}

// Appends one unit, start code included, growing the buffer to exactly the size needed. On failure
// the collected bytes are untouched and the caller decides what to do with them.
bool vbuf_add(qva_avi_file_t* f, const uint8_t* data, size_t size) {
  vbuf_t& v = f->vbuf;
  if (v.used + size > v.capacity) {
    std::printf("%s:%d>>%s()\n", __FILE__, __LINE__, "vbuf_add");
    void* p = std::realloc(v.data, v.used + size);
    if (!p) return false;
    v.data = static_cast<uint8_t*>(p);
    v.capacity = v.used + size;
  }
  // A picture is written after a later unit shows its end, often in a later call when current_ms
  // has already moved on, so its time is noted with its first bytes.
  if (v.used == 0) f->vbuf_ms = f->avi.current_ms;
  std::memcpy(v.data + v.used, data, size);
  v.used += size;
  return true;
}

const uint8_t* find_start_code(const uint8_t* from, const uint8_t* end) {
  for (const uint8_t* p = from; end - p >= 4; ++p) {
    // The search stops 3 bytes before the end, so that p[1] to p[3] can be read. In 00 00 00 00 01
    // the first zero does not match and the second does; the extra zero stays with the unit
    // before.
    p = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p - 3)));
    if (!p) return nullptr;
    if (p[1] == 0 && p[2] == 0 && p[3] == 1) return p;
  }
  return nullptr;
}

// Leaves null pointers and zero counts, so a second call does no harm, and a null idx makes
// qva_make_h264_stream and avi_update_header refuse the record.
void free_buffers(qva_avi_file_t* f) {
  std::free(f->vbuf.data);
  f->vbuf = {};
  std::free(f->avi.idx);
  f->avi.idx = nullptr;
  f->avi.n_idx = f->avi.max_idx = 0;
}

void print_info(const qva_avi_t* a) {
  std::printf("============================\n");
  std::printf("    AVI Info : stream_%d\n", a->stream_index);
  // The fourcc has no terminating zero; the precision of 4 stops printf behind it.
  std::printf("     - Video codec: %4.4s\n", a->fourcc);
  std::printf("     - Video size: %dx%d\n", a->width, a->height);
  std::printf("     - fps: %.3f\n", measured_fps(a));
  std::printf("     - frames: %d\n", static_cast<int>(a->vframes));
  if (a->audio == 1) {
    std::printf("     - Audio codec: %d\n", a->a_codec);
    std::printf("     - Audio format: %d\n", a->a_format);
    std::printf("     - Audio channel: %d\n", a->a_channels);
    std::printf("     - sample_rate : %d\n", a->a_sample_rate);
    std::printf("     - sample_bit : %d\n", a->a_sample_bits);
    std::printf("     - frames: %d\n", static_cast<int>(a->aframes));
  }
  std::printf("============================\n");
}

// For the points where no further unit will show the picture's end. The parser's key flag still
// belongs to the waiting picture, as no later slice has been parsed.
void write_waiting_picture(qva_avi_file_t* f) {
  if (f->vbuf.used) write_picture(f, f->parser.key);
  f->slice = 0;
}

// The header describes the pictures as their SPS gives them.
void take_parsed_size(qva_avi_file_t* f) {
  // Both stay 0 until an SPS was read, and then the size given to init remains.
  if (f->parser.width > 0 && f->parser.height > 0) {
    f->avi.width = f->parser.width;
    f->avi.height = f->parser.height;
  }
}

}  // namespace

int avi_write_header(qva_avi_t* avi) {
  if (!avi || !avi->fp) return -1;
  Header h;
  build_header(avi, h);
  return std::fwrite(h.data(), 1, h.size(), avi->fp) == h.size() ? 0 : -1;
}

// The entries go out as they lie in memory, which works because the struct is packed and the
// platform little-endian. After a failure the position is back where idx1 would have begun.
int avi_write_idx(qva_avi_t* avi) {
  if (!avi || !avi->fp) return -1;
  const off_t at = ::ftello(avi->fp);
  const uint32_t bytes = avi->n_idx * static_cast<uint32_t>(sizeof(qva_avi_idx_t));
  uint8_t head[8] = {'i', 'd', 'x', '1'};
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  if (std::fwrite(head, 1, sizeof head, avi->fp) == sizeof head &&
      (bytes == 0 || std::fwrite(avi->idx, 1, bytes, avi->fp) == bytes) && put(avi->fp, nullptr, 0))
    return 0;
  if (at >= 0) take_back(avi->fp, at);
  return -1;
}

int avi_end(qva_avi_t* avi) {
  if (!avi || !avi->fp) return -1;
  const off_t end = ::ftello(avi->fp);
  if (end < 0) return -1;
  // Must be set before the header is built, as it gives the movi size and turns the placeholders
  // off.
  avi->movi_end = end;
  int result = avi_write_idx(avi);
  // If the index failed, this position equals movi_end and the RIFF size covers the chunks alone.
  // The header is still written, but the result stays -1.
  const off_t riff_end = ::ftello(avi->fp);
  avi->riff_end = riff_end >= 0 ? riff_end : end;
  if (::fseeko(avi->fp, 0, SEEK_SET) != 0 || avi_write_header(avi) != 0 || std::fflush(avi->fp) != 0) {
    std::clearerr(avi->fp);
    result = -1;
  }
  print_info(avi);
  return result;
}

// Resets the whole record except fp. Buffers from an earlier file are not freed here, so that file
// must have been completed first.
int qva_make_avi_file_init(qva_avi_file_t* f, const qva_avi_stream_param_t* stream,
                           const qva_avi_audio_param_t* audio) {
  if (!f || !f->fp || !stream) return -1;
  FILE* fp = f->fp;
  *f = qva_avi_file_t{};
  f->fp = fp;
  f->fps = stream->fps;
  // Short codes are padded with spaces, and no terminator is stored.
  std::memset(f->fourcc, ' ', sizeof f->fourcc);
  if (stream->fourcc) std::memcpy(f->fourcc, stream->fourcc, strnlen(stream->fourcc, sizeof f->fourcc));

  qva_avi_t& a = f->avi;
  a.fp = fp;
  a.stream_index = stream->stream_index;
  if (audio) {
    a.audio = audio->audio;
    a.a_codec = audio->codec;
    a.a_format = audio->format;
    a.a_channels = audio->channels;
    a.a_sample_rate = audio->sample_rate;
    a.a_sample_bits = audio->sample_bits;
  }
  a.fps = stream->fps;
  std::memcpy(a.fourcc, f->fourcc, sizeof a.fourcc);
  a.width = stream->width;
  a.height = stream->height;
  h264_parser_init(&f->parser);

  f->vbuf.data = static_cast<uint8_t*>(std::malloc(kPictureBufferBytes));
  f->vbuf.capacity = f->vbuf.data ? kPictureBufferBytes : 0;
  a.idx = static_cast<qva_avi_idx_t*>(std::malloc(size_t{kIndexEntries} * sizeof(qva_avi_idx_t)));
  a.max_idx = a.idx ? kIndexEntries : 0;
  // One of the two may have been allocated, so both are released; freeing the null one does
  // nothing.
  if (!a.idx || !f->vbuf.data) {
    std::printf("Memory alloc failed !!\n");
    free_buffers(f);
    return -1;
  }
  if (avi_write_header(&a) != 0 || std::fflush(fp) != 0 || std::ferror(fp)) {
    free_buffers(f);
    return -1;
  }
  a.movi_start = ::ftello(fp);
  return 0;
}

// The end of the data also ends its last unit, so the caller must pass whole units: the rest of a
// split one would have no start code and be dropped as garbage.
int qva_make_h264_stream(qva_avi_file_t* f, const uint8_t* data, size_t size) {
  if (!f || !f->avi.idx) return -1;
  int result = 0;
  f->pos = data;
  f->remaining = data ? size : 0;
  const uint8_t* const end = data ? data + size : nullptr;
  while (f->remaining >= 4) {
    const uint8_t* start = find_start_code(f->pos, end);
    if (!start) {
      std::printf("garbage (i_data = %d)\n", static_cast<int>(f->remaining));
      break;
    }
    const uint8_t* next = find_start_code(start + 4, end);
    if (!next) {
      if (static_cast<size_t>(end - start) >= kNalTooLarge) {
        std::printf("nal too large (FIXME) ?\n");
        break;
      }
      next = end;
    }
    const size_t nal_size = static_cast<size_t>(next - start) - 4;
    if (nal_size == 0) break;  // a start code without a unit behind it ends the data

    h264_nal_decode(&f->nal, start + 4, nal_size);
    // The key flag of the slices collected so far, before this unit's.
    const int key = f->parser.key;
    const bool parameter_set = f->nal.type == H264_NAL_SPS || f->nal.type == H264_NAL_PPS;
    // A parameter set belongs to the picture that follows, so the collected one is written before
    // this unit is parsed and added.
    if (f->slice && f->vbuf.used && parameter_set) {
      if (!write_picture(f, key)) result = -1;
      f->slice = 0;
    }
    // The parser must see every unit, hence its place before the slice test. With SPS, PPS, IDR, P
    // the first three report a new picture, but no slice is held yet, so they gather in one chunk;
    // P then writes it with the IDR's key flag.
    if (h264_parser_parse(&f->parser, &f->nal) && f->slice) {
      f->slice = 0;
      if (f->vbuf.used && !write_picture(f, key)) result = -1;
    }
    if (f->nal.type >= H264_NAL_SLICE && f->nal.type <= H264_NAL_SLICE_IDR) f->slice = 1;
    if (!vbuf_add(f, start, static_cast<size_t>(next - start))) {
      std::printf("%s:%d:: no memory for a picture of %zu bytes: dropped\n", __FILE__, __LINE__,
                  f->vbuf.used + static_cast<size_t>(next - start));
      // What was collected goes too, since a picture lacking a unit in its middle should not reach
      // the file.
      f->vbuf.used = 0;
      f->slice = 0;
      result = -1;
    }
    f->pos = next;
    f->remaining = static_cast<size_t>(end - next);
  }
  f->pos = nullptr;
  f->remaining = 0;
  return result;
}

int qva_make_h264_audio_stream(qva_avi_file_t* f, const void* data, size_t size) {
  if (!f || !write_chunk(&f->avi, "01wb", data, size, 0)) return -1;
  ++f->avi.aframes;
  f->avi.abytes += size;
  return 0;
}

int qva_make_h264_data_stream(qva_avi_file_t* f, const void* data, size_t size) {
  if (!f) return -1;
  // Not an error: the header declares as many blocks as pictures, so a block ahead of the first
  // picture is skipped.
  if (f->avi.vframes == 0) return 0;
  return write_chunk(&f->avi, "02tx", data, size, 0) ? 0 : -1;
}

// The last picture's own display time is not included: 240 pictures at 30 fps span 239 periods,
// about 7967 ms, which is under the 8000 ms limit below.
uint32_t qva_avi_duration_ms(const qva_avi_file_t* f) {
  if (!f || f->avi.vframes == 0 || f->avi.last_ms < f->avi.start_ms) return 0;
  return static_cast<uint32_t>(f->avi.last_ms - f->avi.start_ms);
}

int qva_make_avi_file_complete(qva_avi_file_t* f) {
  if (!f || !f->fp) return 1;
  // Has to come first, as the picture count, the duration and the header all depend on it.
  write_waiting_picture(f);
  std::printf(">>>>>analysis:%dx%d, but:writeres:%dx%d\n", f->parser.width, f->parser.height, f->avi.width,
              f->avi.height);
  take_parsed_size(f);
  avi_end(&f->avi);
  int remove = 0;
  if (f->avi.vframes == 0)
    remove = 1;
  else if (qva_avi_duration_ms(f) >= 8000)
    remove = 0;
  else
    remove = is_record_status_event() ? 1 : 0;
  free_buffers(f);
  if (std::fclose(f->fp) != 0) std::perror("qva_make_avi_file_complete fclose");
  // fclose gives up the stream even when it reports an error, so the pointers are cleared in
  // either case and later writes are refused.
  f->fp = nullptr;
  f->avi.fp = nullptr;
  return remove;
}

int avi_update_header(qva_avi_file_t* f) {
  if (!f || !f->fp || !f->avi.idx) return -1;
  write_waiting_picture(f);
  take_parsed_size(f);
  const int ended = avi_end(&f->avi);
  // avi_end leaves the position behind the header; without this seek the next chunk would
  // overwrite the first ones. The flush comes before fsync, which covers just what has left the
  // stream's buffer.
  if (::fseeko(f->fp, f->avi.movi_end, SEEK_SET) != 0 || std::fflush(f->fp) != 0) return -1;
  const int fd = plat::fileno(f->fp);
  if (fd < 0) return -1;
  const int synced = plat::fsync(fd);
  return ended == 0 ? synced : -1;
}
