// The recorder's AVI library: writing the AVI1 recording file, reading AVI
// files back and rebuilding the index of a file that was never closed.
//
// An AVI1 file is a RIFF AVI with a fixed 2048-byte header, up to two H.264
// video streams (front, rear), one PCM audio stream and a user stream that
// carries the 72-byte frame header of every video frame, on a microsecond
// time base. The movi chunks follow in the order they are written; a closed
// file ends with the idx1 index and is cut there. A file that was never
// closed holds the header of its last rewrite and no index.
//
// Results: 0 success, -1 failure with the code in AVI_errno, unless stated
// otherwise. A chunk is indexed and counted only once it was written
// completely (flushed); a failed chunk leaves the write position at its
// start, so the next chunk takes its place.
//
// No locks: one thread uses a handle at a time. AVI_errno holds the code of
// the calling thread's last failure, for all its handles; read it right
// after the failing call.
#pragma once

#include <cstdint>
#include <cstdio>

// The size limit of a file, index included.
inline constexpr int64_t AVI_MAX_LEN = 2000000000;
// The most index entries the rebuild of an open file makes (16 bytes
// each: 4 MiB). A recording of a minute has some 8,000 chunks; a file with
// more is not the writer's, and the rebuild stops there as it stops at a
// broken chunk, so that no file can take the board's memory.
inline constexpr long AVI_MAX_REBUILD_ENTRIES = 262144;
// The header, always this long; the first movi chunk starts here.
inline constexpr int64_t AVI_HEADER_BYTES = 2048;

enum {
  AVI_MODE_WRITE = 0,
  AVI_MODE_READ = 1,
};

enum {
  AVI_ERR_SIZELIM = 1,
  AVI_ERR_OPEN = 2,
  AVI_ERR_READ = 3,
  AVI_ERR_WRITE = 4,
  AVI_ERR_WRITE_INDEX = 5,
  AVI_ERR_CLOSE = 6,
  AVI_ERR_NOT_PERM = 7,
  AVI_ERR_NO_MEM = 8,
  AVI_ERR_NO_AVI = 9,
  AVI_ERR_NO_HDRL = 10,
  AVI_ERR_NO_MOVI = 11,
  AVI_ERR_NO_VIDS = 12,
  AVI_ERR_NO_IDX = 13,
};

// One idx1 entry, as it stands in the file.
struct avi_index_entry_t {
  char tag[4];
  uint32_t flags;   // 0x10 key frame (and every audio chunk)
  uint32_t offset;  // of the chunk's tag from the start of the file
  uint32_t length;  // data length, not rounded
};

// Reading: one front-stream frame and one audio chunk; pos is the file
// offset of the chunk's data (its tag + 8).
struct avi_video_index_t {
  uint32_t pos;
  uint32_t len;
};
struct avi_audio_index_t {
  uint32_t pos;
  uint32_t len;
  uint32_t tot;  // audio bytes in the chunks before this one
};

struct avi_time_t {
  uint32_t sec;
  uint32_t msec;
};

struct avi_file_t {
  FILE* stream;
  int mode;    // AVI_MODE_WRITE or AVI_MODE_READ
  int strnum;  // writing: the next stream number; reading: stream headers

  // First and last user chunk's capture time (filled by the index rebuild).
  avi_time_t start_t;
  avi_time_t end_t;

  // Front video stream (always number 0).
  long width;
  long height;
  double fps;
  char compressor[5];
  int video_strn;
  long video_start;  // start offset in its own frames
  long video_frames;
  char video_tag[5];
  long video_pos;

  // Rear video stream; present when ch2_video_strn is non-zero.
  long ch2_width;
  long ch2_height;
  double ch2_fps;
  char ch2_compressor[5];
  int ch2_video_strn;
  long ch2_video_start;
  long ch2_video_frames;
  char ch2_video_tag[5];
  long ch2_video_pos;

