// The chips on "/dev/i2c-2": the accelerometer and the board motion it
// senses, and the audio codec's registers, through the bus node as the
// recorder reaches them.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devices/accelerometer.h"
#include "devices/audio_codec.h"
#include "devices/board_devices.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

using namespace sim::devices;
using Bytes = std::vector<uint8_t>;
using Xyz = std::array<double, 3>;

// One count of a chip's high result byte in g: the byte is scaled by 16 and 1024 is one g, so 16 /
// 1024 = 1/64.
constexpr double kStep = 1.0 / 64;

// Every test starts on a board powered on with no configuration file. Tests that need another chip
// call power_on again, and the register helpers go on using the one bus descriptor in fd_.
class ChipsTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    power_on();
  }
  void TearDown() override {
    if (fd_ >= 0) plat::close(fd_);
    SandboxTest::TearDown();
  }

  // The board with this configuration ("" for none) at power-on.
  void power_on(const std::string& conf = "") {
    // The state directory has to exist before the stream below can create the file in it.
    std::filesystem::create_directories(host("/state"));
    if (conf.empty())
      std::filesystem::remove(host("/state/board.conf"));
    else
      std::ofstream(host("/state/board.conf")) << conf;
    // Comes after the file is written or removed, so that the devices installed are the ones this
    // configuration asks for.
    install_board_devices();
    // Opened on the first call only; a later power-on keeps the descriptor, and TearDown closes it
    // once.
    if (fd_ < 0) fd_ = plat::open("/dev/i2c-2", O_RDWR);
    ASSERT_GE(fd_, 0);
  }

  // A register read as one transaction: the register byte, then n bytes.
  std::optional<Bytes> read(int addr7, uint8_t reg, size_t n) {
    Bytes got(n);
    struct i2c_msg msgs[2] = {{static_cast<__u16>(addr7), 0, 1, &reg},
                              {static_cast<__u16>(addr7), I2C_M_RD, static_cast<__u16>(n), got.data()}};
    struct i2c_rdwr_ioctl_data data = {msgs, 2};
    // I2C_RDWR returns the number of messages carried out, so anything but 2 means the pair did
    // not complete. errno is left as the call set it, for the caller to look at.
    if (plat::ioctl(fd_, I2C_RDWR, &data) != 2) return std::nullopt;
    return got;
  }
  bool write(int addr7, Bytes bytes) {
    // The first byte is the register and the rest are its data, all in one message, so success is
    // a return of 1.
    struct i2c_msg msg = {static_cast<__u16>(addr7), 0, static_cast<__u16>(bytes.size()), bytes.data()};
    struct i2c_rdwr_ioctl_data data = {&msg, 1};
    return plat::ioctl(fd_, I2C_RDWR, &data) == 1;
  }

  // The recorder's reading of a high byte: the top of a 12-bit two's
  // complement number, 1024 to the g.
  static double g_of(uint8_t high) {
    // 0x40 gives 1024, which is 1 g. 0xC0 gives 3072, has the sign bit 0x800 set, becomes 3072 -
    // 4096 = -1024 and so -1 g.
    int n = high * 16;
    if (n & 0x800) n -= 4096;
    return n / 1024.0;
  }
  // One sample as the recorder takes it from the chip fitted: x, y, z in
  // turn, the LIS3DH's two-byte results or the LIS331's high bytes.
  Xyz sample() {
    Xyz v{};
    const bool lis331 = accel_chip() == AccelChip::kLis331;
    for (int axis = 0; axis < 3; ++axis) {
      // The LIS331 is read at 0x29, 0x2B and 0x2D. The LIS3DH is read at 0x28, 0x2A and 0x2C with
      // bit 7 set, which makes the second byte come from the next register.
      const uint8_t reg = static_cast<uint8_t>(lis331 ? 0x29 + 2 * axis : 0xA8 + 2 * axis);
      std::optional<Bytes> b = read(kAccelAddr7, reg, lis331 ? 1 : 2);
      EXPECT_TRUE(b);
      // The last byte is the high one in both layouts. A failed read leaves the axis at 0 after
      // the expectation above has reported it.
      if (b) v[static_cast<size_t>(axis)] = g_of(b->back());
    }
    return v;
  }
  // n samples, each axis smoothed as the recorder does: (newest + previous) / 2.
  std::vector<Xyz> smoothed(int n) {
    std::vector<Xyz> out;
    // One sample more than n is taken, since the first only serves as the previous value of the
    // first result.
    Xyz previous = sample();
    for (int i = 0; i < n; ++i) {
      const Xyz newest = sample();
      Xyz s{};
      for (size_t a = 0; a < 3; ++a) s[a] = (newest[a] + previous[a]) / 2;
      out.push_back(s);
      previous = newest;
    }
    return out;
  }
  // The largest max - min of an axis over any 20 consecutive samples
  // (about one second).
  static double spread(const std::vector<Xyz>& s, int axis) {
    double widest = 0;
    // With fewer than 20 samples no window fits and the result is 0, so callers must pass at least
    // 20 for a meaningful answer.
    for (size_t first = 0; first + 20 <= s.size(); ++first) {
      // Start values far outside the chip's range of about 2 g either way, so the first sample
      // replaces both.
      double lo = 100, hi = -100;
      for (size_t i = first; i < first + 20; ++i) {
        lo = std::min(lo, s[i][static_cast<size_t>(axis)]);
        hi = std::max(hi, s[i][static_cast<size_t>(axis)]);
      }
      widest = std::max(widest, hi - lo);
    }
    return widest;
  }

  int fd_ = -1;
};

