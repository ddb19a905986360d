// The pixel work of the scaler and the 2-D engine on planes in memory, after
// their requests were checked (engines.cpp). Costs what a software scaler
// should: tables computed once per picture, row loops the compiler
// vectorises, rotation in cache-sized tiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostk::bsp::display {

// One plane of a picture in memory.
struct Plane {
  uint8_t* data = nullptr;
  unsigned width = 0, height = 0;  // in samples
  unsigned stride = 0;             // in bytes
};

struct Window {
  unsigned left, top, right, bottom;  // right and bottom exclusive
  unsigned width() const { return right - left; }
  unsigned height() const { return bottom - top; }
};

// Bilinear scaling of 8-bit samples: window sw of src into window dw of
// dst, pixel centres mapped onto pixel centres, weights in 1/256.
void scale_plane(const Plane& src, const Window& sw, const Plane& dst, const Window& dw);

// The 2-D engine's turns (the request's rotation codes).
enum class Turn { kNone, k90, k180, k270 };

// Copies the w x h window at (sx, sy) of src to dst at (dx, dy), turned;
// samples of `bytes` (1 or 2) bytes. The result is as if the source window
// had been read whole first, so a destination over the source is safe.
void rotate_plane(const Plane& src, unsigned sx, unsigned sy, unsigned w, unsigned h, const Plane& dst, unsigned dx,
                  unsigned dy, Turn turn, unsigned bytes);

}  // namespace hostk::bsp::display
