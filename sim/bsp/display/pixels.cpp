#include "pixels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace hostk::bsp::display {
namespace {

// The host's vector unit: the wide paths run where the processor has AVX2
// (and so SSSE3), the portable loops elsewhere. Both give the same bytes.
bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// ---------------------------------------------------------------- scaler
//
// Bilinear weights separate: blending the two source rows first and then the
// two columns of that blend gives exactly the sum of the four weighted
// samples, so nothing is rounded in between. The row blend is at most
// 255 * 256 and is kept less 32768, as a signed 16-bit sample, so that a
// multiply-add of two neighbours with their two weights makes a column blend
// in one step: c0 * w0 + c1 * w1 = (c0' * w0 + c1' * w1) + 32768 * 256.
constexpr int32_t kColumnBias = (32768 << 8) + (1 << 15);  // the offset back, and rounding

// Along one axis: for each destination sample, the first of the two source
// samples it lies between (the second is the next one) and the weights of
// both, in 1/256, packed as two 16-bit halves (first, second). Positions are
// 16.16 fixed point, pixel centres on pixel centres, clamped to the window;
// at the window's last sample the second weight is 0.
struct Taps {
  std::vector<int32_t> first;
  std::vector<uint32_t> weights;

  void compute(unsigned src_first, unsigned src_count, unsigned dst_count) {
    first.resize(dst_count);
    weights.resize(dst_count);
    const uint64_t step = (uint64_t{src_count} << 16) / dst_count;
    const int64_t lo = int64_t{src_first} << 16, hi = int64_t{src_first + src_count - 1} << 16;
    for (unsigned i = 0; i < dst_count; ++i) {
      int64_t p = lo + static_cast<int64_t>((2 * uint64_t{i} + 1) * step / 2) - (1 << 15);
      const auto pos = static_cast<uint32_t>(p < lo ? lo : p > hi ? hi : p);
      const uint32_t fraction = (pos >> 8) & 0xFFu;
      first[i] = static_cast<int32_t>((pos >> 16) - src_first);
      weights[i] = (256u - fraction) | fraction << 16;
    }
  }
  unsigned w0(unsigned i) const { return weights[i] & 0xFFFFu; }
  unsigned w1(unsigned i) const { return weights[i] >> 16; }
};

// The row blend of n samples, less 32768. out[n] repeats out[n - 1], so the
// last sample has a neighbour to read (its weight is 0).
inline void blend_rows_loop(const uint8_t* __restrict r0, const uint8_t* __restrict r1, unsigned n, unsigned w0,
                            unsigned w1, int16_t* __restrict out) {
  const auto a = static_cast<uint16_t>(w0), b = static_cast<uint16_t>(w1);
  for (unsigned x = 0; x < n; ++x)
    out[x] = static_cast<int16_t>(static_cast<uint16_t>(r0[x] * a + r1[x] * b) ^ 0x8000u);
  out[n] = out[n - 1];
}

__attribute__((target("avx2"))) void blend_rows_avx2(const uint8_t* r0, const uint8_t* r1, unsigned n, unsigned w0,
                                                     unsigned w1, int16_t* out) {
  blend_rows_loop(r0, r1, n, w0, w1, out);
}
void blend_rows_plain(const uint8_t* r0, const uint8_t* r1, unsigned n, unsigned w0, unsigned w1, int16_t* out) {
  blend_rows_loop(r0, r1, n, w0, w1, out);
}

inline uint8_t blend_pair(const int16_t* col, int32_t at, uint32_t weights) {
  const int32_t sum = col[at] * int32_t(weights & 0xFFFFu) + col[at + 1] * int32_t(weights >> 16) + kColumnBias;
  return static_cast<uint8_t>(sum >> 16);
}

void blend_columns_plain(const int16_t* col, const Taps& xs, unsigned n, uint8_t* out) {
  for (unsigned i = 0; i < n; ++i) out[i] = blend_pair(col, xs.first[i], xs.weights[i]);
}

// Eight destination samples a step: each lane gathers its two neighbours as
// one 32-bit word and multiplies-adds them with its two weights.
__attribute__((target("avx2"))) void blend_columns_avx2(const int16_t* col, const Taps& xs, unsigned n, uint8_t* out) {
  const __m256i bias = _mm256_set1_epi32(kColumnBias);
  // Byte 0 of each 32-bit lane, into the lane's low 4 bytes.
  const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  unsigned i = 0;
  for (; i + 8 <= n; i += 8) {
    const int32_t* at = &xs.first[i];
    const auto pair = [&](int k) {
      int32_t v;
      std::memcpy(&v, col + at[k], sizeof v);
      return v;
    };
    const __m256i pairs = _mm256_setr_epi32(pair(0), pair(1), pair(2), pair(3), pair(4), pair(5), pair(6), pair(7));
    const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&xs.weights[i]));
    const __m256i sum = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, weights), bias), 16);
    const __m256i bytes = _mm256_shuffle_epi8(sum, pick);
    const __m128i packed = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), packed);
  }
  for (; i < n; ++i) out[i] = blend_pair(col, xs.first[i], xs.weights[i]);
}

