// The G-sensor chip driver against the board's accelerometer on bus 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/accelerometer.h"
#include "devices/i2c_bus.h"
#include "io/gsensor_chip.h"

namespace {

using sim::devices::I2cMessage;
using Bytes = std::vector<uint8_t>;

constexpr int kNode = 2;  // logical bus 0
constexpr int kChip7 = 0x19;

// A chip that answers with fixed register bytes, and fails the reads of
// one register if asked.
class FixedChip : public sim::devices::I2cChip {
 public:
  // The register pointer stays within 0 to 255, so the default of -1 matches none and every read
  // succeeds.
  explicit FixedChip(std::map<uint8_t, uint8_t> regs, int failing = -1) : regs_(std::move(regs)), failing_(failing) {}
  bool write(const uint8_t* data, size_t len) override {
    // The first byte selects the register and the rest is dropped. The driver's set-up writes
    // therefore succeed without altering the fixed bytes.
    if (len > 0) pointer_ = data[0];
    return true;
  }
  bool read(uint8_t* data, size_t len) override {
    // Only the register where a read starts is compared. A longer read that merely passes over the
    // failing one still succeeds.
    if (pointer_ == failing_) return false;
    // The cast wraps the address from 0xFF to 0, and a register that is not in the map reads as 0.
    // The pointer itself does not move, so a second read without a new write gives the same bytes.
    for (size_t i = 0; i < len; ++i) data[i] = regs_[static_cast<uint8_t>(pointer_ + i)];
    return true;
  }

