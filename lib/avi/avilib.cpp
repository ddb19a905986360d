/*
 * Writes AVI recordings chunk by chunk and answers simple queries about an open file. Opening
 * reserves 2048 zero bytes for the header; the setters then number the streams, and must run
 * before the first chunk because tags and header use those numbers. Chunks are appended at
 * avi->pos and noted in an index kept in memory. AVI_update_header rewrites the header in place
 * during recording, while AVI_close appends the index, writes the final header and frees the
 * handle. Failures leave a code in AVI_errno, which the functions at the end turn into text.
 */
#include "avi/avilib.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "avi/avilib_internal.h"
#include "plat/plat.h"

// Kept per thread, so a failure on one thread does not replace the code another is about to
// report.
thread_local long AVI_errno = 0;

// Indexed by error code, so the order must follow the AVI_ERR_ values; the last entry serves codes
// outside the table.
const char* avi_errors[] = {
    "avilib - No Error",
    "avilib - AVI file size limit reached",
    "avilib - Error opening AVI file",
    "avilib - Error reading from AVI file",
    "avilib - Error writing to AVI file",
    "avilib - Error writing index (file may still be useable)",
    "avilib - Error closing AVI file",
    "avilib - Operation (read/write) not permitted",
    "avilib - Out of memory (malloc failed)",
    "avilib - Not an AVI file",
    "avilib - AVI file has no header list (corrupted?)",
    "avilib - AVI file has no MOVI list (corrupted?)",
    "avilib - AVI file has no video data",
    "avilib - operation needs an index",
    "avilib - Unkown Error",
};
const int num_avi_errors = sizeof avi_errors / sizeof avi_errors[0];

using avilib::fail;
using avilib::kKeyFrame;