// ---------------------------------------------------------------- 2-D engine

// Where sample (u, v) of a w x h window goes in the turned window: at
// origin + u * du + v * dv, in samples, dst_stride samples a row.
struct Mapping {
  ptrdiff_t origin, du, dv;
};
Mapping mapping(Turn turn, unsigned w, unsigned h, ptrdiff_t dst_stride) {
  switch (turn) {
    case Turn::k90:  // (h - 1 - v, u)
      return {ptrdiff_t(h) - 1, dst_stride, -1};
    case Turn::k180:  // (w - 1 - u, h - 1 - v)
      return {(ptrdiff_t(h) - 1) * dst_stride + ptrdiff_t(w) - 1, -1, -dst_stride};
    case Turn::k270:  // (v, w - 1 - u)
      return {(ptrdiff_t(w) - 1) * dst_stride, -dst_stride, 1};
    case Turn::kNone:
      break;
  }
  return {0, 1, dst_stride};
}

// The samples of a w x h window to turn, or of the part [u_from, u_to) x
// [v_from, v_to) of it.
struct Part {
  unsigned u_from, u_to, v_from, v_to;
};

// Moves the samples tile by tile, so that the rows of a turned tile stay in
// the cache while it is written.
template <typename Sample>
void turn_part(const uint8_t* src, size_t src_stride, unsigned w, unsigned h, const Part& part, uint8_t* dst,
               size_t dst_stride, Turn turn) {
  constexpr unsigned kTile = 64 / sizeof(Sample);
  const Mapping m = mapping(turn, w, h, ptrdiff_t(dst_stride / sizeof(Sample)));
  Sample* out = reinterpret_cast<Sample*>(dst) + m.origin;
  for (unsigned v0 = part.v_from; v0 < part.v_to; v0 += kTile) {
    const unsigned v1 = std::min(part.v_to, v0 + kTile);
    for (unsigned u0 = part.u_from; u0 < part.u_to; u0 += kTile) {
      const unsigned u1 = std::min(part.u_to, u0 + kTile);
      for (unsigned v = v0; v < v1; ++v) {
        const auto* in = reinterpret_cast<const Sample*>(src + size_t{v} * src_stride);
        Sample* row = out + ptrdiff_t(v) * m.dv;
        for (unsigned u = u0; u < u1; ++u) row[ptrdiff_t(u) * m.du] = in[u];
      }
    }
  }
}

// 16 x 16 bytes at a time: a block is transposed in registers (four rounds of
// interleaving bytes, words, double and quad words), and for a quarter turn
// to the right each of its columns is also reversed.
__attribute__((target("avx2"))) void transpose16(const uint8_t* src, size_t src_stride, __m128i col[16]) {
  __m128i r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
  }
  for (int q = 0; q < 4; ++q) {  // rows 4q .. 4q+3
    const __m128i* a = &t[4 * q];
    r[4 * q] = _mm_unpacklo_epi16(a[0], a[2]);
    r[4 * q + 1] = _mm_unpackhi_epi16(a[0], a[2]);
    r[4 * q + 2] = _mm_unpacklo_epi16(a[1], a[3]);
    r[4 * q + 3] = _mm_unpackhi_epi16(a[1], a[3]);
  }
  for (int e = 0; e < 2; ++e) {  // rows 8e .. 8e+7
    const __m128i* a = &r[8 * e];
    for (int k = 0; k < 4; ++k) {
      t[8 * e + 2 * k] = _mm_unpacklo_epi32(a[k], a[k + 4]);
      t[8 * e + 2 * k + 1] = _mm_unpackhi_epi32(a[k], a[k + 4]);
    }
  }
  for (int k = 0; k < 8; ++k) {
    col[2 * k] = _mm_unpacklo_epi64(t[k], t[k + 8]);
    col[2 * k + 1] = _mm_unpackhi_epi64(t[k], t[k + 8]);
  }
}

