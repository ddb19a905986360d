// The readers of a read-only handle: frames and audio by the index built at
// the open, and the chunks in file order. Lengths come from the file: a
// chunk is only read into a buffer it fits and only from inside the file.
#include <cstdio>
#include <cstring>

#include "avi/avilib.h"
#include "avi/avilib_internal.h"

using avilib::fail;
using avilib::read_at;

namespace {

// Serves indexed video reads, indexed audio reads and a walk over the chunks, all refused unless
// the handle is in read mode. Video goes by video_pos; audio goes by a pair, the chunk audio_posc
// and the byte offset audio_posb inside it. The indexed reads take their file offsets from the
// index, whereas the walk goes on from wherever the stream itself stands. AVI_seek_start resets
// the stream and these positions together, while the position setters leave the stream alone.
bool reading(avi_file_t* avi) {
  if (avi && avi->mode == AVI_MODE_READ) return true;
  fail(AVI_ERR_NOT_PERM);
  return false;
}

bool has_video_index(avi_file_t* avi) {
  if (avi->video_index) return true;
  fail(AVI_ERR_NO_IDX);
  return false;
}

bool has_audio_index(avi_file_t* avi) {
  if (avi->audio_index) return true;
  fail(AVI_ERR_NO_IDX);
  return false;
}

}  // namespace

int AVI_seek_start(avi_file_t* avi) {
  if (!reading(avi)) return -1;
  if (!avilib::seek_to(avi, avi->movi_start)) return fail(AVI_ERR_READ);
  avi->video_pos = 0;
  avi->audio_posc = 0;
  avi->audio_posb = 0;
  return 0;
}

int AVI_set_video_position(avi_file_t* avi, long frame, long* frame_len) {
  if (!reading(avi) || !has_video_index(avi)) return -1;
  // A negative frame is clamped to the first one, but a frame past the end is an error and leaves
  // the position as it was.
  if (frame < 0) frame = 0;
  if (frame >= avi->video_frames) return fail(AVI_ERR_READ);
  avi->video_pos = frame;
  if (frame_len) *frame_len = static_cast<long>(avi->video_index[frame].len);
  return 0;
}

long AVI_frame_size(avi_file_t* avi, long frame) {
  if (!reading(avi) || !has_video_index(avi)) return -1;
  // Out of range gives 0 without recording an error, unlike the setter above.
  if (frame < 0 || frame >= avi->video_frames) return 0;
  return static_cast<long>(avi->video_index[frame].len);
}

long AVI_read_frame(avi_file_t* avi, char* buf, long size) {
  if (!reading(avi) || !has_video_index(avi)) return -1;
  if (avi->video_pos < 0 || avi->video_pos >= avi->video_frames) return 0;
  const avi_video_index_t& f = avi->video_index[avi->video_pos];
  // The sign test must come first: a negative size cast to unsigned would look huge and let the
  // frame through. A frame of length 0 needs no buffer.
  if (size < 0 || f.len > static_cast<unsigned long>(size) || (f.len && !buf)) return fail(AVI_ERR_READ);
  if (!read_at(avi, f.pos, buf, f.len)) return fail(AVI_ERR_READ);
  // Moves on only after a good read, so a frame refused for a small buffer can be asked for again
  // with a larger one.
  avi->video_pos++;
  return static_cast<long>(f.len);
}

int AVI_set_audio_position(avi_file_t* avi, long byte) {
  if (!reading(avi) || !has_audio_index(avi)) return -1;
  if (avi->audio_chunks <= 0) return fail(AVI_ERR_NO_IDX);
  if (byte < 0) byte = 0;
  // The last chunk whose bytes-before value is not past byte.
  long n0 = 0, n1 = avi->audio_chunks;
  // Bisection with the answer kept in n0 to n1 - 1. With tot values 0, 100, 250 and byte 120, n0
  // ends at 1 and the offset becomes 20. A byte past the end lands in the last chunk, where the
  // next read returns 0.
  while (n0 < n1 - 1) {
    const long n = n0 + (n1 - n0) / 2;
    if (avi->audio_index[n].tot > static_cast<unsigned long>(byte))
      n1 = n;
    else
      n0 = n;
  }
  avi->audio_posc = n0;
  avi->audio_posb = byte - static_cast<long>(avi->audio_index[n0].tot);
  return 0;
}