namespace {

// Holds the text AVI_strerror builds for codes with a system reason; the next such call overwrites
// it.
char error_string[4096];

constexpr size_t kBufferBytes = 10240;
// Status flags of the recording descriptor: write-only, create, truncate,
// synchronous data.
constexpr int kRecordingFdFlags = 0x1241;
constexpr uint32_t kAvihHasIndex = 0x10;
constexpr uint32_t kAvihMustUseIndex = 0x20;
constexpr uint32_t kAvihIsCapture = 0x10000;
// The movi list's "movi" word; its length counts from there.
constexpr int64_t kMoviWord = AVI_HEADER_BYTES - 4;

enum Kind { kFrontVideo = 0, kAudio = 1, kUser = 2, kRearVideo = 3, kRearUser = 4 };

// Write operations on a reading handle are refused.
bool writing(avi_file_t* avi) {
  // A null handle is refused with the same error as a reading one, so callers need no null check
  // of their own.
  if (avi && avi->mode == AVI_MODE_WRITE) return true;
  fail(AVI_ERR_NOT_PERM);
  return false;
}

// The header image, little-endian.
class Header {
 public:
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[n_++] = static_cast<uint8_t>(v >> (8 * i));
  }
  void u16(uint16_t v) {
    b_[n_++] = static_cast<uint8_t>(v);
    b_[n_++] = static_cast<uint8_t>(v >> 8);
  }
  void tag(const char* t) {
    // Copies exactly four bytes without a terminator, so the source must have four readable bytes;
    // shorter compressor names are zero-padded by the setters.
    std::memcpy(b_ + n_, t, 4);
    n_ += 4;
  }
  // Opens a chunk or list: its tag and a length filled in by close().
  size_t open(const char* t) {
    tag(t);
    size_t at = n_;
    u32(0);
    return at;
  }
  // The length leaves out the tag and the length field itself. With the field at byte 4 and 12
  // bytes of content the image ends at 20, and 20 - 4 - 4 gives 12.
  void close(size_t at) { put_at(at, static_cast<uint32_t>(n_ - at - 4)); }
  void put_at(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void zeros(size_t count) { n_ += count; }  // the buffer starts zeroed
  size_t size() const { return n_; }
  const uint8_t* data() const { return b_; }

 private:
  // The writing methods do not check the capacity. With both cameras, audio and user data the
  // lists reach byte 616, so a new list or field has to fit in what is now padding.
  uint8_t b_[AVI_HEADER_BYTES] = {};
  size_t n_ = 0;
};

// Stream number 0 stands for "not set" here and in the two tests below. That works because
// AVI_set_video is called first and takes 0 for the front camera.
bool has_rear(const avi_file_t* avi) { return avi->ch2_video_strn != 0; }
bool has_audio(const avi_file_t* avi) { return avi->audio_strn != 0 && avi->a_chans != 0; }
bool has_user(const avi_file_t* avi) { return avi->user_strn != 0; }

uint32_t block_align(const avi_file_t* avi) {
  // Bytes of one sample across all channels: 16-bit mono gives 23 / 8 * 1 = 2. A result of 0
  // becomes 1, because the header divides the audio length by it.
  uint32_t a = static_cast<uint32_t>((avi->a_bits + 7) / 8 * avi->a_chans);
  return a ? a : 1;
}

void video_list(Header& h, const char* compressor, long width, long height, uint32_t period, long start,
                long frames) {
  size_t list = h.open("LIST");
  h.tag("strl");
  h.tag("strh");
  h.u32(64);
  h.tag("vids");
  h.tag(compressor);
  h.u32(0);  // flags
  h.u32(0);  // priority and language
  h.u32(0);  // initial frames
  // Scale and rate: players divide the second by the first, so a period of 33333 microseconds
  // under 1000000 reads as 30 frames a second.
  h.u32(period);
  h.u32(1000000);
  h.u32(static_cast<uint32_t>(start));
  h.u32(static_cast<uint32_t>(frames));
  h.u32(0);           // suggested buffer size
  h.u32(0xFFFFFFFF);  // quality
  h.u32(0);           // sample size
  h.zeros(16);        // frame rectangle
  h.tag("strf");
  h.u32(40);
  h.u32(40);
  h.u32(static_cast<uint32_t>(width));
  h.u32(static_cast<uint32_t>(height));
  h.u16(1);
  h.u16(24);
  h.tag(compressor);
  h.u32(static_cast<uint32_t>(width) * static_cast<uint32_t>(height));
  h.zeros(16);
  h.close(list);
}

// The 2048-byte header; with_index when the idx1 chunk is already written.
void build_header(const avi_file_t* avi, bool with_index, Header& h) {
  const uint32_t front_period = AVI_frame_period(avi->fps, avi->width);
  // The rear rate is corrected by the front picture's width too, as start_offset does, so both
  // give the same period.
  const uint32_t rear_period = AVI_frame_period(avi->ch2_fps, avi->width);
  // The idx1 chunk takes 8 bytes of head and 16 per entry, 56 for three entries. With with_index
  // set, avi->pos must already be behind it, since the RIFF length includes the index and the movi
  // length below subtracts it.
  const int64_t index_bytes = with_index ? 8 + 16 * static_cast<int64_t>(avi->n_idx) : 0;
  uint32_t flags = kAvihIsCapture;
  if (with_index) flags |= kAvihHasIndex;
  if (with_index && avi->must_use_index) flags |= kAvihMustUseIndex;
  uint32_t streams = (has_audio(avi) ? 2 : 1) + (has_user(avi) ? 1 : 0) + (has_rear(avi) ? 1 : 0);

  h.tag("RIFF");
  h.u32(static_cast<uint32_t>(avi->pos - 8));
  h.tag("AVI ");
  size_t hdrl = h.open("LIST");
  h.tag("hdrl");
  h.tag("avih");
  h.u32(56);
  h.u32(front_period);
  h.u32(10000000);  // maximum bytes per second
  h.u32(0);         // granularity
  h.u32(flags);
  h.u32(static_cast<uint32_t>(avi->video_frames));
  h.u32(0);  // initial frames
  h.u32(streams);
  h.u32(0);  // suggested buffer size
  h.u32(static_cast<uint32_t>(avi->width));
  h.u32(static_cast<uint32_t>(avi->height));
  h.zeros(16);

  // The lists stand in a fixed order: front, rear, audio, user. The number in a chunk's tag means
  // its list's position, so the setters have to be called in this order too.
  video_list(h, avi->compressor, avi->width, avi->height, front_period, avi->video_start, avi->video_frames);
  if (has_rear(avi))
    video_list(h, avi->ch2_compressor, avi->ch2_width, avi->ch2_height, rear_period, avi->ch2_video_start,
               avi->ch2_video_frames);

  if (has_audio(avi)) {
    const uint32_t align = block_align(avi);
    size_t list = h.open("LIST");
    h.tag("strl");
    h.tag("strh");
    h.u32(64);
    h.tag("auds");
    h.tag("WAV2");
    h.u32(0);
    h.u32(0);
    h.u32(0);
    h.u32(align);
    // Rate over scale gives samples per second: 16-bit mono at 22050 has 44100 over 2. The length
    // below is in the same blocks, so 64 bytes count as 32.
    h.u32(align * static_cast<uint32_t>(avi->a_rate));
    h.u32(0);  // start
    h.u32(static_cast<uint32_t>(avi->audio_bytes / align));
    h.u32(static_cast<uint32_t>(avi->a_rate));
    h.u32(0xFFFFFFFF);
    h.u32(align);
    h.zeros(16);
    h.tag("strf");
    h.u32(16);
    h.u16(static_cast<uint16_t>(avi->a_fmt));
    h.u16(static_cast<uint16_t>(avi->a_chans));
    h.u32(static_cast<uint32_t>(avi->a_rate));
    h.u32(align * static_cast<uint32_t>(avi->a_rate));
    h.u16(static_cast<uint16_t>(align));
    h.u16(static_cast<uint16_t>(avi->a_bits));
    h.close(list);
  }

  if (has_user(avi)) {
    size_t list = h.open("LIST");
    h.tag("strl");
    h.tag("strh");
    h.u32(64);
    h.tag("txts");
    h.tag("USER");
    h.u32(0);
    h.u32(0);
    h.u32(0);
    h.u32(front_period);
    h.u32(1000000);
    h.u32(0);
    // Counts the chunks of AVI_write_data; those of AVI_write_data_ch2 are not included.
    h.u32(static_cast<uint32_t>(avi->user_frames));
    h.u32(0);
    h.u32(0xFFFFFFFF);
    h.u32(0);
    h.zeros(16);
    h.tag("strf");
    h.u32(64);
    h.u32(100);
    h.u32(static_cast<uint32_t>(avi->user_type));
    h.zeros(56);
    h.close(list);
  }
  h.close(hdrl);

  // Padding up to the movi list, which ends the header at byte 2048.
  const size_t junk = AVI_HEADER_BYTES - 20 - h.size();
  h.tag("JUNK");
  h.u32(static_cast<uint32_t>(junk));
  h.zeros(junk);
  h.tag("LIST");
  // After a single 40-byte chunk pos is 2096, so without an index the list's length is 2096 - 2044
  // = 52, its "movi" word included.
  h.u32(static_cast<uint32_t>(avi->pos - kMoviWord - index_bytes));
  h.tag("movi");
}

// Writes the bytes and pushes them to the file; a failed flush is a failed
// write, since that is where a card error shows up.
bool put(FILE* f, const void* data, size_t bytes) {
  // With zero bytes this is a plain flush, which is how write_chunk and AVI_close finish a group
  // of buffered writes.
  if (bytes && std::fwrite(data, 1, bytes, f) != bytes) return false;
  return std::fflush(f) == 0 && !std::ferror(f);
}

// After a failed write: drop the stream's error and return to the write
// position, so the next write takes the failed one's place.
void rewind_to(avi_file_t* avi, int64_t at) {
  std::clearerr(avi->stream);
  ::fseeko(avi->stream, static_cast<off_t>(at), SEEK_SET);
}

// Appends one chunk at avi->pos. The index entry and the new position are set after the bytes have
// been flushed, so a failed write leaves the handle as it was and the caller may go on with the
// next chunk.
int write_chunk(avi_file_t* avi, Kind kind, const void* data, long bytes, int key) {
  if (avi->failed) return fail(AVI_ERR_WRITE);
  if (bytes < 0 || (bytes > 0 && !data)) return fail(AVI_ERR_WRITE);
  // Besides the chunk itself this keeps room for the index that AVI_close will write, this chunk's
  // entry included. A first chunk of 40 bytes needs 2048 + 8 + 40 + 8 + 16 = 2120.
  if (avi->pos + 8 + bytes + 8 + 16 * (static_cast<int64_t>(avi->n_idx) + 1) > AVI_MAX_LEN)
    return fail(AVI_ERR_SIZELIM);

  char tag[8];
  uint32_t flags = 0;
  switch (kind) {
    case kFrontVideo:
      // The remainder keeps the number at two digits and the tag at four characters. With two
      // cameras, audio and user data set in that order the tags are 00dc, 01dc, 02wb, 03tx and,
      // for the rear's data, 04tx.
      std::snprintf(tag, sizeof tag, "%02ddc", avi->video_strn % 100);
      flags = key ? kKeyFrame : 0;
      break;
    case kRearVideo:
      std::snprintf(tag, sizeof tag, "%02ddc", avi->ch2_video_strn % 100);
      flags = key ? kKeyFrame : 0;
      break;
    case kAudio:
      std::snprintf(tag, sizeof tag, "%02dwb", avi->audio_strn % 100);
      flags = kKeyFrame;
      break;
    case kUser:
      std::snprintf(tag, sizeof tag, "%02dtx", avi->user_strn % 100);
      break;
    case kRearUser:
      // No setter hands out this number, so AVI_set_user has to come last; a stream set after it
      // would get the same one.
      std::snprintf(tag, sizeof tag, "%02dtx", (avi->user_strn + 1) % 100);
      break;
  }
  // The index room comes first: a chunk on the card without its entry
  // would be invisible to every reader.
  if (!avilib::reserve_index(avi)) return fail(AVI_ERR_NO_MEM);

  uint8_t head[8];
  std::memcpy(head, tag, 4);
  for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(bytes) >> (8 * i));
  static const uint8_t pad = 0;
  // RIFF chunks start at even offsets. A 41-byte chunk takes 8 + 41 + 1 = 50 bytes in the file,
  // while its length field and index entry still say 41.
  const bool odd = bytes & 1;
  const bool ok = std::fwrite(head, 1, 8, avi->stream) == 8 &&
                  (bytes == 0 || std::fwrite(data, 1, static_cast<size_t>(bytes), avi->stream) ==
                                     static_cast<size_t>(bytes)) &&
                  (!odd || std::fwrite(&pad, 1, 1, avi->stream) == 1) && put(avi->stream, nullptr, 0);
  if (!ok) {
    rewind_to(avi, avi->pos);
    return fail(AVI_ERR_WRITE);
  }
  avilib::add_index(avi, tag, flags, avi->pos, bytes);
  if (kind != kAudio) {
    avi->last_pos = avi->pos;
    avi->last_len = bytes;
  }
  avi->pos += 8 + bytes + (odd ? 1 : 0);
  return 0;
}

