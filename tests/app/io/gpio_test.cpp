// GPIO lines through "/dev/mem" against the SoC register model.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "board_fixture.h"
#include "io/hw_access.h"

namespace {

using sim::devices::gpio_level;
using sim::devices::LineChange;

using GpioTest = BoardTest;

TEST_F(GpioTest, SetAndClearDriveOnlyTheirLine) {
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 17, 1), 0);
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 18, 1), 0);
  // The neighbour is driven high first, so a clear of pin 17 that wrote more than its own bit
  // would pull it down and be seen.
  ASSERT_EQ(_XAppIf_GPIO_Set(4, 18, 1), 0);

  ASSERT_EQ(_XAppIf_GPIO_Set(4, 17, 1), 0);
  EXPECT_EQ(gpio_level(4, 17), 1);
  EXPECT_EQ(_XAppIf_GPIO_Get(4, 17), 1);
  ASSERT_EQ(_XAppIf_GPIO_Set(4, 17, 0), 0);
  EXPECT_EQ(gpio_level(4, 17), 0);
  EXPECT_EQ(_XAppIf_GPIO_Get(4, 17), 0);

  EXPECT_EQ(gpio_level(4, 18), 1) << "a neighbour of the line changed";
  EXPECT_EQ(gpio_word(4, 2), 0u) << "the set word reads back as 0";
  EXPECT_EQ(gpio_word(4, 3), 0u) << "the clear word reads back as 0";
}

TEST_F(GpioTest, LevelWrittenBeforeTheDirectionIsTheOneDriven) {
  watch_lines();
  ASSERT_EQ(_XAppIf_GPIO_Set(5, 28, 0), 0);
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(5, 28, 1), 0);
  ASSERT_EQ(_XAppIf_GPIO_Set(3, 21, 1), 0);
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(3, 21, 1), 0);

  EXPECT_EQ(gpio_level(5, 28), 0);
  EXPECT_EQ(seen_, (std::vector<LineChange>{{3, 21, 1}})) << "5/28 must never have been driven high";
}

struct InputLine {
  int port, pin;
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InputLine. Failures then show the parameter as "4/14" instead of raw bytes.
void PrintTo(const InputLine& l, std::ostream* os) { *os << l.port << "/" << l.pin; }

// Adds the parameter to the board fixture, so every value of the suite gets a freshly installed
// board.
class GpioInputTest : public BoardTest, public ::testing::WithParamInterface<InputLine> {};

TEST_P(GpioInputTest, GetReadsWhatTheBoardDrives) {
  const auto [port, pin] = GetParam();
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(port, pin, 0), 0);
  // Read before the test drives anything, so this is the level the board model gives at power-on.
  EXPECT_EQ(_XAppIf_GPIO_Get(port, pin), 1) << "idle level";
  sim::devices::set_gpio_input(port, pin, 0);
  EXPECT_EQ(_XAppIf_GPIO_Get(port, pin), 0);
  sim::devices::set_gpio_input(port, pin, 1);
  EXPECT_EQ(_XAppIf_GPIO_Get(port, pin), 1);
}

// The keys (idle high, 0 = pressed) and the ignition line (on).
INSTANTIATE_TEST_SUITE_P(KeysAndIgnition, GpioInputTest,
                         ::testing::Values(InputLine{4, 14}, InputLine{4, 15}, InputLine{4, 16}, InputLine{8, 2}));

TEST_F(GpioTest, AccStatusIsTheIgnitionLine) {
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(8, 2, 0), 0);
  sim::devices::set_gpio_input(8, 2, 0);
  EXPECT_EQ(_XApp_Get_ACCPIN_Status(), 0);
  sim::devices::set_gpio_input(8, 2, 1);
  EXPECT_EQ(_XApp_Get_ACCPIN_Status(), 1);
}

// Pin 14 has its function field in word 12 + 14 / 8 = 13, at bit (14 % 8) * 4 = 24, so 0x77777777
// becomes 0x70777777. Word 1 enables outputs and word 9 inputs, and the two must stay opposite for
// the pin. As an input, bit 14 already has the right values in both patterns; as an output, it
// turns them into 0xA5A5E5A5 and 0x5A5A1A5A.
TEST_F(GpioTest, DirectionSetsGpioFunctionAndTheEnableWordsOfItsPinOnly) {
  // Other lines of the bank in other functions, enables half set.
  set_gpio_word(4, 13, 0x77777777);  // pins 8 to 15
  set_gpio_word(4, 1, 0xA5A5A5A5);
  set_gpio_word(4, 9, 0x5A5A5A5A);

  ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 14, 0), 0);
  EXPECT_EQ(gpio_word(4, 13), 0x70777777u);
  EXPECT_EQ(gpio_word(4, 1), 0xA5A5A5A5u & ~(1u << 14));
  EXPECT_EQ(gpio_word(4, 9), 0x5A5A5A5Au | (1u << 14));

  ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 14, 1), 0);
  EXPECT_EQ(gpio_word(4, 13), 0x70777777u);
  EXPECT_EQ(gpio_word(4, 1), 0xA5A5A5A5u | (1u << 14));
  EXPECT_EQ(gpio_word(4, 9), 0x5A5A5A5Au & ~(1u << 14));
}

TEST_F(GpioTest, FunctionTakesTheLowFourBits) {
  set_gpio_word(6, 12, 0x11111111);
  ASSERT_EQ(_XAppIf_GPIO_SetFunction(6, 5, 0x37), 0);
  EXPECT_EQ(gpio_word(6, 12), 0x11711111u);
  ASSERT_EQ(_XAppIf_LCD_BL_PinFunction(0), 0);
  EXPECT_EQ(gpio_word(6, 12), 0x11011111u);
}

TEST_F(GpioTest, IoPortInitLeavesTheBootStates) {
  watch_lines();
  _XAppIf_IoPort_Init();

  EXPECT_EQ(gpio_level(0, 15), 1) << "GPS power on";
  // The list must match in full, so the init may drive no other watched line to a new level, not
  // even briefly.
  EXPECT_EQ(seen_, (std::vector<LineChange>{{0, 15, 1}}));
  for (auto [port, pin] : {InputLine{4, 26}, InputLine{8, 2}}) {
    EXPECT_FALSE(gpio_word(port, 1) & (1u << pin)) << port << "/" << pin << " is no output";
    EXPECT_TRUE(gpio_word(port, 9) & (1u << pin)) << port << "/" << pin << " is an input";
    EXPECT_EQ(function_of(port, pin), 0u);
  }
  // The rear-camera link power stays low once it is made an output.
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(4, 27, 1), 0);
  EXPECT_EQ(gpio_level(4, 27), 0);
}

TEST_F(GpioTest, PowerOffDropsThePowerHold) {
  // The hold is raised before the watch begins, so the drop to 0 is a real change and the only one
  // recorded.
  ASSERT_EQ(_XAppIf_GPIO_SetDirection(6, 16, 1), 0);
  ASSERT_EQ(_XAppIf_GPIO_Set(6, 16, 1), 0);
  watch_lines();

  ::testing::internal::CaptureStdout();  // the watchdog layer reports its calls
  _XApp_System_PowerOff();
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(seen_, (std::vector<LineChange>{{6, 16, 0}}));
  EXPECT_EQ(gpio_level(6, 16), 0);
}

}  // namespace
