// The audio codec's power-off sequence against the board's codec on bus 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board_fixture.h"
#include "devices/audio_codec.h"
#include "devices/i2c_bus.h"
#include "io/audio_codec_power.h"
#include "io/hw_i2c.h"
#include "system/thread_registry.h"

namespace {

using sim::devices::I2cMessage;

constexpr int kNode = 2;  // logical bus 0
// The 7-bit bus address. Shifted left by one bit it is 0x38, which is how the driver's error line
// in the no-answer test shows the same chip.
constexpr int kCodec7 = 0x1C;

// Register and 16-bit value pairs in the order they must reach the chip. A value travels high byte
// first, so {0x36, 0x0C6B} is expected on the bus as 36 0C 6B.
const std::vector<std::pair<uint8_t, uint16_t>> kSequence = {
    {0x3C, 0x2000}, {0x3E, 0x8000}, {0x1C, 0x0740}, {0x14, 0x3F3F}, {0x0C, 0x0808},
    {0x04, 0x8888}, {0x02, 0x8080}, {0x34, 0x8000}, {0x36, 0x0C6B}, {0x40, 0x5F00}};

constexpr const char* kIn = "## Audio Codec OFF In \n";
constexpr const char* kOut = "## Audio Codec OFF Out \n";

class CodecPowerOffTest : public BoardTest {
 protected:
  // The rear-camera port and the thread command outlive a test. Left at 0 and paused, they would
  // make the sequence skip its writes in whichever test runs next, so both are put back here.
  void TearDown() override {
    REARCAM_I2C_PORT = -1;
    XApp_ThreadStatus_SetCmd(THREAD_ID_REARCAM_SERDES, 0);
    BoardTest::TearDown();
  }
  static std::string power_off() {
    ::testing::internal::CaptureStdout();
    _XApp_AudioCodec_PowerOffSequence();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(CodecPowerOffTest, WritesTheTenRegistersInOrder) {
  EXPECT_EQ(power_off(), std::string(kIn) + kOut);
  std::vector<I2cMessage> expected;
  for (auto [reg, value] : kSequence) {
    expected.push_back(
        {kNode, kCodec7, false, {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}, true});
    EXPECT_EQ(sim::devices::audio_codec_register(reg), value) << std::hex << int{reg};
  }
  EXPECT_EQ(sim::devices::i2c_trace(), expected);
}

TEST_F(CodecPowerOffTest, APausedRearCameraLinkOnBusZeroSkipsEveryWrite) {
  REARCAM_I2C_PORT = 0;
  XApp_ThreadStatus_SetCmd(THREAD_ID_REARCAM_SERDES, THREAD_CMD_PAUSE);
  EXPECT_EQ(power_off(), std::string(kIn) + kOut);
  // The In and Out lines are printed in this case too, so only the empty trace shows that nothing
  // was sent.
  EXPECT_TRUE(sim::devices::i2c_trace().empty());
}

TEST_F(CodecPowerOffTest, ACodecThatNeverAnswersIsReportedPerRegisterAndEveryOneIsTried) {
  sim::devices::unregister_i2c_chip(kNode, kCodec7);
  std::string expected = kIn;
  for (auto [reg, value] : kSequence) {
    char line[96];
    std::snprintf(line, sizeof line, "\033[1;33m ### I2C_SendWord_Retry Error(38,%x,%x) !!!!!! \033[0m \n", reg, value);
    expected += line;
  }
  EXPECT_EQ(power_off(), expected + kOut);
  const std::vector<I2cMessage> trace = sim::devices::i2c_trace();
  // Each register is tried 100 times before its error line, and a failure does not end the
  // sequence: ten registers give 1000 messages. Dividing the message index by 100 gives the table
  // row, so messages 0 to 99 must start with 0x3C and 100 to 199 with 0x3E.
  EXPECT_EQ(trace.size(), 100u * kSequence.size());
  for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].data.at(0), kSequence[i / 100].first) << i;
}

}  // namespace