// The start offset of a stream whose first key frame comes while the other
// stream has other_frames frames, in frames of its own.
long start_offset(long other_frames, double other_fps, double own_fps, long front_width) {
  // Turns the time the other stream has already covered into frames of this one. With five frames
  // at 30 fps and an own rate of 15, away from the corrected widths, 4 * 33333 / 66666 gives 2. A
  // period of 0 means an unusable rate and would divide by zero.
  const uint32_t own = AVI_frame_period(own_fps, front_width);
  if (own == 0) return 0;
  const uint32_t product = static_cast<uint32_t>(other_frames - 1) * AVI_frame_period(other_fps, front_width);
  return static_cast<long>(product / own);
}

}  // namespace

namespace avilib {

// Makes room for one more entry and must succeed before each add_index, which does not check. When
// realloc fails the old array stays in place, so the entries so far can still be written.
bool reserve_index(avi_file_t* avi) {
  if (avi->n_idx < avi->max_idx) return true;
  const long grown = avi->max_idx + kIndexGrowth;
  void* p = std::realloc(avi->idx, static_cast<size_t>(grown) * sizeof(avi_index_entry_t));
  if (!p) return false;
  avi->idx = static_cast<avi_index_entry_t*>(p);
  avi->max_idx = grown;
  return true;
}

void add_index(avi_file_t* avi, const char* tag, uint32_t flags, int64_t at, long bytes) {
  avi_index_entry_t& e = avi->idx[avi->n_idx++];
  std::memcpy(e.tag, tag, 4);
  e.flags = flags;
  // Offsets count from the start of the file and point at the chunk's head, not at its data.
  e.offset = static_cast<uint32_t>(at);
  e.length = static_cast<uint32_t>(bytes);
}

}  // namespace avilib

