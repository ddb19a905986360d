/*
 * Reads as much of the H.264 headers as the muxer needs to find picture borders, key pictures and
 * the picture size. h264_nal_decode splits off the unit's first byte and unescapes the rest, and
 * h264_parser_parse reads that payload through the bs_ bit reader. The parser carries state from
 * unit to unit: the SPS gives the bit lengths for later slice headers, and each slice is compared
 * with the one before. Units must therefore be parsed in stream order, none left out.
 */
#include "record/qva_h264.h"

#include <algorithm>
#include <cstring>

namespace {

// (1 << n) - 1 for n = 0 to 32.
constexpr uint32_t kMask[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000f, 0x0000001f, 0x0000003f, 0x0000007f, 0x000000ff,
    0x000001ff, 0x000003ff, 0x000007ff, 0x00000fff, 0x00001fff, 0x00003fff, 0x00007fff, 0x0000ffff, 0x0001ffff,
    0x0003ffff, 0x0007ffff, 0x000fffff, 0x001fffff, 0x003fffff, 0x007fffff, 0x00ffffff, 0x01ffffff, 0x03ffffff,
    0x07ffffff, 0x0fffffff, 0x1fffffff, 0x3fffffff, 0x7fffffff, 0xffffffff,
};

// The ranges H.264 gives the fields that size later reads.
constexpr uint64_t kMaxLog2Minus4 = 12;  // frame_num and pic_order_cnt_lsb: at most 16 bits
constexpr uint64_t kMaxPocType = 2;
constexpr uint64_t kMaxRefFramesInPocCycle = 255;
constexpr uint64_t kMaxSpsId = 31;
// The sizes the AVI header can hold (its frame rectangle is 16-bit).
constexpr int64_t kMaxSide = 0xFFFF;

// The values are not kept, but their bits must be consumed exactly or every later SPS field is
// read from the wrong place. A scale of 0 ends the coded list: a first delta of -8 gives (8 - 8 +
// 512) % 256 = 0.
void skip_scaling_list(bs_t* s, int size) {
  int scale = 8;
  for (int j = 0; j < size; ++j) {
    scale = static_cast<int>((scale + bs_read_se(s) % 256 + 512) % 256);
    if (scale == 0) break;
  }
}

// The SPS fields the muxer keeps; the parser takes them only from an SPS
// read to its end within H.264's ranges.
struct Sps {
  int log2_max_frame_num;
  int poc_type;
  int log2_max_poc_lsb;
  int width;
  int height;
};

// Fields have no fixed positions, so even unused ones are read in order. On false the caller
// discards out, and the values of the last good SPS stay in force.
bool read_sps(bs_t* s, Sps* out, int old_log2_max_poc_lsb) {
  const uint32_t profile_idc = bs_read(s, 8);
  bs_skip(s, 16);  // constraint flags, level_idc
  if (bs_read_ue(s) > kMaxSpsId) return false;
  if (profile_idc >= 100) {
    // chroma_format_idc: the recorder codes no 4:4:4 streams, whose
    // separate_colour_plane_flag and four more lists are not looked for.
    bs_read_ue(s);
    bs_read_ue(s);      // bit_depth_luma_minus8
    bs_read_ue(s);      // bit_depth_chroma_minus8
    bs_skip(s, 1);      // qpprime_y_zero_transform_bypass_flag
    if (bs_read1(s)) {  // seq_scaling_matrix_present_flag
      for (int i = 0; i < 8; ++i)
        if (bs_read1(s)) skip_scaling_list(s, i < 6 ? 16 : 64);
    }
  }
  const uint64_t log2_frame_num = bs_read_ue(s);
  if (log2_frame_num > kMaxLog2Minus4) return false;
  out->log2_max_frame_num = static_cast<int>(log2_frame_num) + 4;
  const uint64_t poc_type = bs_read_ue(s);
  if (poc_type > kMaxPocType) return false;
  out->poc_type = static_cast<int>(poc_type);
  // Other types carry no such length, so the earlier one is kept.
  out->log2_max_poc_lsb = old_log2_max_poc_lsb;
  if (poc_type == 0) {
    const uint64_t log2_poc = bs_read_ue(s);
    if (log2_poc > kMaxLog2Minus4) return false;
    out->log2_max_poc_lsb = static_cast<int>(log2_poc) + 4;
  } else if (poc_type == 1) {
    bs_skip(s, 1);  // delta_pic_order_always_zero_flag
    bs_read_se(s);  // offset_for_non_ref_pic
    bs_read_se(s);  // offset_for_top_to_bottom_field
    const uint64_t n = bs_read_ue(s);
    if (n > kMaxRefFramesInPocCycle) return false;
    for (uint64_t i = 0; i < n; ++i) bs_read_se(s);
  }
  bs_read_ue(s);  // num_ref_frames
  bs_skip(s, 1);  // gaps_in_frame_num_value_allowed_flag
  // Sizes are coded in 16-pixel macroblocks: 119 and 67 give 1920 x 1088, and a bottom crop of 4
  // takes off 8 lines for 1080. 64 bits hold even the largest code times 16.
  int64_t width = 16 * (static_cast<int64_t>(bs_read_ue(s)) + 1);
  int64_t height = 16 * (static_cast<int64_t>(bs_read_ue(s)) + 1);
  if (!bs_read1(s)) bs_skip(s, 1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  bs_skip(s, 1);                    // direct_8x8_inference_flag
  if (bs_read1(s)) {                // frame_cropping_flag
    const uint64_t left = bs_read_ue(s), right = bs_read_ue(s);
    const uint64_t top = bs_read_ue(s), bottom = bs_read_ue(s);
    // Cropping beyond the coded picture is no picture.
    if (left + right >= static_cast<uint64_t>(width) / 2 || top + bottom >= static_cast<uint64_t>(height) / 2)
      return false;
    width -= 2 * static_cast<int64_t>(left + right);
    height -= 2 * static_cast<int64_t>(top + bottom);
  }
  if (width > kMaxSide || height > kMaxSide) return false;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  return true;
}

}  // namespace

void bs_init(bs_t* s, const void* data, size_t size) {
  s->p_start = static_cast<const uint8_t*>(data);
  s->p = s->p_start;
  s->p_end = s->p_start + size;
  s->i_left = 8;
}

// Takes at most what is left of the current byte per round: 5 bits with 3 left are read as 3, then
// 2 from the next byte. The pointer stops at p_end, so reading on yields zeros instead of foreign
// memory.
uint32_t bs_read(bs_t* s, int count) {
  if (count <= 0) return 0;
  if (count > 32) count = 32;
  uint32_t result = 0;
  while (count > 0) {
    // Past the end every bit is 0.
    const uint32_t byte = s->p < s->p_end ? *s->p : 0;
    const int take = std::min(count, s->i_left);
    const int shift = s->i_left - take;
    const uint32_t bits = (byte >> shift) & kMask[take];
    result = (result << take) | bits;
    count -= take;
    s->i_left -= take;
    if (s->i_left == 0) {
      if (s->p < s->p_end) ++s->p;
      s->i_left = 8;
    }
  }
  return result;
}

uint32_t bs_read1(bs_t* s) { return bs_read(s, 1); }

void bs_skip(bs_t* s, int count) {
  while (count > 0) {
    const int n = std::min(count, 32);
    bs_read(s, n);
    count -= n;
  }
}

// Exp-Golomb code: 00101 has 2 leading zeros, giving 3 plus the next 2 bits (01), so 4. The stop
// at 32 zeros ends the loop when data runs out; the result, 4294967295, then fails the range
// checks in read_sps.
uint64_t bs_read_ue(bs_t* s) {
  int zeros = 0;
  while (bs_read1(s) == 0) {
    if (++zeros == 32) {
      bs_skip(s, 1);  // where the marker bit stands
      break;
    }
  }
  return uint64_t{kMask[zeros]} + bs_read(s, zeros);
}

// The codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
int64_t bs_read_se(bs_t* s) {
  const uint64_t k = bs_read_ue(s);
  const int64_t half = static_cast<int64_t>((k + 1) / 2);
  return (k & 1) ? half : -half;
}

// A first byte of 0x67 gives ref_idc 3 and type 7. The payload is cut at kH264NalPayloadBytes,
// which suits header fields at a unit's front; the muxer writes its own unaltered bytes to the
// file.
void h264_nal_decode(h264_nal_t* nal, const uint8_t* data, size_t size) {
  nal->size = 0;
  if (!data || size == 0) {
    nal->ref_idc = 0;
    nal->type = 0;
    return;
  }
  nal->ref_idc = (data[0] >> 5) & 0x03;
  nal->type = data[0] & 0x1F;
  const uint8_t* src = data + 1;
  const size_t n = size - 1;
  size_t i = 0;
  while (i < n && nal->size < kH264NalPayloadBytes) {
    if (i + 3 < n && src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 3) {
      // 00 00 03: the 03 only keeps a start code out of the data.
      nal->payload[nal->size++] = 0;
      if (nal->size < kH264NalPayloadBytes) nal->payload[nal->size++] = 0;
      i += 3;
      continue;
    }
    nal->payload[nal->size++] = src[i++];
  }
}

// -1 cannot occur as a read value, so the first slice counts as a new picture. Until an SPS is
// read, frame_num has 0 bits and reads as 0, and no poc_lsb is looked for.
void h264_parser_init(h264_parser_t* p) {
  p->width = 0;
  p->height = 0;
  p->nal_type = -1;
  p->nal_ref_idc = -1;
  p->idr_pic_id = -1;
  p->frame_num = -1;
  p->poc_lsb = -1;
  p->key = 0;
  p->log2_max_frame_num = 0;
  p->poc_type = -1;
  p->log2_max_poc_lsb = 0;
}

// Returns 1 when this unit begins a new picture. Further slices of one picture repeat its
// frame_num, idr_pic_id and poc_lsb, and so return 0.
int h264_parser_parse(h264_parser_t* p, const h264_nal_t* nal) {
  int new_picture = nal->type == H264_NAL_SPS || nal->type == H264_NAL_PPS ? 1 : 0;
  bs_t s;
  bs_init(&s, nal->payload, nal->size);
  if (nal->type == H264_NAL_SPS) {
    Sps sps{};
    if (read_sps(&s, &sps, p->log2_max_poc_lsb)) {
      p->log2_max_frame_num = sps.log2_max_frame_num;
      p->poc_type = sps.poc_type;
      p->log2_max_poc_lsb = sps.log2_max_poc_lsb;
      p->width = sps.width;
      p->height = sps.height;
    }
  } else if (nal->type >= H264_NAL_SLICE && nal->type <= H264_NAL_SLICE_IDR) {
    bs_read_ue(&s);  // first_mb_in_slice
    const uint64_t slice_type = bs_read_ue(&s);
    if (slice_type == 2 || slice_type == 4 || slice_type == 7 || slice_type == 9)
      p->key = nal->type == H264_NAL_SLICE_IDR ? 1 : 0;
    else if (slice_type <= 9)
      p->key = 0;
    bs_read_ue(&s);  // pic_parameter_set_id
    const int frame_num = static_cast<int>(bs_read(&s, p->log2_max_frame_num));
    if (frame_num != p->frame_num) new_picture = 1;
    p->frame_num = frame_num;
    if (nal->type == H264_NAL_SLICE_IDR) {
      const uint64_t id = bs_read_ue(&s);
      const int idr_pic_id = id > 0xFFFF ? -2 : static_cast<int>(id);  // beyond H.264's range
      // Consecutive IDR pictures both have frame_num 0, so their id has to tell them apart.
      if (idr_pic_id != p->idr_pic_id && p->nal_type == H264_NAL_SLICE_IDR) new_picture = 1;
      p->idr_pic_id = idr_pic_id;
    }
    if (p->poc_type == 0) {
      const int poc_lsb = static_cast<int>(bs_read(&s, p->log2_max_poc_lsb));
      if (poc_lsb != p->poc_lsb) new_picture = 1;
      p->poc_lsb = poc_lsb;
    }
  }
  // Stored last, because the IDR test above needs the previous unit's type.
  p->nal_type = nal->type;
  p->nal_ref_idc = nal->ref_idc;
  return new_picture;
}
