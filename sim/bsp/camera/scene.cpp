/*
 * Paints a camera's synthetic picture into caller-owned planar 4:2:0 buffers. set() prepares the
 * background once, with Y, Cb and Cr back to back in still_, and has to run before render(), which
 * copies from it. render() first brings the background back, then paints the box, the text and the
 * block code over it. A set-up number ties the two together: when the one in the caller's Drawn
 * record matches, only the areas listed there are restored, otherwise all three planes are copied.
 */
#include "scene.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "camera/blockcode.h"

namespace hostk::bsp::camera::detail {
namespace {

// 5 x 7 glyphs, one byte per row, bit 4 the leftmost column.
struct Glyph {
  char c;
  // Top row first: in '7' the 0x1F lights all five columns for the bar, and the next 0x01 only the
  // rightmost.
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
};

// Lower-case letters have no entry either, so they show as gaps.
const uint8_t* glyph(char c) {
  for (const auto& g : kFont)
    if (g.c == c) return g.rows;
  return nullptr;  // space and anything unknown stay blank
}

// Per camera a faint tint, so the four streams look apart on a panel.
constexpr uint8_t kTint[4][2] = {{112, 140}, {140, 112}, {120, 120}, {136, 136}};

// Nothing is clipped here: the rectangle must lie inside the plane. Units are samples of that
// plane, so chroma callers halve position and size.
void fill(uint8_t* plane, unsigned stride, unsigned x, unsigned y, unsigned w, unsigned h, uint8_t v) {
  for (unsigned r = 0; r < h; ++r) std::memset(plane + size_t(y + r) * stride + x, v, w);
}

// One offset serves both sides, which works only while plane and from have the same stride.
void copy(uint8_t* plane, const uint8_t* from, unsigned stride, unsigned x, unsigned y, unsigned w, unsigned h) {
  for (unsigned r = 0; r < h; ++r) {
    const size_t at = size_t(y + r) * stride + x;
    std::memcpy(plane + at, from + at, w);
  }
}

// Set-ups of every scene, numbered so that no two share a number.
uint64_t next_setup() {
  // The first number given is 1, so a fresh Drawn with setup 0 does not match a scene that has
  // been set up.
  static std::atomic<uint64_t> n{0};
  return ++n;
}

}  // namespace

void Scene::set(unsigned camera, std::string name, unsigned width, unsigned height) {
  // An unchanged set-up keeps its number, so buffers drawn earlier can still be updated in part.
  if (camera == camera_ && name == name_ && width == width_ && height == height_ && !still_.empty()) return;
  camera_ = camera;
  name_ = std::move(name);
  width_ = width;
  height_ = height;
  setup_ = next_setup();
  size_t luma = size_t(width) * height;
  // For 640x480 that is 460800 bytes: Cb starts at 307200 and Cr at 384000.
  still_.assign(luma * 3 / 2, 0);
  // Luma runs from 48 to at most 48 + 95 + 47 = 190, darker than the box (200) and the text (235).
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x)
      still_[size_t(y) * width + x] = static_cast<uint8_t>(48 + x * 96 / width + y * 48 / height);
  std::memset(still_.data() + luma, kTint[camera & 3][0], luma / 4);
  std::memset(still_.data() + luma + luma / 4, kTint[camera & 3][1], luma / 4);
  // A grey quiet zone round the code keeps the moving scene out of its cells.
  blockcode::Geometry g = blockcode::geometry(width, height);
  if (g.cell) {
    unsigned m = g.cell / 2;
    // The margin is dropped where it would pass the left or top edge, as the unsigned subtraction
    // would wrap.
    unsigned x = g.x0 >= m ? g.x0 - m : 0, y = g.y0 >= m ? g.y0 - m : 0;
    unsigned w = std::min(g.width() + 2 * m, width - x), h = std::min(g.height() + 2 * m, height - y);
    fill(still_.data(), width, x, y, w, h, 128);
    fill(still_.data() + luma, width / 2, x / 2, y / 2, w / 2, h / 2, 128);
    fill(still_.data() + luma + luma / 4, width / 2, x / 2, y / 2, w / 2, h / 2, 128);
  }
}