  // Audio; declared when audio_strn is non-zero and a_chans too.
  int a_fmt;
  int a_chans;
  long a_rate;
  int a_bits;
  int audio_strn;
  long audio_bytes;
  long audio_chunks;
  char audio_tag[5];
  long audio_posc;
  long audio_posb;

  // User stream of the frame headers; the rear camera's headers go out
  // under user_strn + 1, which the header does not declare.
  int user_strn;
  int user_type;  // event tag of the file's folder
  long user_frames;
  char user_tag[5];
  long user_pos;

  int64_t pos;  // where the next chunk goes
  long n_idx;   // index entries
  long max_idx; // entries the index buffer holds
  avi_index_entry_t* idx;
  avi_video_index_t* video_index;  // reading with the index: video_frames entries
  avi_audio_index_t* audio_index;  // reading with the index: audio_chunks entries

  int64_t last_pos;  // the last video or user chunk written
  long last_len;
  int must_use_index;
  int64_t movi_start;  // reading only
  // A header rewrite failed: chunks and rewrites are refused until close.
  int failed;
  // Opened for input: the file's size at the open; no chunk is read or
  // indexed past it.
  int64_t file_size;
};

extern thread_local long AVI_errno;
extern const char* avi_errors[];
extern const int num_avi_errors;  // 15

// ---- writing -------------------------------------------------------------------------
// Creates the file, which must not exist yet (so a recording is never
// overwritten), and writes the 2048 bytes the header takes. Null with
// AVI_errno 8 (no memory), 2 (cannot create; errno EEXIST when the name is
// taken) or 4 (the 2048 bytes did not go out; the file is removed again).
avi_file_t* AVI_open_output_file(const char* path);

// Stream settings; each takes the next stream number (in call order from 0).
// The AVI1 writers call them in the order front, rear, audio, user. Nothing
// on a reading handle.
void AVI_set_video(avi_file_t* avi, int width, int height, double fps, const char* compressor);
void AVI_set_video_ch2(avi_file_t* avi, int width, int height, double fps, const char* compressor);
void AVI_set_audio(avi_file_t* avi, int channels, long rate, int bits, int format);
void AVI_set_user(avi_file_t* avi, int type);

// Rewrites the header (without index) to describe the file as far as
// written. A failed rewrite (code 4) keeps the handle, marked failed:
// later chunks and rewrites fail with code 4, and AVI_close still finishes
// and releases it.
int AVI_update_header(avi_file_t* avi);

// One video chunk of the front or rear stream; key non-zero marks a key
// frame. A stream's first key frame while the other stream already has
// frames sets its start offset.
int AVI_write_frame(avi_file_t* avi, const void* data, long bytes, int key);
int AVI_write_frame_ch2(avi_file_t* avi, const void* data, long bytes, int key);
int AVI_write_audio(avi_file_t* avi, const void* data, long bytes);
// A user chunk of the front camera (counted) and of the rear camera (not).
int AVI_write_data(avi_file_t* avi, const void* data, long bytes);
int AVI_write_data_ch2(avi_file_t* avi, const void* data, long bytes);
// Indexes the last video or user chunk once more as "00db" (a repeated
// frame) and makes the index a must. 0, also when nothing was written yet.
int AVI_dup_frame(avi_file_t* avi);
// Bytes that still fit before the size limit (0 for a reading handle).
int64_t AVI_bytes_remain(avi_file_t* avi);

// Writing handle: appends the index (code 5 when that fails; the file stays
// readable without it), writes the final header and cuts the file at its
// end (code 6 when that fails). Then closes and releases the handle in any
// case. 0 for a reading handle.
int AVI_close(avi_file_t* avi);