uint32_t AVI_frame_period(double fps, long width) {
  // Written as a negation so that NaN is caught along with zero and negative rates. The limit also
  // keeps the result at 1000000000 or less, which fits in 32 bits.
  if (!(fps >= 0.001)) return 0;
  // Two widths get a slightly lower rate and so a longer period: 30 fps at 1280 becomes 1000000 /
  // 29.95, cut to 33388 instead of 33333.
  double bias = width == 1280 ? 0.05 : width == 1920 ? 0.1 : 0.0;
  // A measured rate close to the bias keeps its own value rather than
  // dividing by nothing.
  double d = fps - bias;
  if (d < 0.001) d = fps;
  return static_cast<uint32_t>(1000000.0 / d);
}

// Returns a handle that AVI_close must free, or null with AVI_errno and errno set. calloc matters:
// counters, stream numbers and index pointers all have to start at zero.
avi_file_t* AVI_open_output_file(const char* path) {
  auto* avi = static_cast<avi_file_t*>(std::calloc(1, sizeof(avi_file_t)));
  if (!avi) {
    AVI_errno = AVI_ERR_NO_MEM;
    return nullptr;
  }
  // "x": a name that still holds a file is never truncated.
  avi->stream = plat::fopen(path, "w+x");
  if (!avi->stream) {
    const int e = errno;  // EEXIST tells the caller to take another name
    std::free(avi);
    errno = e;
    AVI_errno = AVI_ERR_OPEN;
    return nullptr;
  }
  const int fd = plat::fileno(avi->stream);
  if (fd >= 0) ::fcntl(fd, F_SETFL, kRecordingFdFlags);
  // The buffer has to be set before the first write to the stream, so this stays ahead of the
  // zeros below.
  std::setvbuf(avi->stream, nullptr, _IOFBF, kBufferBytes);
  static const uint8_t zeros[AVI_HEADER_BYTES] = {};
  if (!put(avi->stream, zeros, sizeof zeros)) {
    // Saved because the clean-up calls may change errno before the caller sees it.
    const int e = errno;
    std::fclose(avi->stream);
    // The file holds nothing a reader could use.
    plat::unlink(path);
    std::free(avi);
    errno = e;
    AVI_errno = AVI_ERR_WRITE;
    return nullptr;
  }
  avi->mode = AVI_MODE_WRITE;
  avi->pos = AVI_HEADER_BYTES;
  return avi;
}

