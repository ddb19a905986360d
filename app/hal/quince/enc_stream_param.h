// The stream set-up table: eight records of sixteen 32-bit words that the
// encoder control fills and the codec and capture devices read. For n
// cameras, records 0..n-1 are the main streams of cameras 0..n-1 and
// records n..2n-1 their sub streams; the rest stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

struct enc_stream_param {
  int32_t sd_standard;  // 0: the video standard for resolution code 2, else 0
  int32_t fps;          // 1: frame rate, also the key-picture interval
  int32_t resolution;   // 2: resolution code
  int32_t video_std;    // 3: 0 NTSC, 1 PAL
  int32_t sub_stream;   // 4: main records: 1 enables the paired sub stream
  int32_t bitrate;      // 5: kbit/s
  int32_t reserved6;
  int32_t reserved7;
  uint16_t width;  // 8: low half
  uint16_t height;  //    high half
  int32_t reserved9;
  uint16_t width2;  // 10: the size again
  uint16_t height2;
  int32_t fps2;        // 11: the frame rate again
  int32_t snapshot;    // 12: the device table's snapshot feature byte
  int32_t init_quant;  // 13
  int32_t min_quant;   // 14
  int32_t max_quant;   // 15
};

static_assert(sizeof(enc_stream_param) == 64);
static_assert(offsetof(enc_stream_param, fps) == 4 && offsetof(enc_stream_param, video_std) == 12);
static_assert(offsetof(enc_stream_param, bitrate) == 20 && offsetof(enc_stream_param, width) == 32);
static_assert(offsetof(enc_stream_param, height) == 34 && offsetof(enc_stream_param, width2) == 40);
static_assert(offsetof(enc_stream_param, snapshot) == 48 && offsetof(enc_stream_param, max_quant) == 60);

constexpr int ENC_STREAM_RECORDS = 8;
