// The encoder module's motion detection from the codec's motion vectors and
// the front sensor's flag, and its statistics timer.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "encunit_fixture.h"

namespace {

constexpr unsigned long kHz = 100;  // the kernel's HZ

class EncunitMotionTest : public EncunitTest {
 protected:
  static mv_param_t params(unsigned ch, unsigned threshold, unsigned noise, unsigned count) {
    const unsigned w = ch ? 320 : 640, h = ch ? 180 : 360;
    return mv_param_t{1, threshold, noise, count, w, h, ch};
  }

  // Motion on before the init, so that the codec reports vectors; a key
  // interval long enough that every later picture is a P-picture. The
  // I-picture of channel 0 (and of channel 1 with both) is behind it on
  // return.
  void start_with_motion(bool both) {
    mv_param_t p = params(0, 50, 7, 0);
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_INIT, &p), 0);
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_START), 0);
    start({640, 360, 30, 3000, 2000}, {320, 180, 30, 3000, 1000});
    step(0, 2);
    if (both) step(1, 2);
  }

  // The word V_ENC_MOTION_DETECT hands a reader who waits while act() runs:
  // the one a motion wake-up gave, else (woken by V_ENC_MOTION_STOP) what
  // the module holds by then. Motion is on again afterwards.
  uint32_t detect_during(const std::function<void()>& act) {
    std::atomic<bool> done{false};
    uint32_t word = 0xFFFFFFFFu;
    long result = -2;
    std::thread reader([&] {
      result = plat::ioctl(fd_, V_ENC_MOTION_DETECT, &word);
      done = true;
    });
    act();
    while (!done) {
      EXPECT_EQ(plat::ioctl(fd_, V_ENC_MOTION_STOP), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(plat::ioctl(fd_, V_ENC_MOTION_START), 0);
    return word;
  }

  // The front sensor module's exported flag.
  static volatile uint32_t* sensor_flag() {
    void* so = dlopen(SENSOR_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (!so) return nullptr;
    void* sym = dlsym(so, "sensor_motion_flag");
    dlclose(so);
    return static_cast<volatile uint32_t*>(sym);
  }
};

std::vector<kit::MotionVector> square(unsigned x, unsigned y, unsigned side, int dx, int dy, bool intra = false) {
  std::vector<kit::MotionVector> v;
  for (unsigned j = 0; j < side; ++j)
    for (unsigned i = 0; i < side; ++i) v.push_back({x + i, y + j, dx, dy, intra});
  return v;
}

TEST_F(EncunitMotionTest, MotionInitChecksTheChannelAndTheGrid) {
  struct Case {
    unsigned ch, width, height;
    int result;
  } cases[] = {
      {0, 1920, 1072, 0}, {1, 1920, 1087, 0}, {0, 1936, 1072, -1}, {1, 1920, 1088, -1}, {2, 640, 360, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch) + ": " + std::to_string(c.width) + "x" + std::to_string(c.height));
    mv_param_t p{1, 100, 7, 10, c.width, c.height, c.ch};
    errno = 0;
    EXPECT_EQ(plat::ioctl(fd_, V_ENC_MOTION_INIT, &p), c.result);
    if (c.result) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST_F(EncunitMotionTest, MovingBlocksAreCountedWithoutIsolatedNoise) {
  // Channel 0 is 640x360: 40 x 22 blocks, of which columns 5-34 and rows
  // 5-16 are examined. Every case runs seven P-pictures, so exactly one of
  // them is analysed.
  struct Case {
    const char* what;
    mv_param_t p;
    std::vector<kit::MotionVector> blocks;
    uint32_t want;
    int cut = -1;  // words of each report
  };
  const Case cases[] = {
      {"a moving square", params(0, 50, 7, 5), square(10, 8, 3, 10, 0), 1},
      {"no more moving blocks than the count", params(0, 50, 7, 9), square(10, 8, 3, 10, 0), 0},
      {"a block with all eight neighbours still is noise", params(0, 50, 7, 0), {{20, 10, 10, 0, false}}, 0},
      {"unless the noise count allows eight", params(0, 50, 8, 0), {{20, 10, 10, 0, false}}, 1},
      {"two blocks side by side", params(0, 50, 7, 0), {{20, 10, 10, 0, false}, {21, 10, 10, 0, false}}, 1},
      {"two blocks one above the other", params(0, 50, 7, 0), {{20, 10, 0, 10, false}, {20, 11, 0, 10, false}}, 1},
      {"the first and last examined blocks", params(0, 50, 8, 1), {{5, 5, 8, 0, false}, {34, 16, 8, 0, false}}, 1},
      {"a vector as long as the threshold", params(0, 50, 8, 0), {{20, 10, 5, 5, false}}, 0},
      {"negative components, short", params(0, 1000, 8, 0), {{20, 10, -6, -5, false}}, 0},
      {"negative components, long", params(0, 1000, 8, 0), {{20, 10, -20, -30, false}}, 1},
      {"intra blocks", params(0, 50, 7, 0), square(10, 8, 3, 10, 0, true), 0},
      {"a moving square low in the picture", params(0, 50, 7, 0), square(20, 14, 3, 0, -9), 1},
      // The same square, beyond the end of a report cut after row 9.
      {"a report that ends above it", params(0, 50, 7, 0), square(20, 14, 3, 0, -9), 0, 5 * 30},
      // Channel 1 is 320x180: 20 x 11 blocks, one row of 10 examined.
      {"channel 1", params(1, 50, 8, 0), {{9, 5, 10, 10, false}}, 2},
  };
  start_with_motion(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mv_param_t p = c.p;
    ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_INIT, &p), 0);
    const int ch = int(c.p.channel);
    // The frame the ring keeps from before goes through with an empty
    // report, leaving the last case's report in the buffer.
    kit::reset();
    kit::cut_motion_report(0);
    step(ch, 1);
    kit::reset();
    kit::set_motion(c.blocks);
    kit::cut_motion_report(c.cut);
    EXPECT_EQ(detect_during([&] { step(ch, 7); }), c.want);
    const auto e = encodes(handle(ch));
    ASSERT_EQ(e.size(), 7u);
    for (const auto& x : e) {
      EXPECT_FALSE(x.intra);
      EXPECT_EQ(x.report_size, 4 * (c.cut >= 0 ? c.cut : ch ? 10 : 30 * 12));
    }
  }
}

TEST_F(EncunitMotionTest, OnlyEverySeventhPictureIsAnalysed) {
  start_with_motion(false);
  mv_param_t p = params(0, 50, 7, 5);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_INIT, &p), 0);
  kit::set_motion(square(10, 8, 3, 10, 0));
  // One P-picture a round.
  std::string seen;
  for (int n = 0; n < 14; ++n) seen += detect_during([&] { step(0, 1); }) ? 'M' : '.';
  EXPECT_EQ(seen, "......M......M");
}

