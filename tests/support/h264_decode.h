// What libavcodec makes of an H.264 stream handed over packet by packet:
// the pictures and every error it met (strict error recognition, one
// thread), for the tests that check real coded video.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct Decoded {
  std::vector<AVFrame*> frames;
  std::string errors;  // empty when the stream decoded cleanly
  Decoded() = default;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded();
};

// Decodes the packets in order (each one or more whole NAL units with start
// codes), then drains the decoder.
void decode_h264(const std::vector<std::vector<uint8_t>>& packets, Decoded* out);