// ---- reading and the index rebuild ---------------------------------------------
// Opens an AVI file. update 0: read-only, the handle reads (mode 1).
// update non-zero: the file is opened for reading and writing and the
// handle writes (mode 0): the index is rebuilt by a scan of the movi chunks
// up to the first one that is broken, foreign or cut off by the file's end,
// and the next AVI_close writes that index and a final header right behind
// the last good chunk and cuts the file there. This is how a recording left
// open by a power loss is finished; it needs want_index and an AVI1 layout
// (movi data at offset 2048), else it fails (codes 13, 11) and the file is
// left as it is.
// want_index non-zero (read-only): a usable idx1 is taken, else the index is
// rebuilt by the same scan; the frame and audio readers need it.
// Null with AVI_errno: 8 no memory, 2 cannot open, 3 read error, 9 not a
// RIFF AVI, 10 no usable header list, 11 no movi list, 12 no front video
// stream, or no front frames (after the scan with update), 13 update without
// want_index. On any failure the file is left unchanged.
avi_file_t* AVI_open_input_file(const char* path, int want_index, int update);

// The readers take a read-only handle (else -1 with code 7); those that
// need the index fail with code 13 without one.
// File position to the movi start; video and audio positions to 0.
int AVI_seek_start(avi_file_t* avi);
// video_pos := frame (negative: 0); its length into *frame_len when given.
// -1 with code 3 for a frame at or past video_frames.
int AVI_set_video_position(avi_file_t* avi, long frame, long* frame_len);
// The frame's length; 0 outside 0 .. video_frames - 1.
long AVI_frame_size(avi_file_t* avi, long frame);
// Reads the frame at video_pos into buf (size bytes) and advances: its
// length, 0 past the last frame, -1 with code 3 when it does not fit in
// size bytes (video_pos stays) or cannot be read.
long AVI_read_frame(avi_file_t* avi, char* buf, long size);
// Positions the audio reader at byte (negative: 0) of the audio stream.
int AVI_set_audio_position(avi_file_t* avi, long byte);
// Positions the audio reader at the start of chunk; its length into
// *frame_len when given. -1 when the reader is already at the last chunk,
// and with code 3 for a chunk outside 0 .. audio_chunks - 1.
int AVI_set_audio_frame(avi_file_t* avi, long chunk, long* frame_len);
// Reads up to bytes audio bytes from the audio position across chunks: the
// bytes read; -1 with code 3 on a read error.
long AVI_read_audio(avi_file_t* avi, char* buf, long bytes);
// The next front video or audio chunk in file order from the file position
// (other chunks are passed over): 1 video into vidbuf (video_pos advances),
// 2 audio into audbuf, -1 or -2 the video or audio chunk did not fit its
// buffer (passed over), 0 at the end, on a read error or for a writing
// handle. *len: the chunk's length rounded up to even.
int AVI_read_data(avi_file_t* avi, char* vidbuf, long max_vidbuf, char* audbuf, long max_audbuf, long* len);
// The key-frame entries (video, flags non-zero) of a closed file's idx1, in
// a new array the caller frees; their number into *count. Null when there
// are none (*count unchanged) or on failure (AVI_errno 2, 3, 8, 9, 10, 11).
avi_index_entry_t* AVI_get_keyframe_index(const char* path, long* count);

// ---- fields -----------------------------------------------------------------------------
long AVI_video_frames(avi_file_t* avi);
int AVI_video_width(avi_file_t* avi);
int AVI_video_height(avi_file_t* avi);
double AVI_video_frame_rate(avi_file_t* avi);
const char* AVI_video_compressor(avi_file_t* avi);
int AVI_audio_channels(avi_file_t* avi);
int AVI_audio_bits(avi_file_t* avi);
int AVI_audio_format(avi_file_t* avi);
long AVI_audio_rate(avi_file_t* avi);
long AVI_audio_bytes(avi_file_t* avi);

// The frame period in microseconds of a video stream of rate fps in a file
// whose front stream is width wide (0 below 0.001 frames per second).
uint32_t AVI_frame_period(double fps, long width);

// ---- errors -------------------------------------------------------------------------------
// "prefix: text" on standard error; for codes 2 to 6 also the system error.
void AVI_print_error(const char* prefix);
// The text of AVI_errno; for codes 2 to 6 with the system error appended.
const char* AVI_strerror(void);