__attribute__((target("avx2"))) void turn_bytes_avx2(const uint8_t* src, size_t src_stride, unsigned w, unsigned h,
                                                     uint8_t* dst, size_t dst_stride, Turn turn) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const unsigned w16 = w & ~15u, h16 = h & ~15u;
  if (turn == Turn::k180) {
    for (unsigned v = 0; v < h; ++v) {
      const uint8_t* in = src + size_t{v} * src_stride;
      uint8_t* out = dst + size_t{h - 1 - v} * dst_stride;
      for (unsigned u = 0; u < w16; u += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + u));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (w - 16 - u)), _mm_shuffle_epi8(x, reverse));
      }
    }
    turn_part<uint8_t>(src, src_stride, w, h, {w16, w, 0, h}, dst, dst_stride, turn);
    return;
  }
  __m128i col[16];
  for (unsigned v0 = 0; v0 < h16; v0 += 16)
    for (unsigned u0 = 0; u0 < w16; u0 += 16) {
      transpose16(src + size_t{v0} * src_stride + u0, src_stride, col);
      for (unsigned c = 0; c < 16; ++c) {
        const unsigned u = u0 + c;
        if (turn == Turn::k270)  // source column u is destination row w - 1 - u, top to bottom
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t{w - 1 - u} * dst_stride + v0), col[c]);
        else  // source column u is destination row u, bottom to top
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t{u} * dst_stride + (h - 16 - v0)),
                           _mm_shuffle_epi8(col[c], reverse));
      }
    }
  // The strips the blocks leave: the right one full height, the bottom one.
  turn_part<uint8_t>(src, src_stride, w, h, {w16, w, 0, h}, dst, dst_stride, turn);
  turn_part<uint8_t>(src, src_stride, w, h, {0, w16, h16, h}, dst, dst_stride, turn);
}

bool overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) { return a < b + b_len && b < a + a_len; }

// Per thread (the engines may be called from several): the tables and rows
// of the last picture are kept, so a picture allocates nothing.
struct Scratch {
  Taps xs, ys;
  std::vector<int16_t> col;
  std::vector<uint8_t> window;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

void scale_plane(const Plane& src, const Window& sw, const Plane& dst, const Window& dw) {
  Scratch& s = scratch();
  s.xs.compute(sw.left, sw.width(), dw.width());
  s.ys.compute(sw.top, sw.height(), dw.height());
  s.col.resize(sw.width() + 1);
  const bool wide = have_avx2();
  for (unsigned j = 0; j < dw.height(); ++j) {
    const unsigned y0 = sw.top + s.ys.first[j];
    const unsigned y1 = y0 + 1 < sw.bottom ? y0 + 1 : y0;  // its weight is 0 at the last row
    const uint8_t* r0 = src.data + size_t{y0} * src.stride + sw.left;
    const uint8_t* r1 = src.data + size_t{y1} * src.stride + sw.left;
    uint8_t* out = dst.data + size_t{dw.top + j} * dst.stride + dw.left;
    if (wide) {
      blend_rows_avx2(r0, r1, sw.width(), s.ys.w0(j), s.ys.w1(j), s.col.data());
      blend_columns_avx2(s.col.data(), s.xs, dw.width(), out);
    } else {
      blend_rows_plain(r0, r1, sw.width(), s.ys.w0(j), s.ys.w1(j), s.col.data());
      blend_columns_plain(s.col.data(), s.xs, dw.width(), out);
    }
  }
}

void rotate_plane(const Plane& src, unsigned sx, unsigned sy, unsigned w, unsigned h, const Plane& dst, unsigned dx,
                  unsigned dy, Turn turn, unsigned bytes) {
  const size_t row = size_t{w} * bytes;
  const uint8_t* in = src.data + size_t{sy} * src.stride + size_t{sx} * bytes;
  size_t in_stride = src.stride;
  uint8_t* out = dst.data + size_t{dy} * dst.stride + size_t{dx} * bytes;
  const bool sideways = turn == Turn::k90 || turn == Turn::k270;
  const unsigned out_w = sideways ? h : w, out_h = sideways ? w : h;
  // A destination over the source takes a copy of the source window first.
  if (overlaps(in, (h - 1) * in_stride + row, out, (out_h - 1) * size_t{dst.stride} + size_t{out_w} * bytes)) {
    std::vector<uint8_t>& copy = scratch().window;
    copy.resize(row * h);
    for (unsigned v = 0; v < h; ++v) std::memcpy(&copy[v * row], in + v * in_stride, row);
    in = copy.data();
    in_stride = row;
  }
  if (turn == Turn::kNone) {
    for (unsigned v = 0; v < h; ++v) std::memcpy(out + size_t{v} * dst.stride, in + v * in_stride, row);
  } else if (bytes == 2) {
    turn_part<uint16_t>(in, in_stride, w, h, {0, w, 0, h}, out, dst.stride, turn);
  } else if (have_avx2()) {
    turn_bytes_avx2(in, in_stride, w, h, out, dst.stride, turn);
  } else {
    turn_part<uint8_t>(in, in_stride, w, h, {0, w, 0, h}, out, dst.stride, turn);
  }
}

}  // namespace hostk::bsp::display
