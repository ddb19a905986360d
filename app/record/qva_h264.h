// The AVI muxer's H.264 header reader: a bit reader with the Exp-Golomb
// codes, and the few fields of the sequence parameter set and of the slice
// header that give the picture size, the key pictures and where a new
// picture begins.
//
// The reader never reads outside its data: bits past the end read as 0.
// The parser keeps to H.264's value ranges; a parameter set outside them
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- bit reader
// -----------------------------------------------------------------
struct bs_t {
  const uint8_t* p_start;
  const uint8_t* p;
  const uint8_t* p_end;
  int i_left;  // bits left in *p (8 at the start of a byte)
};

void bs_init(bs_t* s, const void* data, size_t size);
// count bits (0 to 32), most significant first; missing bits are 0.
uint32_t bs_read(bs_t* s, int count);
uint32_t bs_read1(bs_t* s);
void bs_skip(bs_t* s, int count);
// ue(v) and se(v): at most 32 leading zero bits are counted; 32 of them
// give 2^32 - 1 plus the next 32 bits, a value outside every field's range.
uint64_t bs_read_ue(bs_t* s);
int64_t bs_read_se(bs_t* s);

// ---- NAL units
// ------------------------------------------------------------------
enum {
  H264_NAL_SLICE = 1,
  H264_NAL_SLICE_IDR = 5,
  H264_NAL_SPS = 7,
  H264_NAL_PPS = 8,
};

// The body bytes the parser looks at: more than any header it reads.
inline constexpr size_t kH264NalPayloadBytes = 2048;

struct h264_nal_t {
  int ref_idc;                            // nal_ref_idc
  int type;                               // nal_unit_type
  size_t size;                            // payload bytes
  uint8_t payload[kH264NalPayloadBytes];  // the body, emulation-prevention bytes
                                          // removed
};

// Takes the NAL unit's header byte and up to kH264NalPayloadBytes of its
// body (nal: the unit without its start code, size bytes, at least 1).
void h264_nal_decode(h264_nal_t* nal, const uint8_t* data, size_t size);

// ---- header parser
// ----------------------------------------------------------------
struct h264_parser_t {
  int width;  // from the last valid SPS; 0 before one
  int height;
  int nal_type;  // of the last NAL unit parsed; -1 at first
  int nal_ref_idc;
  int idr_pic_id;
  int frame_num;
  int poc_lsb;             // pic_order_cnt_lsb
  int key;                 // the last slice was an I or SI slice of an IDR picture
  int log2_max_frame_num;  // 0 before an SPS: no frame_num bits are read
  int poc_type;            // pic_order_cnt_type; -1 before an SPS
  int log2_max_poc_lsb;
};

void h264_parser_init(h264_parser_t* p);
// Reads the unit's header fields into the parser. 1 when the unit begins a
// new picture (an SPS or PPS, or a slice whose frame_num, idr_pic_id or
// pic_order_cnt_lsb differs from the last slice's), else 0.
int h264_parser_parse(h264_parser_t* p, const h264_nal_t* nal);
