// The PWM timer, the display controller's format word and the pin
// functions they go with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <ostream>

#include "board_fixture.h"
#include "io/hw_access.h"

namespace {

using sim::devices::gpio_level;
using sim::devices::read_register;

// Words are 4 bytes apart, so word 3 is read at the block's base plus 12.
uint32_t pwm_word(int word) { return read_register(sim::devices::kPwmTimerBlock + 4u * word); }

// Two pins take part: 6/5 carries the brightness, as a plain level or as the timer's output, and
// 4/28 enables the backlight. Both must be outputs first.
class BacklightTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // As the UI's start-up leaves them.
    ASSERT_EQ(_XAppIf_GPIO_SetDirection(6, 5, 1), 0);
    ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 28, 1), 0);
  }
};

struct PwmLevel {
  int level;
  // Expected in word 3, against the fixed period of 255 in word 2.
  uint32_t compare;
};
void PrintTo(const PwmLevel& c, std::ostream* os) { *os << "level " << c.level; }

class BacklightPwmTest : public BacklightTest, public ::testing::WithParamInterface<PwmLevel> {};

TEST_P(BacklightPwmTest, DimLevelsRunTheTimer) {
  ASSERT_EQ(_XAppIf_HwTMR_LCD_BL_Set(GetParam().level), 0);
  EXPECT_EQ(pwm_word(3), GetParam().compare);
  EXPECT_EQ(pwm_word(2), 255u) << "period";
  EXPECT_EQ(pwm_word(0), 0x105u) << "timer control";
  EXPECT_EQ(function_of(6, 5), 7u) << "6/5 is the timer's output";
  EXPECT_EQ(gpio_level(4, 28), 1) << "backlight enabled";
}

// Levels 1, 15 and 16 share the floor of 23, and -3 gets it too: a negative level is dim, not off.
INSTANTIATE_TEST_SUITE_P(Levels, BacklightPwmTest,
                         ::testing::Values(PwmLevel{1, 23}, PwmLevel{15, 23}, PwmLevel{16, 23}, PwmLevel{100, 103},
                                           PwmLevel{254, 255}, PwmLevel{-3, 23}));

TEST_F(BacklightTest, OffAndFullArePlainLevels) {
  struct Case {
    int level;
    int line;
  };
  for (Case c : {Case{255, 1}, Case{0, 0}, Case{300, 1}}) {
    // Starting in timer mode means the pin must really be switched back from function 7 to
    // function 0.
    ASSERT_EQ(_XAppIf_HwTMR_LCD_BL_Set(100), 0);  // from the timer's output
    // Drops the writes of the step before, which did touch the timer.
    sim::devices::clear_device_traces();
    ASSERT_EQ(_XAppIf_HwTMR_LCD_BL_Set(c.level), 0);
    EXPECT_EQ(gpio_level(6, 5), c.line) << c.level;
    EXPECT_EQ(function_of(6, 5), 0u) << c.level;
    EXPECT_EQ(gpio_level(4, 28), c.line) << c.level;
    // The mask clears the low 14 bits, so an address inside the 16 KiB block compares equal to its
    // base.
    for (const auto& w : sim::devices::register_writes())
      EXPECT_NE(w.addr & ~0x3FFFu, sim::devices::kPwmTimerBlock) << c.level << ": no timer write";
  }
}

TEST_F(BoardTest, PixelFormatSwitchesKeepTheOtherBits) {
  const uint32_t word = sim::devices::kDisplayBlock + 0x400;
  const uint32_t kFormatBits = 0x0100881Fu;  // bits 0-4, 11, 15, 24
  // All ones shows bits wrongly cleared, zero shows bits wrongly set, and the mixed word shows
  // both.
  for (uint32_t start : {0xFFFFFFFFu, 0x5A5AA5A5u, 0u}) {
    sim::devices::write_register(word, start);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_ChangeFB_ARGB444(), 1);
    // From 0xFFFFFFFF the kept bits are 0xFEFF77E0, so the result is 0xFFFFFFE9.
    EXPECT_EQ(read_register(word), (start & ~kFormatBits) | 0x01008809u) << std::hex << start;
    EXPECT_EQ(_ChangeFB_RGB565(), 1);
    // This switch starts from the ARGB444 word, so it must clear bits 11, 15 and 24 again; from
    // all ones it gives 0xFEFF77EA.
    EXPECT_EQ(read_register(word), (start & ~kFormatBits) | 0x0Au) << std::hex << start;
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Accumulated_OPEN_HANDLE : "), std::string::npos);
  }
}

// The display-controller switch: bit 0 of word 0 follows the argument, bit 0
// of the word at 0x400 is cleared, every other bit is kept.
TEST_F(BoardTest, DisplayControllerSwitchSetsItsBitsOnly) {
  const uint32_t ctrl = sim::devices::kDisplayBlock;
  const uint32_t second = sim::devices::kDisplayBlock + 0x400;
  // Both values have neighbours to preserve; the second has bit 0 clear, so switching on must set
  // it.
  for (uint32_t start : {0xFFFFFFFFu, 0x5A5AA5A4u}) {
    sim::devices::write_register(ctrl, start);
    sim::devices::write_register(second, start);
    ::testing::internal::CaptureStdout();
    // Success is 1 here, not 0.
    EXPECT_EQ(_XAppIf_CpuFreq_Scailing(1), 1);
    EXPECT_EQ(read_register(ctrl), start | 1u) << std::hex << start;
    EXPECT_EQ(read_register(second), start & ~1u) << std::hex << start;
    EXPECT_EQ(_XAppIf_CpuFreq_Scailing(0), 1);
    EXPECT_EQ(read_register(ctrl), start & ~1u) << std::hex << start;
    const std::string out = ::testing::internal::GetCapturedStdout();
    char line[64];
    // The number in the label is not the argument: the call with 1 prints DCTRL(0) and the call
    // with 0 prints DCTRL(100).
    std::snprintf(line, sizeof line, " new DCTRL(0) : %x \n", start | 1u);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    std::snprintf(line, sizeof line, " new DCTRL(100) : %x \n", start & ~1u);
    EXPECT_NE(out.find(line), std::string::npos) << out;
  }
}

}  // namespace