int AVI_set_audio_frame(avi_file_t* avi, long chunk, long* frame_len) {
  if (!reading(avi) || !has_audio_index(avi)) return -1;
  if (avi->audio_posc >= avi->audio_chunks - 1) return -1;
  if (chunk < 0 || chunk >= avi->audio_chunks) return fail(AVI_ERR_READ);
  avi->audio_posc = chunk;
  avi->audio_posb = 0;
  if (frame_len) *frame_len = static_cast<long>(avi->audio_index[chunk].len);
  return 0;
}

long AVI_read_audio(avi_file_t* avi, char* buf, long bytes) {
  if (!reading(avi) || !has_audio_index(avi)) return -1;
  long done = 0;
  while (bytes > 0 && avi->audio_posc >= 0 && avi->audio_posc < avi->audio_chunks) {
    const avi_audio_index_t& c = avi->audio_index[avi->audio_posc];
    const long left = static_cast<long>(c.len) - avi->audio_posb;
    // This chunk is used up. On the last chunk the position stays put, so further reads keep
    // returning 0.
    if (left <= 0 || avi->audio_posb < 0) {
      if (avi->audio_posc >= avi->audio_chunks - 1) break;
      avi->audio_posc++;
      avi->audio_posb = 0;
      continue;
    }
    // Takes what this chunk still holds and lets the loop fetch the rest. With 20 bytes left and
    // 60 wanted, 20 come from here and 40 from the next chunk, if it has them.
    const long todo = bytes < left ? bytes : left;
    if (!buf || !read_at(avi, static_cast<int64_t>(c.pos) + avi->audio_posb, buf + done, static_cast<size_t>(todo)))
      return fail(AVI_ERR_READ);
    bytes -= todo;
    done += todo;
    avi->audio_posb += todo;
  }
  return done;
}

int AVI_read_data(avi_file_t* avi, char* vidbuf, long max_vidbuf, char* audbuf, long max_audbuf, long* len) {
  if (!reading(avi)) return 0;
  for (;;) {
    const int64_t at = ::ftello(avi->stream);
    uint8_t head[8];
    if (at < 0 || !read_at(avi, at, head, sizeof head)) return 0;
    if (avilib::same_tag(head, "LIST")) {
      // Steps over tag, size and list type, 12 bytes, so the chunks inside the list are met one by
      // one.
      if (!avilib::seek_to(avi, at + 12)) return 0;
      continue;
    }
    const uint32_t n = avilib::le32(head + 4);
    const int64_t data = at + 8;
    const int64_t rounded = static_cast<int64_t>(n) + (n & 1);
    // The fourth tag byte is left out of the comparison, so chunks differing only there count as
    // video.
    const bool video = std::memcmp(head, avi->video_tag, 3) == 0;
    const bool audio = !video && avilib::same_tag(head, avi->audio_tag);
    if (!video && !audio) {
      if (!avilib::seek_to(avi, data + rounded)) return 0;
      continue;
    }
    char* buf = video ? vidbuf : audbuf;
    const long max = video ? max_vidbuf : max_audbuf;
    // Set before the size test, so the caller learns the room needed even when the chunk is passed
    // over. It includes the pad byte: a chunk of 5 bytes reports 6 and needs a 6-byte buffer.
    if (len) *len = static_cast<long>(rounded);
    if (!buf || max < 0 || rounded > max) {
      // Passed over; a chunk reaching past the file's end leaves nothing
      // behind it.
      const int64_t next = data + rounded;
      if (!avilib::seek_to(avi, next < avi->file_size ? next : avi->file_size)) return 0;
      return video ? -1 : -2;
    }
    if (!read_at(avi, data, buf, static_cast<size_t>(rounded))) return 0;
    if (video) {
      avi->video_pos++;
      return 1;
    }
    return 2;
  }
}