void AVI_set_video(avi_file_t* avi, int width, int height, double fps, const char* compressor) {
  if (!avi || avi->mode == AVI_MODE_READ) return;
  avi->width = width;
  avi->height = height;
  avi->fps = fps;
  std::memset(avi->compressor, 0, sizeof avi->compressor);
  if (compressor) std::strncpy(avi->compressor, compressor, 4);
  avi->video_strn = avi->strnum++;
}

void AVI_set_video_ch2(avi_file_t* avi, int width, int height, double fps, const char* compressor) {
  if (!avi || avi->mode == AVI_MODE_READ) return;
  avi->ch2_width = width;
  avi->ch2_height = height;
  avi->ch2_fps = fps;
  std::memset(avi->ch2_compressor, 0, sizeof avi->ch2_compressor);
  if (compressor) std::strncpy(avi->ch2_compressor, compressor, 4);
  avi->ch2_video_strn = avi->strnum++;
}

void AVI_set_audio(avi_file_t* avi, int channels, long rate, int bits, int format) {
  if (!avi || avi->mode == AVI_MODE_READ) return;
  avi->a_chans = channels;
  avi->a_rate = rate;
  avi->a_bits = bits;
  avi->a_fmt = format;
  avi->audio_strn = avi->strnum++;
}

void AVI_set_user(avi_file_t* avi, int type) {
  if (!avi || avi->mode == AVI_MODE_READ) return;
  avi->user_type = type;
  avi->user_strn = avi->strnum++;
}

