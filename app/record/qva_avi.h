// The recorder's own small AVI muxer: H.264 in Annex B form (NAL units
// behind 00 00 00 01 start codes) is cut into pictures with the help of
// the header parser (record/qva_h264.h) and written, with PCM sound and a
// per-frame data block, into one AVI file of three streams:
//
//   "RIFF" "AVI "  "LIST" 442 "hdrl" (avih, the video, audio and text
//   stream lists)  "LIST" "movi" (chunks "00dc" one picture, "01wb" one
//   sound packet, "02tx" one data block, in the order written)  "idx1"
//
// The 474-byte header is written with placeholder sizes (0xFFFFFFFF) when
// the file starts and again, complete, at its end. A chunk's size field is
// its data size rounded up to even, a zero byte follows odd data; the
// index holds the unpadded size, the chunk's absolute position and 0x10
// for key pictures. A chunk counts (index entry, frame count) only once it
// reached the file whole: a failed one is taken back, the next chunk takes
// its place. The video and text rates are those the frame times measure.
//
// A picture is written when the next one shows (a new picture in the
// parser's sense, or a parameter set after a slice), so the last picture
// of a call waits for the next call or the end of the file. Every call
// works on its own data only; nothing of it is kept past the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "record/qva_h264.h"
#include "uapi/record.h"

// The header up to the first movi chunk.
inline constexpr size_t kQvaAviHeaderBytes = 474;

struct vbuf_t {
  size_t used;
  size_t capacity;
  uint8_t* data;
};

#pragma pack(push, 1)
// One idx1 entry as it stands in the file.
struct qva_avi_idx_t {
  char fcc[4];
  uint32_t flags;   // 0x10 key picture
  uint32_t offset;  // of the chunk's header, from the start of the file
  uint32_t size;    // data bytes, without the pad byte
};
#pragma pack(pop)
DRVCAP_RECORD_SIZE(qva_avi_idx_t, 16);
DRVCAP_RECORD_OFFSET(qva_avi_idx_t, offset, 8);

struct qva_avi_stream_param_t {
  const char* fourcc;  // "H264"
  int stream_index;    // the camera channel; named in the end's log
  float fps;           // the configured rate
  int width;
  int height;
};

// The sound the file declares: PCM of these parameters.
struct qva_avi_audio_param_t {
  int audio;  // 1: the end's log describes the sound
  int codec;
  int format;  // 1 PCM
  int channels;
  int sample_rate;
  int sample_bits;
};

// The AVI side of a muxer record.
struct qva_avi_t {
  FILE* fp;
  int stream_index;
  int audio;
  int a_codec;
  int a_format;
  int a_channels;
  int a_sample_rate;
  int a_sample_bits;
  float fps;  // configured
  char fourcc[4];
  int width;
  int height;
  int64_t movi_start;  // the first chunk's position
  int64_t movi_end;    // 0 until the file was ended
  int64_t riff_end;
  int64_t start_ms;    // capture time of the first picture written
  int64_t current_ms;  // set by the caller before every picture's data
  int64_t last_ms;     // capture time of the last picture written
  uint32_t vframes;
  uint32_t aframes;
  uint64_t abytes;  // sound bytes written
  uint32_t n_idx;
  uint32_t max_idx;
  qva_avi_idx_t* idx;
};

// One open file: the caller opens the stream, sets fp and hands the record
// to qva_make_avi_file_init.
struct qva_avi_file_t {
  FILE* fp;
  // The caller's buffer while a call cuts it.
  const uint8_t* pos;
  size_t remaining;
  float fps;
  char fourcc[4];
  vbuf_t vbuf;      // the picture being collected
  int64_t vbuf_ms;  // capture time of the call that began it
  int slice;        // the picture holds a slice
  qva_avi_t avi;
  h264_parser_t parser;
  h264_nal_t nal;
};

// ---- the muxer
// --------------------------------------------------------------------- Fills
// the records, writes the header with placeholder sizes and flushes it, and
// allocates the picture buffer (1 MiB) and the index (50,000 entries). 0, or -1
// when the header did not reach the file or a buffer could not be had ("Memory
// alloc failed !!"); the caller then closes the stream.
int qva_make_avi_file_init(qva_avi_file_t* f, const qva_avi_stream_param_t* stream, const qva_avi_audio_param_t* audio);
// Cuts size bytes of H.264 into NAL units and writes every picture that is
// complete; the caller first sets f->avi.current_ms to the capture time.
// 0, or -1 when a picture did not reach the file whole (the call still
// takes the rest of its data).
int qva_make_h264_stream(qva_avi_file_t* f, const uint8_t* data, size_t size);
// One "01wb" chunk. 0, or -1 when it did not reach the file.
int qva_make_h264_audio_stream(qva_avi_file_t* f, const void* data, size_t size);
// One "02tx" chunk once a picture has been written (before that nothing is
// written). 0, or -1 when it did not reach the file.
int qva_make_h264_data_stream(qva_avi_file_t* f, const void* data, size_t size);
// Writes the waiting picture, takes the parsed size for the header, ends
// the file (index, final header), frees the buffers and closes the
// stream. 1 when the caller should delete the file: no picture, or shorter
// than 8000 ms while the record status has RECORD_STATUS_EVENT; else 0.
int qva_make_avi_file_complete(qva_avi_file_t* f);
// Writes the waiting picture and the file's index and final header, and
// pushes the file to the card (fsync); the next chunk goes where the index
// begins, so the file stays writable and its end is written anew. The
// fsync result (0), or -1.
int avi_update_header(qva_avi_file_t* f);
// Milliseconds from the first picture written to the last.
uint32_t qva_avi_duration_ms(const qva_avi_file_t* f);

// ---- the AVI writer
// ----------------------------------------------------------------- "idx1",
// n_idx x 16 and the entries at the current position. 0, or -1.
int avi_write_idx(qva_avi_t* avi);
// The 474-byte header at the current position. 0, or -1.
int avi_write_header(qva_avi_t* avi);
// The index, then the header again over the first 474 bytes. 0, or -1.
int avi_end(qva_avi_t* avi);
