// The block code each capture path draws into its pictures: camera id and
// frame number as a grid of large black and white cells with a checksum, so
// a test holding a decoded picture (even after lossy coding) knows where and
// when it came from. No board dependency: system tests use it on pictures
// decoded from recordings.
#pragma once

#include <cstdint>
#include <optional>

namespace blockcode {

// Where the code sits in a picture of the given size. The placement
// depends on the size only, so the reader needs nothing but the picture.
struct Geometry {
  unsigned cell = 0;  // side of one square cell in pixels; 0 = picture too small
  unsigned x0 = 0, y0 = 0;  // top-left corner of the grid
  unsigned width() const;   // of the whole grid
  unsigned height() const;
};
Geometry geometry(unsigned width, unsigned height);
// Smallest picture the code fits in.
inline constexpr unsigned kMinWidth = 144, kMinHeight = 80;

// Draws the code for camera 0-3 and the frame number into the luminance
// plane. False when the picture is too small.
bool draw(uint8_t* luma, unsigned width, unsigned height, unsigned stride, unsigned camera, uint32_t frame);

struct Reading {
  unsigned camera;
  uint32_t frame;
  bool operator==(const Reading&) const = default;
};
// Reads the code back from a luminance plane of the size it was drawn at.
// Nothing when no code is there or its checksum fails.
std::optional<Reading> read(const uint8_t* luma, unsigned width, unsigned height, unsigned stride);

}  // namespace blockcode