TEST_F(EncunitMotionTest, TheFrontSensorsFlagIsForwardedAndCleared) {
  volatile uint32_t* flag = sensor_flag();
  ASSERT_NE(flag, nullptr) << dlerror();
  start_with_motion(false);
  *flag = 1;
  EXPECT_EQ(detect_during([&] { step(0, 1); }), 16u);
  EXPECT_EQ(*flag, 0u);
  // With motion off the flag waits.
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_STOP), 0);
  *flag = 1;
  step(0, 2);
  EXPECT_EQ(*flag, 1u);
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_MOTION_START), 0);
  EXPECT_EQ(detect_during([&] { step(0, 1); }), 16u);
  EXPECT_EQ(*flag, 0u);
}

TEST_F(EncunitMotionTest, StatisticsAreLoggedOnceASecondUntilUnload) {
  start({640, 360, 30, 30, 2000});
  // The timer was armed at load on the running clock: tick by tick up to its
  // next expiry, so the period is measured from a known jiffy.
  hostk::take_clock();
  hostk::printk_clear();
  for (unsigned long n = 0; n <= kHz && hostk::printk_text().find("enc[") == std::string::npos; ++n) hostk::advance(1);
  ASSERT_NE(hostk::printk_text().find("enc["), std::string::npos) << "no tick within HZ";
  step(0, 11);
  hostk::printk_clear();
  hostk::advance(kHz);
  EXPECT_NE(hostk::printk_text().find("enc[10][0][0][0]-V[1]\n"), std::string::npos) << hostk::printk_text();
  hostk::printk_clear();
  hostk::advance(kHz - 1);
  EXPECT_EQ(hostk::printk_text().find("enc["), std::string::npos) << "the period is HZ";
  hostk::advance(1);
  EXPECT_NE(hostk::printk_text().find("enc[0][0][0][0]-V[1]\n"), std::string::npos) << hostk::printk_text();

  unsigned quiet = 0;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_DEBUG_MGS, &quiet), 0);
  step(0, 3);
  hostk::printk_clear();
  hostk::advance(kHz);
  EXPECT_EQ(hostk::printk_text().find("enc["), std::string::npos);
  unsigned on = 1;
  ASSERT_EQ(plat::ioctl(fd_, V_ENC_DEBUG_MGS, &on), 0);
  step(0, 2);
  hostk::advance(kHz);
  EXPECT_NE(hostk::printk_text().find("enc[2][0][0][0]-V[1]\n"), std::string::npos) << "the quiet tick cleared the count as well";

  unmap();
  ASSERT_EQ(hostk::rmmod("encunit", nullptr), 0) << hostk::printk_text();
  hostk::printk_clear();
  hostk::advance(10 * kHz);
  EXPECT_EQ(hostk::printk_text().find("enc["), std::string::npos);
}

}  // namespace
