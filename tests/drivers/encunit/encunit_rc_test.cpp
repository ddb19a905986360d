// The encoder module's rate control, seen from the codec kit: the quantiser
// the module asks for with each picture, against picture sizes the model
// encoder is told to make.
#include <cstdlib>
#include <memory>

#include "encunit_fixture.h"

namespace {

class EncunitRcTest : public EncunitTest {
 protected:
  // The model's pictures: I-pictures of i_bytes, P-pictures cycling through
  // p_bytes.
  static void sizes(size_t i_bytes, std::vector<size_t> p_bytes) {
    auto n = std::make_shared<size_t>(0);
    kit::set_picture_size([=](bool intra, int) { return intra ? (++*n, i_bytes) : p_bytes[(*n)++ % p_bytes.size()]; });
  }

  void init(const ChanCfg& c0, int min_quant = 10, int max_quant = 51) {
    ASSERT_EQ(cam::configure(0, c0.width, c0.height, 30), 0);
    HAL_ENC_CH cfg = config(c0, {320, 180, 30, 30, 1000});
    cfg.enc_param[0].enc.min_quant = min_quant;
    cfg.enc_param[0].enc.max_quant = max_quant;
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_INIT, &cfg), 0) << hostk::printk_text();
  }

  // Steps channel 0 until the module has asked for n pictures.
  void run_to(size_t n) {
    while (encodes(handle(0)).size() < n) ASSERT_NO_FATAL_FAILURE(step(0, 1));
  }

  static std::vector<int> quantisers() {
    std::vector<int> q;
    for (const auto& e : encodes(handle(0))) q.push_back(e.qp);
    return q;
  }

  static void expect_steps_of_one(const std::vector<int>& q) {
    for (size_t i = 1; i < q.size(); ++i) EXPECT_LE(std::abs(q[i] - q[i - 1]), 1) << "picture " << i;
  }
};

TEST_F(EncunitRcTest, QuantiserFollowsTheStepsOfTheControl) {
  // 1000 kbit/s at 30 pictures/s: 4266 bytes a picture. The sequence is
  // what the control's steps give for these sizes (the I-pictures carry the
  // 24-byte SPS/PPS block as well): it climbs to the largest quantiser,
  // falls back after each 30-picture period restarts and climbs again.
  sizes(30000, {3000, 6000, 4500, 9000, 2000});
  init({640, 360, 30, 30, 1000});
  run_to(90);
  const std::vector<int> want = {
      24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 49, 50,
      51, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 43, 43, 43, 44, 44, 45, 46, 45, 46, 46, 47, 48, 47, 48, 48, 49, 50,
      49, 50, 51, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 43, 43, 43, 44, 44, 45, 46, 45, 46, 46, 47, 48, 47, 48, 48,
      49, 50, 49, 50, 51, 51};
  std::vector<int> got = quantisers();
  got.resize(want.size());
  EXPECT_EQ(got, want);
  for (const auto& e : encodes(handle(0))) EXPECT_EQ(e.result, 0);
}

