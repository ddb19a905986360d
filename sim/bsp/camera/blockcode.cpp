// Layout: 16 x 3 cells. Cell 0 is white and cell 1 black, so the reader
// finds its threshold in the picture itself (codecs shift levels); then 42
// data bits (camera 2, frame 32, CRC-8 8, most significant first) and a
// fixed 1010 tail that rejects grids shifted or half covered.
#include "camera/blockcode.h"

#include <algorithm>

namespace blockcode {
namespace {

constexpr unsigned kCols = 16, kRows = 3, kCells = kCols * kRows;
constexpr unsigned kMaxCell = 48;
constexpr uint8_t kWhite = 235, kBlack = 16;
constexpr unsigned kDataBits = 42;
constexpr bool kTail[4] = {true, false, true, false};
constexpr int kMinContrast = 64;

uint8_t crc8(const uint8_t* p, unsigned n) {
  uint8_t c = 0;
  for (unsigned i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

uint8_t checksum(unsigned camera, uint32_t frame) {
  const uint8_t bytes[5] = {static_cast<uint8_t>(camera), static_cast<uint8_t>(frame >> 24),
                            static_cast<uint8_t>(frame >> 16), static_cast<uint8_t>(frame >> 8),
                            static_cast<uint8_t>(frame)};
  return crc8(bytes, 5);
}

// The 48 cell values, true = white.
void cells(unsigned camera, uint32_t frame, bool out[kCells]) {
  out[0] = true;
  out[1] = false;
  uint64_t word = (uint64_t{camera & 3} << 40) | (uint64_t{frame} << 8) | checksum(camera & 3, frame);
  for (unsigned i = 0; i < kDataBits; ++i) out[2 + i] = (word >> (kDataBits - 1 - i)) & 1;
  for (unsigned i = 0; i < 4; ++i) out[2 + kDataBits + i] = kTail[i];
}

// Mean of the inner half of a cell: blur and ringing stay at its edges.
int cell_mean(const uint8_t* luma, unsigned stride, const Geometry& g, unsigned k) {
  unsigned x = g.x0 + (k % kCols) * g.cell + g.cell / 4;
  unsigned y = g.y0 + (k / kCols) * g.cell + g.cell / 4;
  unsigned n = g.cell / 2;
  unsigned sum = 0;
  for (unsigned r = 0; r < n; ++r) {
    const uint8_t* row = luma + size_t(y + r) * stride + x;
    for (unsigned c = 0; c < n; ++c) sum += row[c];
  }
  return static_cast<int>(sum / (n * n));
}

}  // namespace

unsigned Geometry::width() const { return cell * kCols; }
unsigned Geometry::height() const { return cell * kRows; }

Geometry geometry(unsigned width, unsigned height) {
  Geometry g;
  if (width < kMinWidth || height < kMinHeight) return g;
  g.cell = std::min({width / (kCols + 2), height / 10, kMaxCell}) & ~1u;
  // Bottom of the picture, centred, half a cell above the edge; even
  // coordinates keep it on the chroma grid.
  g.x0 = ((width - g.width()) / 2) & ~1u;
  g.y0 = (height - g.height() - g.cell / 2) & ~1u;
  return g;
}

bool draw(uint8_t* luma, unsigned width, unsigned height, unsigned stride, unsigned camera, uint32_t frame) {
  Geometry g = geometry(width, height);
  if (!g.cell) return false;
  bool v[kCells];
  cells(camera, frame, v);
  for (unsigned k = 0; k < kCells; ++k) {
    unsigned x = g.x0 + (k % kCols) * g.cell, y = g.y0 + (k / kCols) * g.cell;
    for (unsigned r = 0; r < g.cell; ++r) std::fill_n(luma + size_t(y + r) * stride + x, g.cell, v[k] ? kWhite : kBlack);
  }
  return true;
}

std::optional<Reading> read(const uint8_t* luma, unsigned width, unsigned height, unsigned stride) {
  Geometry g = geometry(width, height);
  if (!g.cell || !luma || stride < width) return std::nullopt;
  int white = cell_mean(luma, stride, g, 0), black = cell_mean(luma, stride, g, 1);
  if (white - black < kMinContrast) return std::nullopt;
  int threshold = (white + black) / 2;
  bool v[kCells];
  for (unsigned k = 0; k < kCells; ++k) v[k] = cell_mean(luma, stride, g, k) > threshold;
  for (unsigned i = 0; i < 4; ++i)
    if (v[2 + kDataBits + i] != kTail[i]) return std::nullopt;
  uint64_t word = 0;
  for (unsigned i = 0; i < kDataBits; ++i) word = (word << 1) | v[2 + i];
  Reading r{static_cast<unsigned>(word >> 40) & 3, static_cast<uint32_t>(word >> 8)};
  if (static_cast<uint8_t>(word) != checksum(r.camera, r.frame)) return std::nullopt;
  return r;
}

}  // namespace blockcode