// Each case powers the board on again and checks the chip both through the model and through its
// identity register 0x0F. The third text also holds another key, spaces around the equals sign and
// a trailing comment.
TEST_F(ChipsTest, TheBoardConfigurationFitsTheAccelerometer) {
  struct Case {
    const char* conf;
    AccelChip chip;
    int id;  // -1: nothing answers
  };
  for (const Case& c : {Case{"", AccelChip::kLis3dh, 0x33}, Case{"gsensor=lis3dh\n", AccelChip::kLis3dh, 0x33},
                        Case{"codec=x264\n gsensor = lis331  # the older chip\n", AccelChip::kLis331, 0x32},
                        Case{"gsensor=none\n", AccelChip::kNone, -1}}) {
    SCOPED_TRACE(c.conf);
    power_on(c.conf);
    EXPECT_EQ(accel_chip(), c.chip);
    // Cleared so that the ENXIO expected below can only come from this read.
    errno = 0;
    std::optional<Bytes> id = read(kAccelAddr7, 0x0F, 1);
    if (c.id < 0) {
      EXPECT_FALSE(id);
      EXPECT_EQ(errno, ENXIO);
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ((*id)[0], c.id);
    }
  }
}

TEST_F(ChipsTest, TiltReadsBackThroughTheRecordersConversion) {
  struct Case {
    Xyz tilt;
    Xyz read;
  };
  // The chip counts in 1/64 g from -128 to 127, that is -2 to 1.984375. 0.51 * 64 = 32.64 goes to
  // 33, or 0.515625, and 0.004 * 64 = 0.256 goes to 0. Such fractions are exact in a double, so
  // the test compares for equality.
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, 1}},
      {{-2, 1.984375, -0.015625}, {-2, 1.984375, -0.015625}},
      {{0.51, -0.26, 0.004}, {0.515625, -0.265625, 0}},  // the nearest 1/64 g
      {{3, -3, 2}, {1.984375, -2, 1.984375}},           // the chip's range
  };
  for (const char* conf : {"gsensor=lis3dh\n", "gsensor=lis331\n"}) {
    power_on(conf);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(conf) + std::to_string(c.tilt[0]));
      accel_set_tilt(c.tilt[0], c.tilt[1], c.tilt[2]);
      EXPECT_EQ(sample(), c.read);
    }
  }
}

TEST_F(ChipsTest, OutputsAreLowByteFirstAndAutoIncrementOnlyWithBitSeven) {
  accel_set_tilt(0.5, -1, 1);
  // Register 0x28 with bit 7 set, read through to 0x2D: a zero low byte before each high byte, 0.5
  // g as 0x20, -1 g as 0xC0 and 1 g as 0x40.
  EXPECT_EQ(read(kAccelAddr7, 0xA8, 6), (Bytes{0, 0x20, 0, 0xC0, 0, 0x40}));
  EXPECT_EQ(read(kAccelAddr7, 0x29, 3), (Bytes{0x20, 0x20, 0x20})) << "no auto-increment: the same register";
  ASSERT_TRUE(write(kAccelAddr7, {0x20, 0x57}));
  ASSERT_TRUE(write(kAccelAddr7, {0xA2, 0x11, 0x22, 0x33}));  // 0x22 to 0x24
  // The chip acknowledges writes to its identity and output registers, so write succeeds; the
  // reads at the end show that the values stayed.
  ASSERT_TRUE(write(kAccelAddr7, {0x0F, 0x99}));              // read-only
  ASSERT_TRUE(write(kAccelAddr7, {0x29, 0x99}));
  // Reads 0x20 to 0x24. The 0 is 0x21, which no write touched.
  EXPECT_EQ(read(kAccelAddr7, 0xA0, 5), (Bytes{0x57, 0, 0x11, 0x22, 0x33}));
  EXPECT_EQ(accel_register(0x24), 0x33);
  EXPECT_EQ(read(kAccelAddr7, 0x0F, 1), (Bytes{0x33}));
  EXPECT_EQ(read(kAccelAddr7, 0x29, 1), (Bytes{0x20}));
}