TEST_F(EncunitRcTest, QuantiserMovesOneStepAtATimeWithinItsBounds) {
  struct Case {
    const char* what;
    int kbps, min_quant, max_quant;
    size_t i_bytes, p_bytes;
    int settles_at;  // the quantiser it reaches and keeps to within a step
    bool falls;      // never rises on the way
  } cases[] = {
      {"pictures far above the target", 1000, 10, 40, 40000, 20000, 40, false},
      {"pictures far below the target", 1000, 16, 51, 100, 100, 16, true},
      // 100 Mbit/s against pictures of 100 bytes: the squared ratio of target
      // and average no longer fits 32 bits.
      {"tiny P-pictures at a high target", 100000, 10, 51, 1024, 100, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit::reset();
    sizes(c.i_bytes, {c.p_bytes});
    ASSERT_NO_FATAL_FAILURE(init({640, 360, 30, 30, c.kbps}, c.min_quant, c.max_quant));
    const size_t first = encodes(handle(0)).size();
    run_to(first + 90);
    std::vector<int> q = quantisers();
    q.erase(q.begin(), q.begin() + first);
    ASSERT_EQ(q.size(), 90u);
    EXPECT_EQ(q[0], 24) << "the control starts at 24";
    expect_steps_of_one(q);
    for (size_t i = 0; i < q.size(); ++i) {
      EXPECT_GE(q[i], c.min_quant) << "picture " << i;
      EXPECT_LE(q[i], c.max_quant) << "picture " << i;
      if (c.falls && i) {
        EXPECT_LE(q[i], q[i - 1]) << "picture " << i;
      }
    }
    for (size_t i = 30; i < q.size(); ++i) EXPECT_LE(std::abs(q[i] - c.settles_at), 1) << "picture " << i;
    EXPECT_EQ(q.back(), c.settles_at);
  }
}

TEST_F(EncunitRcTest, WithoutATargetTheQuantiserStays24) {
  sizes(50000, {100, 40000, 2000});
  init({640, 360, 30, 10, 0});
  run_to(40);
  for (int q : quantisers()) EXPECT_EQ(q, 24);
}

TEST_F(EncunitRcTest, ANewTargetTakesEffectWithTheNextIPicture) {
  // Small pictures take the quantiser to its smallest; a new target then
  // restarts the control at 24, but only with the next I-picture.
  sizes(124, {100});
  init({640, 360, 30, 30, 1000});
  run_to(20);
  encoder_change_param p{};
  p.bitrate[0] = 1000;
  p.max_quant[0] = 51;
  p.min_quant[0] = 10;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_SET_PARAM, &p), 0);
  run_to(33);
  const auto e = encodes(handle(0));
  for (size_t i = 15; i < 30; ++i) {
    EXPECT_FALSE(e[i].force_i) << "picture " << i;
    EXPECT_EQ(e[i].qp, 10) << "picture " << i;
  }
  EXPECT_TRUE(e[30].force_i);
  EXPECT_EQ(e[30].qp, 24);
  EXPECT_EQ(e[31].qp, 23);
  EXPECT_NE(hostk::printk_text().find("========== Change Bitrate : 1000 \n"), std::string::npos);
}

TEST_F(EncunitRcTest, TheTargetIsSharedOverTheChannelsFrameRate) {
  // P-pictures of 6399 bytes: below the share of 1000 kbit/s at 15 pictures/s
  // (8533 bytes), above it at 30 (4266). The quantiser falls only when the
  // control divides by the channel's real rate.
  struct Change {
    size_t at;  // before this picture
    encoder_change_param p;
  };
  struct Case {
    const char* what;
    ChanCfg cfg;
    std::vector<Change> changes;
    size_t settled;    // the quantiser is at its smallest from here
    unsigned header_fps;  // of the last pictures
  };
  auto change = [](std::function<void(encoder_change_param&)> f) {
    encoder_change_param p{};
    p.max_quant[0] = 51;
    p.min_quant[0] = 10;
    f(p);
    return p;
  };
  const Case cases[] = {
      {"set up at 15 pictures/s", {640, 360, 15, 15, 1000}, {}, 20, 15},
      {"new target after a frame rate change",
       {640, 360, 30, 30, 200},
       {{5, change([](auto& p) { p.enable[0] = 1; p.fps[0] = 15; })},
        {10, change([](auto& p) { p.bitrate[0] = 1000; })}},
       50,
       15},
      // The rate given with a target, without enable, is the control's only:
      // a later change of the key interval leaves the pictures at 30/s.
      {"target with a rate of its own",
       {640, 360, 30, 30, 200},
       {{5, change([](auto& p) { p.fps[0] = 15; p.bitrate[0] = 1000; })},
        {10, change([](auto& p) { p.enable[0] = 1; p.gop[0] = 10; })}},
       30,
       30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit::reset();
    sizes(6423, {6399});
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_QUEUE_RESET), 0);
    ASSERT_NO_FATAL_FAILURE(init(c.cfg));
    for (auto ch : c.changes) {
      run_to(ch.at);
      ASSERT_EQ(plat::ioctl(fd_, V_ENC_SET_PARAM, &ch.p), 0);
    }
    run_to(c.settled + 10);
    const std::vector<int> q = quantisers();
    for (size_t i = c.settled; i < q.size(); ++i) EXPECT_EQ(q[i], 10) << "picture " << i;
    auto v = video(records(), 0);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back().h.fps, c.header_fps);
  }
}

}  // namespace
