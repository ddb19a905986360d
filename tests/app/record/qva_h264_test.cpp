// The muxer's H.264 header reader on hand-made bits and parameter sets:
// the Exp-Golomb codes and the reads past the end, the picture size of an
// SPS with scaling lists, cropping and each pic_order_cnt type, the SPS
// values outside H.264's ranges that must change nothing, and the rules
// that tell a new picture.
#include "record/qva_h264.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h264_bits.h"

namespace {

h264_nal_t nal_of(const std::vector<uint8_t>& unit) {
  h264_nal_t n{};
  h264_nal_decode(&n, unit.data() + 4, unit.size() - 4);
  return n;
}

int parse(h264_parser_t* p, const std::vector<uint8_t>& unit) {
  const h264_nal_t n = nal_of(unit);
  return h264_parser_parse(p, &n);
}

TEST(H264Bits, ExpGolombCodesAndReadsPastTheEnd) {
  struct Case {
    const char* bits;
    uint64_t ue;
    int64_t se;
  } cases[] = {
      {"1", 0, 0},       {"010", 1, 1},         {"011", 2, -1},
      {"00100", 3, 2},   {"00101", 4, -2},      {"00111", 6, -3},
      {"0001000", 7, 4}, {"000010001", 16, -8}, {"00000000111111111", 510, -255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    for (int signed_code = 0; signed_code < 2; ++signed_code) {
      BitWriter w;
      w.bits(c.bits);
      w.bits("1");  // the next field's first bit stays unread
      bs_t s;
      bs_init(&s, w.bytes().data(), w.bytes().size());
      if (signed_code)
        EXPECT_EQ(bs_read_se(&s), c.se);
      else
        EXPECT_EQ(bs_read_ue(&s), c.ue);
      EXPECT_EQ(bs_read1(&s), 1u);
    }
  }

  // 32 leading zero bits: 2^32 - 1 plus the 32 bits after the marker.
  BitWriter w;
  w.u(32, 0);
  w.u(1, 1);
  w.u(32, 5);
  bs_t s;
  bs_init(&s, w.bytes().data(), w.bytes().size());
  EXPECT_EQ(bs_read_ue(&s), 0xFFFFFFFFull + 5);

  // Past the end every bit is 0: an empty reader counts its 32 zeros and
  // stops; a byte's missing neighbours read as zeros.
  bs_init(&s, nullptr, 0);
  EXPECT_EQ(bs_read_ue(&s), 0xFFFFFFFFull);
  EXPECT_EQ(bs_read(&s, 32), 0u);
  const uint8_t one[] = {0xB7};
  bs_init(&s, one, 1);
  EXPECT_EQ(bs_read(&s, 3), 0x5u);
  EXPECT_EQ(bs_read(&s, 16), 0xB800u);  // 10111, then zeros
  EXPECT_EQ(s.p, s.p_end);
  bs_init(&s, one, 1);
  EXPECT_EQ(bs_read(&s, 32), 0xB7000000u);
}

TEST(H264Bits, EmulationPreventionBytesAreDroppedFromTheBody) {
  const std::vector<uint8_t> unit = {0x67, 0x11, 0x00, 0x00, 0x03, 0x01, 0x22, 0x00, 0x00, 0x03};
  h264_nal_t n{};
  h264_nal_decode(&n, unit.data(), unit.size());
  EXPECT_EQ(n.type, 7);
  EXPECT_EQ(n.ref_idc, 3);
  // The last three bytes are taken as they are.
  const std::vector<uint8_t> want = {0x11, 0x00, 0x00, 0x01, 0x22, 0x00, 0x00, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(n.payload, n.payload + n.size), want);

  // The body is taken up to its first 2048 bytes.
  std::vector<uint8_t> big(5000, 0x55);
  big[0] = 0x65;
  h264_nal_decode(&n, big.data(), big.size());
  EXPECT_EQ(n.size, kH264NalPayloadBytes);
}

TEST(H264Parser, SizeFromTheSequenceParameterSet) {
  struct Case {
    const char* what;
    SpsFields sps;
    int width, height;
    int poc_type;
  };
  SpsFields crop1080;
  crop1080.width_mbs = 120;
  crop1080.height_map_units = 68;
  crop1080.crop[3] = 4;  // 1088 - 8
  SpsFields high;
  high.profile_idc = 100;
  high.scaling_matrix = true;
  // List 0 runs to its 16 values, list 2 ends early at scale 0 (8 + 4 -
  // 12), list 6 runs to its 64, list 7 ends where the scale wraps to 0.
  high.scaling_lists.resize(8);
  high.scaling_lists[0] = std::vector<int>(16, 3);
  high.scaling_lists[2] = {4, -12};
  high.scaling_lists[6] = std::vector<int>(64, 1);
  high.scaling_lists[7] = {120, 120, 8};
  high.width_mbs = 20;
  high.height_map_units = 12;
  SpsFields poc0 = high;
  poc0.poc_type = 0;
  poc0.log2_max_poc_lsb_minus4 = 4;
  SpsFields poc1;
  poc1.poc_type = 1;
  poc1.ref_frame_offsets = {1, -3, 7};
  poc1.width_mbs = 22;
  poc1.height_map_units = 18;
  SpsFields fields;
  fields.frame_mbs_only = false;
  fields.width_mbs = 45;
  fields.height_map_units = 18;  // map units are not doubled
  const Case cases[] = {
      {"1920 x 1088 cropped by 0, 0, 0, 4", crop1080, 1920, 1080, 2},
      {"High profile with scaling lists", high, 320, 192, 2},
      {"pic_order_cnt_type 0", poc0, 320, 192, 0},
      {"pic_order_cnt_type 1", poc1, 352, 288, 1},
      {"frame_mbs_only_flag 0", fields, 720, 288, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h264_parser_t p;
    h264_parser_init(&p);
    EXPECT_EQ(parse(&p, sps_nal(c.sps)), 1) << "an SPS begins a new picture";
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.poc_type, c.poc_type);
    EXPECT_EQ(p.log2_max_frame_num, 4);
    if (c.poc_type == 0) {
      EXPECT_EQ(p.log2_max_poc_lsb, 8);
    }
  }
}

// An SPS outside H.264's ranges is read no further and changes nothing:
// without the checks, frame_num and pic_order_cnt_lsb would be read with
// more than 16 bits, and the counts would run the reader far past the data.
TEST(H264Parser, SequenceParameterSetOutsideTheRangesChangesNothing) {
  SpsFields good;
  good.width_mbs = 80;
  good.height_map_units = 45;
  good.poc_type = 0;
  good.log2_max_poc_lsb_minus4 = 2;
  auto with = [&](auto change) {
    SpsFields f = good;
    f.width_mbs = 120;
    f.height_map_units = 68;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    SpsFields sps;
  } cases[] = {
      {"log2_max_frame_num_minus4 13", with([](SpsFields& f) { f.log2_max_frame_num_minus4 = 13; })},
      {"log2_max_pic_order_cnt_lsb_minus4 13", with([](SpsFields& f) { f.log2_max_poc_lsb_minus4 = 13; })},
      {"pic_order_cnt_type 3", with([](SpsFields& f) { f.poc_type = 3; })},
      {"256 reference-frame offsets", with([](SpsFields& f) {
         f.poc_type = 1;
         f.ref_frame_offsets.assign(256, 1);
       })},
      {"seq_parameter_set_id 32", with([](SpsFields& f) { f.sps_id = 32; })},
      {"cropping the whole picture", with([](SpsFields& f) { f.crop[2] = f.crop[3] = 272; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h264_parser_t p;
    h264_parser_init(&p);
    parse(&p, sps_nal(good));
    ASSERT_EQ(p.width, 1280);
    ASSERT_EQ(p.height, 720);
    parse(&p, sps_nal(c.sps));
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.log2_max_frame_num, 4);
    EXPECT_EQ(p.poc_type, 0);
    EXPECT_EQ(p.log2_max_poc_lsb, 6);
  }
  // The largest values in range are taken.
  h264_parser_t p;
  h264_parser_init(&p);
  parse(&p, sps_nal(with([](SpsFields& f) {
    f.log2_max_frame_num_minus4 = 12;
    f.log2_max_poc_lsb_minus4 = 12;
    f.sps_id = 31;
  })));
  EXPECT_EQ(p.width, 1920);
  EXPECT_EQ(p.log2_max_frame_num, 16);
  EXPECT_EQ(p.log2_max_poc_lsb, 16);
}

TEST(H264Parser, NewPictureRules) {
  SpsFields sps;
  sps.poc_type = 0;
  sps.log2_max_poc_lsb_minus4 = 0;
  SliceFields idr{5, 3, 7, 0, 4, 0, true, 0, 4};  // an I slice of an IDR picture
  auto slice = [](SliceFields f, auto change) {
    change(f);
    return slice_nal(f);
  };
  struct Step {
    const char* what;
    std::vector<uint8_t> unit;
    int new_picture;
    int key;
  };
  const Step steps[] = {
      {"SPS", sps_nal(sps), 1, 0},
      {"PPS", nal_unit(3, 8, {0xCE, 0x38, 0x80}), 1, 0},
      {"first IDR slice", slice_nal(idr), 1, 1},
      {"second slice of the same picture", slice(idr, [](SliceFields&) {}), 0, 1},
      {"an IDR slice with another idr_pic_id after an IDR slice", slice(idr, [](SliceFields& f) { f.idr_pic_id = 1; }),
       1, 1},
      {"P slice, next frame_num",
       slice(idr,
             [](SliceFields& f) {
               f.nal_type = 1;
               f.slice_type = 5;
               f.frame_num = 1;
               f.poc_lsb = 2;
             }),
       1, 0},
      {"P slice, same frame_num, other pic_order_cnt_lsb",
       slice(idr,
             [](SliceFields& f) {
               f.nal_type = 1;
               f.slice_type = 0;
               f.frame_num = 1;
               f.poc_lsb = 3;
             }),
       1, 0},
      {"I slice of a non-IDR picture, same fields",
       slice(idr,
             [](SliceFields& f) {
               f.nal_type = 1;
               f.slice_type = 2;
               f.frame_num = 1;
               f.poc_lsb = 3;
             }),
       0, 0},
      {"IDR slice after a non-IDR slice: another idr_pic_id is no new picture by itself",
       slice(idr,
             [](SliceFields& f) {
               f.frame_num = 1;
               f.poc_lsb = 3;
               f.idr_pic_id = 9;
             }),
       0, 1},
      {"slice_type above 9 keeps the key flag",
       slice(idr,
             [](SliceFields& f) {
               f.nal_type = 1;
               f.slice_type = 10;
               f.frame_num = 1;
               f.poc_lsb = 3;
             }),
       0, 1},
      {"a SEI unit is stored and begins nothing", nal_unit(0, 6, {0x05, 0x00}), 0, 1},
  };
  h264_parser_t p;
  h264_parser_init(&p);
  EXPECT_EQ(p.nal_type, -1);
  EXPECT_EQ(p.poc_type, -1);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(parse(&p, s.unit), s.new_picture);
    EXPECT_EQ(p.key, s.key);
    EXPECT_EQ(p.nal_type, s.unit[4] & 0x1F);
  }
}

// Before an SPS a slice is read with no frame_num bits and no
// pic_order_cnt_lsb; pic_order_cnt type 2 reads no pic_order_cnt_lsb
// either, so only frame_num tells pictures apart.
TEST(H264Parser, SlicesAreReadOnlyAsFarAsTheStoredSpsAllows) {
  h264_parser_t p;
  h264_parser_init(&p);
  SliceFields f;
  f.frame_num = 5;
  EXPECT_EQ(parse(&p, slice_nal(f)), 1) << "frame_num 0 differs from none";
  EXPECT_EQ(p.frame_num, 0);
  EXPECT_EQ(parse(&p, slice_nal(f)), 0);

  SpsFields sps;  // pic_order_cnt type 2, 4 bits of frame_num
  parse(&p, sps_nal(sps));
  f.poc = true;
  f.poc_lsb = 7;
  EXPECT_EQ(parse(&p, slice_nal(f)), 1);
  EXPECT_EQ(p.frame_num, 5);
  EXPECT_EQ(p.poc_lsb, -1) << "no pic_order_cnt_lsb with type 2";
  f.poc_lsb = 8;
  EXPECT_EQ(parse(&p, slice_nal(f)), 0);
}

}  // namespace
