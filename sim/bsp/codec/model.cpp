// The model encoder: fast and deterministic. Its SPS and PPS describe the
// picture as a real encoder's would, in the vendor's sizes (15 and 8 bytes);
// its slices are well-formed NAL units of a size that follows the picture
// type and quantiser, with a payload that decodes to nothing.
#include <algorithm>
#include <cmath>

#include "backend.h"

namespace hostk::codec {
namespace {

constexpr size_t kSpsSize = 15;
constexpr size_t kPpsSize = 8;

class Bits {
 public:
  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint32_t x = v + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    put(0, n);
    put(x, n + 1);
  }
  void se(int v) { ue(v > 0 ? 2u * static_cast<uint32_t>(v) - 1 : 2u * static_cast<uint32_t>(-v)); }
  // rbsp_trailing_bits, then the NAL unit with its start code and the
  // emulation prevention a decoder expects.
  std::vector<uint8_t> nal(uint8_t header) {
    bit(1);
    while (used_) bit(0);
    std::vector<uint8_t> out = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(uint32_t b) {
    cur_ = static_cast<uint8_t>((cur_ << 1) | b);
    if (++used_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      used_ = 0;
    }
  }
  std::vector<uint8_t> bytes_;
  uint8_t cur_ = 0;
  int used_ = 0;
};

class Model final : public Encoder {
 public:
  explicit Model(const Settings& s) : s_(s) {}

  int header(int nal_type, std::vector<uint8_t>* out) override {
    Bits b;
    if (nal_type == 7) {
      const int mbw = (s_.width + 15) / 16, mbh = (s_.height + 15) / 16;
      b.put(66, 8);    // Baseline
      b.put(0xC0, 8);  // constrained
      b.put(mbw * mbh <= 3600 ? 31 : mbw * mbh <= 8192 ? 40 : 51, 8);
      b.ue(0);  // seq_parameter_set_id
      b.ue(0);  // log2_max_frame_num_minus4
      b.ue(2);  // pic_order_cnt_type
      b.ue(1);  // max_num_ref_frames
      b.put(0, 1);
      b.ue(mbw - 1);
      b.ue(mbh - 1);
      b.put(1, 1);  // frame_mbs_only_flag
      b.put(1, 1);  // direct_8x8_inference_flag
      const bool crop = mbw * 16 != s_.width || mbh * 16 != s_.height;
      b.put(crop, 1);
      if (crop) {
        b.ue(0);
        b.ue((mbw * 16 - s_.width) / 2);
        b.ue(0);
        b.ue((mbh * 16 - s_.height) / 2);
      }
      b.put(0, 1);  // no VUI
      *out = b.nal(0x67);
      // Trailing zero bytes of the byte stream bring it to the vendor's size.
      if (out->size() < kSpsSize) out->resize(kSpsSize, 0);
    } else {
      b.ue(0);  // pic_parameter_set_id
      b.ue(0);  // seq_parameter_set_id
      b.put(0, 2);
      b.ue(0);  // num_slice_groups_minus1
      b.ue(0);
      b.ue(0);
      b.put(0, 3);
      b.se(0);  // pic_init_qp_minus26
      b.se(0);
      b.se(0);
      b.put(4, 3);  // deblocking control present
      *out = b.nal(0x68);
      if (out->size() < kPpsSize) out->resize(kPpsSize, 0);
    }
    return 0;
  }

  int encode(const Picture&, bool idr, int qp, std::vector<uint8_t>* out, bool* intra) override {
    const bool i = idr || pictures_ == 0;  // nothing to predict from yet
    // Bits halve every 6 quantiser steps; a P-picture of a still scene is
    // an eighth of its I-picture.
    const double intra_bytes = static_cast<double>(s_.width) * s_.height / 12;
    const double bytes = (i ? intra_bytes : intra_bytes / 8) * std::exp2((26.0 - qp) / 6.0);
    const size_t n = std::max<size_t>(16, static_cast<size_t>(bytes));
    out->assign({0, 0, 0, 1, static_cast<uint8_t>(i ? 0x65 : 0x41)});
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(pictures_ + 1);
    while (out->size() < n) {
      x = x * 1664525u + 1013904223u;
      out->push_back(static_cast<uint8_t>((x >> 24) | 0x80));  // never a start code
    }
    ++pictures_;
    *intra = i;
    return 0;
  }

 private:
  Settings s_;
  uint64_t pictures_ = 0;
};

}  // namespace

void model_resize(std::vector<uint8_t>* slice, size_t n) {
  n = std::max<size_t>(n, 6);
  uint32_t x = static_cast<uint32_t>(slice->size()) * 0x9E3779B9u;
  while (slice->size() < n) {
    x = x * 1664525u + 1013904223u;
    slice->push_back(static_cast<uint8_t>((x >> 24) | 0x80));  // never a start code
  }
  slice->resize(n);
}

std::unique_ptr<Encoder> make_model(const Settings& s, std::string*) { return std::make_unique<Model>(s); }

}  // namespace hostk::codec