 private:
  std::map<uint8_t, uint8_t> regs_;
  int failing_;
  int pointer_ = 0;
};

class GSensorTest : public BoardTest {
 protected:
  void TearDown() override {
    // The variant flag is a global that outlasts the test, and the read path depends on it.
    LIS331_Is_LIS3DHTR = 0;
    BoardTest::TearDown();
  }
  // The board fitted as the configuration says, at power-on.
  void fit(const std::string& conf) {
    // The configuration must be on disk before the install reads it. Tests that fit a board
    // several times compare the whole bus trace, so they rely on it starting empty after each
    // install.
    std::filesystem::create_directories(host("/state"));
    std::ofstream(host("/state/board.conf")) << conf;
    sim::devices::install_board_devices();
  }
  // Puts a fixed chip in the accelerometer's place.
  void fit_fixed(std::map<uint8_t, uint8_t> regs, int failing = -1) {
    // Takes over the address of the board's own chip, so it must come after any fit, which would
    // put the configured devices back.
    sim::devices::register_i2c_chip(kNode, kChip7, std::make_shared<FixedChip>(std::move(regs), failing));
  }
  static std::string output_of(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    call();
    return ::testing::internal::GetCapturedStdout();
  }
  static I2cMessage sent(Bytes b) { return {kNode, kChip7, false, std::move(b), true}; }
  static I2cMessage received(Bytes b) { return {kNode, kChip7, true, std::move(b), true}; }
};

// The flag is preset to the opposite of what is expected, so the init has to write it in both
// directions. The byte read from register 0x0F decides: 0x33 is taken as LIS3DHTR and 0x32 as
// LIS331, and each has its own register writes in a fixed order. The final check reads the LIS331
// set-up, as that was the last board fitted.
TEST_F(GSensorTest, InitFindsTheVariantAndGivesItsSetUpInOrder) {
  struct Case {
    const char* conf;
    int flag_before;
    int flag;
    const char* found;
    std::vector<I2cMessage> trace;
  };
  const Case cases[] = {
      {"gsensor=lis3dh\n", 0, 1, "GSensor LIS3DHTR Found!!..\n",
       {sent({0x0F}), received({0x33}), sent({0x24, 0xC0}), sent({0x20, 0x57}), sent({0x24, 0x40}),
        sent({0x23, 0x08}), sent({0x2E, 0x80})}},
      {"gsensor=lis331\n", 1, 0, "GSensor LIS331 Found!!..\n",
       {sent({0x0F}), received({0x32}), sent({0x25}), received({0x00}), sent({0x20, 0x2F}), sent({0x21, 0x00}),
        sent({0x22, 0x00}), sent({0x23, 0x00}), sent({0x24, 0x00})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    fit(c.conf);
    LIS331_Is_LIS3DHTR = c.flag_before;
    int result = -1;
    EXPECT_EQ(output_of([&] { result = _XAppIf_GSensor_Init(); }), std::string("GSensor Init..(4)\n") + c.found);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LIS331_Is_LIS3DHTR, c.flag);
    EXPECT_EQ(sim::devices::i2c_trace(), c.trace);
  }
  EXPECT_EQ(sim::devices::accel_register(0x20), 0x2F) << "the chip keeps its set-up";
}

TEST_F(GSensorTest, NoChipOrAnotherOneIsNotFoundAndLeavesTheVariant) {
  for (int flag : {0, 1}) {
    for (bool other_chip : {false, true}) {
      SCOPED_TRACE(std::to_string(flag) + (other_chip ? " another chip" : " none"));
      fit("gsensor=none\n");
      // 0x44 is neither of the two known ids. The chip answers, so the trace has the register
      // select and the read, 2 messages. With no chip, the select fails and no read follows, which
      // leaves 1. In neither case may a set-up write go out.
      if (other_chip) fit_fixed({{0x0F, 0x44}});
      LIS331_Is_LIS3DHTR = flag;
      int result = -1;
      EXPECT_EQ(output_of([&] { result = _XAppIf_GSensor_Init(); }),
                "GSensor Init..(4)\nGSensor LIS331 Not Found!!..\n");
      EXPECT_EQ(result, 1);
      EXPECT_EQ(LIS331_Is_LIS3DHTR, flag);
      const std::vector<I2cMessage> trace = sim::devices::i2c_trace();
      ASSERT_FALSE(trace.empty());
      EXPECT_EQ(trace[0].data, Bytes{0x0F});
      EXPECT_EQ(trace.size(), other_chip ? 2u : 1u) << "the id read only";
    }
  }
}

TEST_F(GSensorTest, ReadGivesTheBoardsMotionOneSampleATurn) {
  for (const char* conf : {"gsensor=lis3dh\n", "gsensor=lis331\n"}) {
    SCOPED_TRACE(conf);
    fit(conf);
    output_of([] { ASSERT_EQ(_XAppIf_GSensor_Init(), 0); });
    // The high byte counts in steps of 1/64, so these values are 16, -64 and 127 steps. All are
    // exact in a float, which is why plain equality works below.
    sim::devices::accel_set_tilt(0.25, -1, 1.984375);
    float x = 9, y = 9, z = 9, t = 9;
    ASSERT_EQ(_XAppIf_GSensor_Read(&x, &y, &z, &t), 0);
    EXPECT_EQ(x, 0.25f);
    EXPECT_EQ(y, -1.0f);
    EXPECT_EQ(z, 1.984375f);
    EXPECT_EQ(t, 0.0f);

    // The shock swings X by 1.5 either side of the resting 0.25: three reads at 1.75, three at
    // -1.25, then rest again. A read that took more than one sample would shorten these runs, and
    // the total of 8 is the first read plus these seven. Null pointers skip the results that are
    // not wanted.
    sim::devices::accel_shock(0, 3);
    std::vector<float> xs;
    for (int i = 0; i < 7; ++i) {
      ASSERT_EQ(_XAppIf_GSensor_Read(&x, nullptr, nullptr, nullptr), 0);
      xs.push_back(x);
    }
    EXPECT_EQ(xs, (std::vector<float>{1.75, 1.75, 1.75, -1.25, -1.25, -1.25, 0.25}));
    EXPECT_EQ(sim::devices::accel_samples().size(), 8u);
  }
}

TEST_F(GSensorTest, OnlyTheHighByteCountsAsTwelveBitTwosComplement) {
  // LIS331: one byte per axis; LIS3DHTR: the low byte of the result first.
  fit_fixed({{0x0F, 0x32}, {0x29, 0x40}, {0x2B, 0xC0}, {0x2D, 0x80}});
  output_of([] { ASSERT_EQ(_XAppIf_GSensor_Init(), 0); });
  float x = 0, y = 0, z = 0;
  ASSERT_EQ(_XAppIf_GSensor_Read(&x, &y, &z, nullptr), 0);
  EXPECT_EQ(std::vector<float>({x, y, z}), (std::vector<float>{1.0f, -1.0f, -2.0f}));
  // The chip is exchanged without another init, so the reads go on with the LIS331 variant found
  // before. 0xFF is -1 step, which is -0.015625.
  fit_fixed({{0x0F, 0x32}, {0x29, 0x7F}, {0x2B, 0x00}, {0x2D, 0xFF}});
  ASSERT_EQ(_XAppIf_GSensor_Read(&x, &y, &z, nullptr), 0);
  EXPECT_EQ(std::vector<float>({x, y, z}), (std::vector<float>{1.984375f, 0.0f, -0.015625f}));

  // The keys carry the top bit the driver sends for this variant: 0xA8 is 0x28 + 0x80. X and Y
  // have different low bytes, 0x00 and 0x7F, but the same high byte 0xFF, so equal results prove
  // that the low byte is ignored.
  fit_fixed({{0x0F, 0x33}, {0xA8, 0x00}, {0xA9, 0xFF}, {0xAA, 0x7F}, {0xAB, 0xFF}, {0xAC, 0xFF}, {0xAD, 0x40}});
  output_of([] { ASSERT_EQ(_XAppIf_GSensor_Init(), 0); });
  ASSERT_EQ(_XAppIf_GSensor_Read(&x, &y, &z, nullptr), 0);
  EXPECT_EQ(std::vector<float>({x, y, z}), (std::vector<float>{-0.015625f, -0.015625f, 1.0f}));
}

TEST_F(GSensorTest, AFailedReadStoresNothing) {
  // 0xA8 is where the X read starts and 0xAC the Z read. In the second case X and Y have already
  // been read well, yet all four results must keep their 9, so nothing may be stored until every
  // axis has succeeded.
  for (int failing : {0xA8, 0xAC}) {
    SCOPED_TRACE(failing);
    fit_fixed({{0x0F, 0x33}, {0xA9, 0x40}, {0xAB, 0x40}, {0xAD, 0x40}}, failing);
    output_of([] { ASSERT_EQ(_XAppIf_GSensor_Init(), 0); });
    float x = 9, y = 9, z = 9, t = 9;
    int result = 0;
    EXPECT_EQ(output_of([&] { result = _XAppIf_GSensor_Read(&x, &y, &z, &t); }), "Gsensor Read Fail!!!\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(std::vector<float>({x, y, z, t}), (std::vector<float>{9, 9, 9, 9}));
  }
  // With the chip gone, the register select fails too, and the caller sees the same message and
  // result as for a failed read.
  sim::devices::unregister_i2c_chip(kNode, kChip7);
  float x = 9;
  EXPECT_EQ(output_of([&] { EXPECT_EQ(_XAppIf_GSensor_Read(&x, nullptr, nullptr, nullptr), 1); }),
            "Gsensor Read Fail!!!\n");
  EXPECT_EQ(x, 9);
}

}  // namespace
