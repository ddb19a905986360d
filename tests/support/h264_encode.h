// Real H.264 for tests that store coded video: libx264 (Baseline, one
// slice, no B-pictures), one picture per call, of a moving pattern. An IDR
// picture comes with the SPS and PPS in front of its slice, as the
// recorder's encoder hands it out, so its fifth byte is 0x67.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class H264Frames {
 public:
  H264Frames(int width, int height, int fps);
  ~H264Frames();
  H264Frames(const H264Frames&) = delete;
  H264Frames& operator=(const H264Frames&) = delete;

  // The next picture's NAL units with start codes; empty if x264 failed.
  std::vector<uint8_t> next(bool idr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
