// The encoder module with the x264 encoder behind the codec kit: each
// channel's pictures, taken from the stream queue in order, are one H.264
// stream that decodes without error, picture for picture, to its own
// camera's frames.
#include <cstdio>
#include <fstream>

#include "camera/blockcode.h"
#include "encunit_fixture.h"
#include "h264_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;


class EncunitX264Test : public EncunitTest {};

TEST_F(EncunitX264Test, StreamsFromTheQueueDecodeToTheirOwnCameras) {
  std::ofstream(host("/state/board.conf")) << "codec=x264\n";
  // Channel 1 keeps every third frame (10 of 30 a second).
  const ChanCfg cfg[2] = {{320, 180, 30, 10, 500}, {640, 360, 10, 5, 800}};
  start(cfg[0], cfg[1]);
  for (int round = 0; round < 6; ++round) {
    step(0, 10);
    step(1, 10);
  }
  expect_intact();
  const auto all = records();
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("ch " + std::to_string(ch));
    const auto v = video(all, ch);
    const auto asked = encodes(handle(ch));
    ASSERT_GE(v.size(), 18u);
    ASSERT_EQ(v.size(), asked.size()) << "every picture stored";
    std::vector<Bytes> packets;
    for (size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      EXPECT_EQ(v[i].h.vop_type, asked[i].force_i ? 1u : 0u);
      // x264's SPS and PPS are longer than the 24 bytes of the vendor's:
      // the block in front of an I-picture is exactly the two.
      const uint32_t block = v[i].h.v_length - asked[i].size;
      if (asked[i].force_i) {
        EXPECT_GT(block, 24u);
        EXPECT_EQ(0, std::memcmp(v[i].payload, "\0\0\0\1\x67", 5));
      } else {
        EXPECT_EQ(block, 0u);
      }
      // The codec's room ends before the 19-bit length and the data ring do.
      EXPECT_LE(asked[i].room + block, 524287u);
      EXPECT_LE(v[i].offset + 72 + block + asked[i].room + 8, QV_QUEUE_BUFFER_SIZE);
      packets.emplace_back(v[i].payload, v[i].payload + v[i].h.v_length);
    }
    EXPECT_EQ(v[0].h.vop_type, 1u) << "the stream starts with its SPS, PPS and an IDR picture";

    Decoded d;
    decode_h264(packets, &d);
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.frames.size(), v.size());
    const uint32_t step_of = 30 / cfg[ch].fps;
    for (size_t i = 0; i < d.frames.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const AVFrame* f = d.frames[i];
      ASSERT_EQ(f->width, cfg[ch].width);
      ASSERT_EQ(f->height, cfg[ch].height);
      EXPECT_EQ(f->pict_type == AV_PICTURE_TYPE_I, v[i].h.vop_type == 1);
      const auto code = blockcode::read(f->data[0], f->width, f->height, f->linesize[0]);
      ASSERT_TRUE(code.has_value()) << "no camera code in the picture";
      EXPECT_EQ(code->camera, unsigned(ch));
      if (i) {
        const auto prev = blockcode::read(d.frames[i - 1]->data[0], f->width, f->height, d.frames[i - 1]->linesize[0]);
        ASSERT_TRUE(prev.has_value());
        EXPECT_EQ(code->frame, prev->frame + step_of);
      }
    }
  }
}

}  // namespace