// Brings the header up to the chunks written so far, without an index, so a recording that ends
// without AVI_close still has usable lengths and counts. The stream then returns to avi->pos, or
// the next chunk would land in the header.
int AVI_update_header(avi_file_t* avi) {
  if (!writing(avi)) return -1;
  if (avi->failed) return fail(AVI_ERR_WRITE);
  Header h;
  build_header(avi, false, h);
  if (::fseeko(avi->stream, 0, SEEK_SET) != 0 || !put(avi->stream, h.data(), h.size())) {
    // From here on write_chunk and this function refuse to work; AVI_close does not look at the
    // flag and still tries to finish the file.
    avi->failed = 1;
    rewind_to(avi, avi->pos);
    return fail(AVI_ERR_WRITE);
  }
  if (::fseeko(avi->stream, static_cast<off_t>(avi->pos), SEEK_SET) != 0) {
    avi->failed = 1;
    return fail(AVI_ERR_WRITE);
  }
  return 0;
}

int AVI_write_frame(avi_file_t* avi, const void* data, long bytes, int key) {
  if (!writing(avi)) return -1;
  // Applies to the first front frame, when the rear camera was quicker. It runs before the write,
  // so if that fails the next attempt computes it afresh.
  if (avi->video_frames == 0 && key && has_rear(avi) && avi->ch2_video_frames >= 1)
    avi->video_start = start_offset(avi->ch2_video_frames, avi->ch2_fps, avi->fps, avi->width);
  if (write_chunk(avi, kFrontVideo, data, bytes, key) != 0) return -1;
  avi->video_frames++;
  return 0;
}

int AVI_write_frame_ch2(avi_file_t* avi, const void* data, long bytes, int key) {
  if (!writing(avi)) return -1;
  if (avi->ch2_video_frames == 0 && key && avi->video_frames >= 1)
    avi->ch2_video_start = start_offset(avi->video_frames, avi->fps, avi->ch2_fps, avi->width);
  if (write_chunk(avi, kRearVideo, data, bytes, key) != 0) return -1;
  avi->ch2_video_frames++;
  return 0;
}

int AVI_write_audio(avi_file_t* avi, const void* data, long bytes) {
  if (!writing(avi)) return -1;
  if (write_chunk(avi, kAudio, data, bytes, 0) != 0) return -1;
  avi->audio_bytes += bytes;
  avi->audio_chunks++;
  return 0;
}

int AVI_write_data(avi_file_t* avi, const void* data, long bytes) {
  if (!writing(avi)) return -1;
  if (write_chunk(avi, kUser, data, bytes, 0) != 0) return -1;
  avi->user_frames++;
  return 0;
}

int AVI_write_data_ch2(avi_file_t* avi, const void* data, long bytes) {
  if (!writing(avi)) return -1;
  return write_chunk(avi, kRearUser, data, bytes, 0);
}

int AVI_dup_frame(avi_file_t* avi) {
  if (!writing(avi)) return -1;
  // Chunks start at 2048, so 0 means there is nothing to repeat yet, which counts as success.
  // Audio chunks do not set last_pos.
  if (avi->last_pos == 0) return 0;
  if (!avilib::reserve_index(avi)) return fail(AVI_ERR_NO_MEM);
  // Repeats by index alone: a second entry points at the same bytes and the file does not grow.
  // Reading the chunks in order would miss the repeat, hence must_use_index.
  avilib::add_index(avi, "00db", kKeyFrame, avi->last_pos, avi->last_len);
  avi->video_frames++;
  avi->must_use_index = 1;
  return 0;
}

int64_t AVI_bytes_remain(avi_file_t* avi) {
  if (!avi || avi->mode == AVI_MODE_READ) return 0;
  // The index as it stands is already taken off, but not the next chunk's own 8-byte head and
  // 16-byte entry, so its data must be at least 24 bytes smaller than this.
  return AVI_MAX_LEN - avi->pos - 8 - 16 * static_cast<int64_t>(avi->n_idx);
}