TEST_F(ChipsTest, ASampleLastsUntilAnOutputByteIsReadAgain) {
  sample();
  EXPECT_EQ(accel_samples().size(), 1u) << "x, y and z in turn are one sample";
  read(kAccelAddr7, 0xA8, 6);
  EXPECT_EQ(accel_samples().size(), 2u);
  // Both bytes of x were already read in the second sample, so this read begins the third and the
  // next one joins it.
  read(kAccelAddr7, 0x28, 1);
  read(kAccelAddr7, 0x29, 1);
  EXPECT_EQ(accel_samples().size(), 3u) << "both bytes of x are one sample";
  read(kAccelAddr7, 0x2B, 1);
  read(kAccelAddr7, 0x2B, 1);
  EXPECT_EQ(accel_samples().size(), 4u) << "y joins the sample of x; y again begins the next one";
  read(kAccelAddr7, 0x0F, 1);
  read(kAccelAddr7, 0x20, 1);
  EXPECT_EQ(accel_samples().size(), 4u) << "other registers take no sample";
  const std::vector<AccelSample> trace = accel_samples();
  for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].index, i);
}

TEST_F(ChipsTest, AShockSpreadsTheSmoothedSamplesOverItsStrength) {
  struct Case {
    int axis;
    double strength;
    Xyz tilt;
    double spread;
  };
  // Strengths go to whole steps: 1.921 * 64 = 122.9 becomes 123, and 0.03 * 64 = 1.92 becomes 2.
  // In the last case z swings 1.5 either side of 1, down to -0.5 and up to 2.5, which is cut to
  // 1.984375.
  for (const Case& c : {Case{0, 3, {0, 0, 1}, 3}, Case{1, 0.5, {0, 0, 1}, 0.5}, Case{2, 0.5, {0, 0, 1}, 0.5},
                        Case{1, 1.921, {0, 0, 1}, 123 * kStep},  // taken up to the next step
                        Case{0, 0.03, {0.25, 0, 1}, 2 * kStep},
                        Case{2, 3, {0, 0, 1}, 1.984375 + 0.5}}) {  // the chip's range cuts the top
    SCOPED_TRACE(std::to_string(c.axis) + " " + std::to_string(c.strength));
    power_on();
    accel_set_tilt(c.tilt[0], c.tilt[1], c.tilt[2]);
    sample();
    sample();
    accel_shock(c.axis, c.strength);
    const Xyz first = sample();
    EXPECT_GT(first[static_cast<size_t>(c.axis)], c.tilt[static_cast<size_t>(c.axis)]) << "from the next sample on";
    // 22 results are enough for three windows of 20, and the last result must already be clear of
    // the shock.
    std::vector<Xyz> s = smoothed(22);
    EXPECT_DOUBLE_EQ(spread(s, c.axis), c.spread);
    for (int other = 0; other < 3; ++other)
      if (other != c.axis) {
        EXPECT_EQ(spread(s, other), 0) << other;
      }
    EXPECT_EQ(s.back()[static_cast<size_t>(c.axis)], c.tilt[static_cast<size_t>(c.axis)]) << "then back to the tilt";
  }
}

TEST_F(ChipsTest, VibrationSpreadsEveryAxisOverTwiceItsAmplitudeUntilStopped) {
  accel_set_tilt(0.5, 0, 1);
  accel_set_vibration(0.25);
  std::vector<Xyz> s = smoothed(40);
  for (int axis = 0; axis < 3; ++axis) EXPECT_DOUBLE_EQ(spread(s, axis), 0.5) << axis;
  accel_set_vibration(0);
  // Takes two samples and drops them, so the windows measured next hold only samples from after
  // the stop.
  smoothed(1);
  s = smoothed(20);
  for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(spread(s, axis), 0) << axis;
  EXPECT_EQ(s.back(), (Xyz{0.5, 0, 1}));
}

TEST_F(ChipsTest, TheCodecStoresSixteenBitRegisters) {
  EXPECT_FALSE(audio_codec_register(0x3C));
  // The register byte, then the value with its high byte first, so 0x20, 0x01 is stored as 0x2001.
  ASSERT_TRUE(write(kAudioCodecAddr7, {0x3C, 0x20, 0x01}));
  EXPECT_EQ(audio_codec_register(0x3C), 0x2001);
  EXPECT_EQ(read(kAudioCodecAddr7, 0x3C, 2), (Bytes{0x20, 0x01}));
  // A single data byte is refused as a whole: the register stays unset rather than taking half a
  // value.
  EXPECT_FALSE(write(kAudioCodecAddr7, {0x3E, 0x80})) << "half a value";
  EXPECT_FALSE(audio_codec_register(0x3E));
  power_on();
  EXPECT_FALSE(audio_codec_register(0x3C)) << "power-on forgets it";
}

}  // namespace