// The still part back where the moving parts of the buffer's picture were:
// everything else of it is still, and the block code is drawn whole.
void Scene::restore(uint8_t* y, uint8_t* cb, uint8_t* cr, const Drawn& d) const {
  const size_t luma = size_t(width_) * height_;
  // A size of 0 means no box was drawn. Its position and size are even, so halving them hits
  // exactly the chroma samples it covered.
  if (d.box) {
    copy(y, still_.data(), width_, d.box_x, d.box_y, d.box, d.box);
    copy(cb, still_.data() + luma, width_ / 2, d.box_x / 2, d.box_y / 2, d.box / 2, d.box / 2);
    copy(cr, still_.data() + luma + luma / 4, width_ / 2, d.box_x / 2, d.box_y / 2, d.box / 2, d.box / 2);
  }
  // Text and plate touch luma only, so chroma needs no repair.
  if (d.text_w) copy(y, still_.data(), width_, d.text_x, d.text_y, d.text_w, d.text_h);
}

void Scene::render(uint8_t* y, uint8_t* cb, uint8_t* cr, uint32_t frame, Drawn* drawn) const {
  size_t luma = size_t(width_) * height_;
  if (drawn && drawn->setup == setup_) {
    restore(y, cb, cr, *drawn);
  } else {
    std::memcpy(y, still_.data(), luma);
    std::memcpy(cb, still_.data() + luma, luma / 4);
    std::memcpy(cr, still_.data() + luma + luma / 4, luma / 4);
  }
  Drawn now;
  now.setup = setup_;
  blockcode::Geometry g = blockcode::geometry(width_, height_);
  unsigned cell = g.cell ? g.cell : 8;

  // The moving box crosses the middle band, a few pixels per frame.
  unsigned box = std::min(2 * cell, height_ / 4) & ~1u;
  // Also keeps the modulo below from dividing by zero.
  if (box >= 2 && box < width_) {
    unsigned step = std::max(2u, width_ / 96) & ~1u;
    // Width 1280 and box 32 give step 12 and a range of 1248: frame 100 lands at 1200, frame 105
    // wraps to 12. The 64-bit product keeps large frame numbers from overflowing.
    unsigned bx = static_cast<unsigned>((uint64_t{frame} * step) % (width_ - box)) & ~1u;
    unsigned by = (height_ / 2 - box / 2) & ~1u;
    fill(y, width_, bx, by, box, box, 200);
    fill(cb, width_ / 2, bx / 2, by / 2, box / 2, box / 2, 80);
    fill(cr, width_ / 2, bx / 2, by / 2, box / 2, box / 2, 200);
    now.box_x = bx, now.box_y = by, now.box = box;
  }

  // Name and frame number, white on a dark plate at the top left.
  char text[48];
  // Cut at 47 characters, so a name longer than 38 costs digits of the frame number.
  std::snprintf(text, sizeof text, "%s %08u", name_.c_str(), frame);
  // Side of one glyph dot in pixels: a cell of 16 gives 2, hence 12 pixels per character, five
  // columns and a gap.
  unsigned s = std::max(1u, cell / 8);
  unsigned tx = cell / 2 + s, ty = cell / 2 + s;
  unsigned tw = static_cast<unsigned>(std::strlen(text)) * 6 * s;
  // Drawn whole or not at all; when it does not fit, text_w stays 0 and the next restore skips it.
  if (tx + tw + s <= width_ && ty + 8 * s <= height_) {
    fill(y, width_, tx - s, ty - s, tw + s, 9 * s, 16);
    now.text_x = tx - s, now.text_y = ty - s, now.text_w = tw + s, now.text_h = 9 * s;
    for (size_t i = 0; text[i]; ++i) {
      const uint8_t* rows = glyph(text[i]);
      if (!rows) continue;
      for (unsigned r = 0; r < 7; ++r)
        for (unsigned c = 0; c < 5; ++c)
          if (rows[r] & (0x10 >> c)) fill(y, width_, tx + unsigned(i) * 6 * s + c * s, ty + r * s, s, s, 235);
    }
  }

  // Comes last, so the code lies over whatever the box, the text or a restore left in its area.
  blockcode::draw(y, width_, height_, width_, camera_, frame);
  if (drawn) *drawn = now;
}

}  // namespace hostk::bsp::camera::detail