// Releases the handle whatever the result, so it must not be used or closed again after an error.
// A reading handle is closed and freed without touching the file.
int AVI_close(avi_file_t* avi) {
  if (!avi) return fail(AVI_ERR_CLOSE);
  int result = 0;
  if (avi->mode == AVI_MODE_WRITE) {
    // An error left from an earlier write would make put report failure for good writes.
    std::clearerr(avi->stream);
    bool indexed = false;
    if (::fseeko(avi->stream, static_cast<off_t>(avi->pos), SEEK_SET) == 0) {
      uint8_t head[8] = {'i', 'd', 'x', '1'};
      const uint32_t bytes = static_cast<uint32_t>(16 * avi->n_idx);
      for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(bytes >> (8 * i));
      // Entries go out as they lie in memory, so avi_index_entry_t must stay 16 bytes in the
      // file's field order, on a little-endian machine.
      indexed = std::fwrite(head, 1, 8, avi->stream) == 8 &&
                (bytes == 0 || std::fwrite(avi->idx, 1, bytes, avi->stream) == bytes) && put(avi->stream, nullptr, 0);
      if (indexed)
        avi->pos += 8 + bytes;
      else
        std::clearerr(avi->stream);
    }
    Header h;
    // Comes after the index, because the header states whether one is there. If the index failed,
    // pos still marks the end of the chunks and the header describes a file without one.
    build_header(avi, indexed, h);
    const int fd = plat::fileno(avi->stream);
    // Cutting at pos removes what a failed chunk or index write may have left behind it.
    if (::fseeko(avi->stream, 0, SEEK_SET) != 0 || !put(avi->stream, h.data(), h.size()) || fd < 0 ||
        ::ftruncate(fd, static_cast<off_t>(avi->pos)) != 0)
      result = fail(AVI_ERR_CLOSE);
    else if (!indexed)
      result = fail(AVI_ERR_WRITE_INDEX);
  }
  std::fclose(avi->stream);
  std::free(avi->idx);
  std::free(avi->video_index);
  std::free(avi->audio_index);
  std::free(avi);
  return result;
}

long AVI_video_frames(avi_file_t* avi) { return avi ? avi->video_frames : 0; }
int AVI_video_width(avi_file_t* avi) { return avi ? static_cast<int>(avi->width) : 0; }
int AVI_video_height(avi_file_t* avi) { return avi ? static_cast<int>(avi->height) : 0; }
double AVI_video_frame_rate(avi_file_t* avi) { return avi ? avi->fps : 0.0; }
const char* AVI_video_compressor(avi_file_t* avi) { return avi ? avi->compressor : ""; }
int AVI_audio_channels(avi_file_t* avi) { return avi ? avi->a_chans : 0; }
int AVI_audio_bits(avi_file_t* avi) { return avi ? avi->a_bits : 0; }
int AVI_audio_format(avi_file_t* avi) { return avi ? avi->a_fmt : 0; }
long AVI_audio_rate(avi_file_t* avi) { return avi ? avi->a_rate : 0; }
long AVI_audio_bytes(avi_file_t* avi) { return avi ? avi->audio_bytes : 0; }

namespace {
long known_code() { return AVI_errno >= 0 && AVI_errno < num_avi_errors ? AVI_errno : num_avi_errors - 1; }
// For this range of codes errno may tell more, so the system's reason is added.
bool with_system_error(long code) { return code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE; }
}  // namespace

void AVI_print_error(const char* prefix) {
  const long code = known_code();
  std::fprintf(stderr, "%s: %s\n", prefix ? prefix : "", avi_errors[code]);
  if (with_system_error(code)) std::perror("REASON");
}

const char* AVI_strerror(void) {
  const long code = known_code();
  if (!with_system_error(code)) return avi_errors[code];
  // errno is read now, not when the operation failed, so call this before anything else that may
  // change it.
  std::snprintf(error_string, sizeof error_string, "%s - %s", avi_errors[code], std::strerror(errno));
  return error_string;
}
