// Hand-made H.264 for the muxer's tests: a bit writer with the Exp-Golomb
// codes, and parameter sets and slice headers built field by field, as
// NAL units with their 4-byte start codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BitWriter {
 public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint64_t v) {
    const uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, code);
  }
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  // A text of '0' and '1'.
  void bits(const std::string& text) {
    for (char c : text) bit(c == '1');
  }
  // rbsp_trailing_bits.
  void trailing() {
    bit(1);
    while (n_ % 8) bit(0);
  }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  void bit(int v) {
    if (n_ % 8 == 0) b_.push_back(0);
    if (v) b_.back() |= uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<uint8_t> b_;
  size_t n_ = 0;
};

// The fields of a sequence parameter set, in syntax order.
struct SpsFields {
  int profile_idc = 66;
  int sps_id = 0;
  // High profiles (profile_idc 100 and up): the scaling lists present, and
  // each list's delta_scale values (a list ends early at a running scale of 0).
  bool scaling_matrix = false;
  std::vector<std::vector<int>> scaling_lists;  // 8 lists; empty: not present
  int log2_max_frame_num_minus4 = 0;
  int poc_type = 2;
  int log2_max_poc_lsb_minus4 = 0;
  std::vector<int> ref_frame_offsets;  // pic_order_cnt_type 1
  int width_mbs = 80;
  int height_map_units = 45;
  bool frame_mbs_only = true;
  int crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
};

// A NAL unit with its start code: 00 00 00 01, the header byte, the body
// with its emulation-prevention bytes.
inline std::vector<uint8_t> nal_unit(int ref_idc, int type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {0, 0, 0, 1, uint8_t(ref_idc << 5 | type)};
  int zeros = 0;
  for (uint8_t b : body) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline std::vector<uint8_t> sps_body(const SpsFields& f) {
  BitWriter w;
  w.u(8, f.profile_idc);
  w.u(16, 0x001F);  // constraint flags 0, level 31
  w.ue(f.sps_id);
  if (f.profile_idc >= 100) {
    w.ue(1);  // chroma_format_idc 4:2:0
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, f.scaling_matrix);
    if (f.scaling_matrix)
      for (int i = 0; i < 8; ++i) {
        const bool present = i < int(f.scaling_lists.size()) && !f.scaling_lists[i].empty();
        w.u(1, present);
        if (present)
          for (int d : f.scaling_lists[i]) w.se(d);
      }
  }
  w.ue(f.log2_max_frame_num_minus4);
  w.ue(f.poc_type);
  if (f.poc_type == 0) {
    w.ue(f.log2_max_poc_lsb_minus4);
  } else if (f.poc_type == 1) {
    w.u(1, 0);
    w.se(-1);
    w.se(2);
    w.ue(f.ref_frame_offsets.size());
    for (int o : f.ref_frame_offsets) w.se(o);
  }
  w.ue(1);  // num_ref_frames
  w.u(1, 0);
  w.ue(f.width_mbs - 1);
  w.ue(f.height_map_units - 1);
  w.u(1, f.frame_mbs_only);
  if (!f.frame_mbs_only) w.u(1, 0);
  w.u(1, 1);
  const bool crop = f.crop[0] || f.crop[1] || f.crop[2] || f.crop[3];
  w.u(1, crop);
  if (crop)
    for (int c : f.crop) w.ue(c);
  w.u(1, 0);  // vui_parameters_present_flag
  w.trailing();
  return w.bytes();
}

inline std::vector<uint8_t> sps_nal(const SpsFields& f) { return nal_unit(3, 7, sps_body(f)); }

// A slice header up to the fields the muxer reads, then some slice bytes.
struct SliceFields {
  int nal_type = 1;
  int ref_idc = 2;
  int slice_type = 0;  // P
  int frame_num = 0;
  int frame_num_bits = 4;
  int idr_pic_id = 0;
  bool poc = false;  // pic_order_cnt_type 0: pic_order_cnt_lsb follows
  int poc_lsb = 0;
  int poc_bits = 4;
};

inline std::vector<uint8_t> slice_nal(const SliceFields& f) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(f.slice_type);
  w.ue(0);  // pic_parameter_set_id
  w.u(f.frame_num_bits, f.frame_num);
  if (f.nal_type == 5) w.ue(f.idr_pic_id);
  if (f.poc) w.u(f.poc_bits, f.poc_lsb);
  w.u(8, 0xA5);  // the rest of a slice
  w.trailing();
  return nal_unit(f.ref_idc, f.nal_type, w.bytes());
}
