// Cases that need the layer as a fresh process finds it: "/dev/mem" not yet
// opened, the register lock free. Each runs in a child that starts the test
// binary anew (death-test "threadsafe" style), and reports through its exit
// status and its error stream.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "board_fixture.h"
#include "io/hw_access.h"
#include "plat/host.h"

namespace {

using sim::devices::gpio_level;
using sim::devices::read_register;

// A threadsafe death test starts the binary again and runs the chosen test up to its EXPECT_EXIT,
// so SetUp runs in the child as well. The child therefore has its own sandbox and devices, and the
// layer's static state is untouched when the statement begins.
class FreshProcessTest : public BoardTest {
 protected:
  void SetUp() override {
    // Googletest restores its flags after each test, so the style has to be chosen again for every
    // one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BoardTest::SetUp();
  }

  // In the child: a failed expectation ends it with a message.
  void require(bool ok, const char* what) {
    // An ordinary expectation that fails in the child would not fail the parent's test. Exit code
    // 1 does, because the parent waits for 0, and the printed text tells which step it was. Ending
    // at once also keeps later steps from running on a broken state.
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    end_child(1);
  }
};

// A failed open must not be remembered. The calls first fail with -1, except the pixel format
// change, which answers 0 even so. Once the devices are installed again, the same process must
// reach the registers. Standard output is joined to the error stream because EXPECT_EXIT matches
// only the latter.
TEST_F(FreshProcessTest, DevMemThatCannotBeOpenedIsTriedAgainOnTheNextCall) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the layer's messages to the parent
        plat::host::unregister_device("/dev/mem");
        require(_XAppIf_GPIO_SetDirection(1, 29, 1) == -1, "SetDirection without /dev/mem");
        require(_XAppIf_GPIO_Set(1, 29, 1) == -1, "Set without /dev/mem");
        require(_XAppIf_GPIO_Get(1, 29) == -1, "Get without /dev/mem");
        require(_XAppIf_HwTMR_LCD_BL_Set(100) == -1, "backlight without /dev/mem");
        require(_ChangeFB_RGB565() == 0, "pixel format without /dev/mem");
        require(read_register(sim::devices::kGpioBlock + 64 * 1 + 4) == 0, "a register changed");

        sim::devices::install_board_devices();
        require(_XAppIf_GPIO_SetDirection(1, 29, 1) == 0, "SetDirection once /dev/mem is there");
        require(_XAppIf_GPIO_Set(1, 29, 1) == 0, "Set once /dev/mem is there");
        require(gpio_level(1, 29) == 1, "the line follows");
        end_child(0);
      },
      ::testing::ExitedWithCode(0), "XAppIf : GPIO : failed opening /dev/mem ");
}

// An open call gets the lowest free descriptor, so closing standard input makes "/dev/mem" number
// 0. The link check proves that this happened, as otherwise the rest would pass without testing
// anything. The device is then unregistered, so the second access works only through the
// descriptor already held.
TEST_F(FreshProcessTest, DescriptorZeroCountsAsOpen) {
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);  // "/dev/mem" gets descriptor 0
        require(_XAppIf_GPIO_SetDirection(1, 29, 1) == 0, "first access");
        char link[PATH_MAX] = {};
        require(::readlink("/proc/self/fd/0", link, sizeof link - 1) > 0 &&
                    std::string(link).find("eventfd") != std::string::npos,
                "descriptor 0 is the simulated /dev/mem");
        // A layer that took 0 for "not open" would open again and fail now.
        plat::host::unregister_device("/dev/mem");
        require(_XAppIf_GPIO_Set(1, 29, 1) == 0, "access on descriptor 0");
        require(gpio_level(1, 29) == 1, "the line follows");
        end_child(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Here the open succeeds and the mapping fails, which is a different error path from an absent
// device. The GPIO, timer and PMU blocks each report their own failure, in the order of the calls.
// The closing Get is there for the lock: if an earlier failure had kept it, this call would hang
// instead of returning -1.
TEST_F(FreshProcessTest, BlockThatCannotBeMappedFailsTheCall) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        // A "/dev/mem" whose mappings fail, as a kernel refusing the range would.
        plat::host::register_device("/dev/mem",
                                    [](int) { return std::make_shared<plat::host::DeviceFile>(); });
        require(_XAppIf_GPIO_Set(3, 14, 1) == -1, "Set");
        require(_XAppIf_HwTMR_LCD_BL_Set(100) == -1, "backlight");
        require(_XApp_SocSoftReset(1) == -1, "soft reset returns when the block cannot be mapped");
        require(_XAppIf_GPIO_Get(3, 14) == -1, "the register lock is free again");
        end_child(0);
      },
      ::testing::ExitedWithCode(0), "XAppIf : GPIO : failed mmap /dev/mem .*"
                                    "XAppIf : HwTMR : failed mmap /dev/mem .*"
                                    "XAppIf : HwPMU : failed mmap /dev/mem ");
}

// Words are 32 bits wide, so word 23 lies at byte offset 92 of the block.
uint32_t pmu(int word) { return read_register(sim::devices::kPmuBlock + 4u * word); }
void set_pmu(int word, uint32_t value) { sim::devices::write_register(sim::devices::kPmuBlock + 4u * word, value); }

// The registers that must be cleared start as all ones, so each cleared bit shows. Word 4 loses
// bits 28 and 29: 0xFFFFFFFF becomes 0xCFFFFFFF. Word 1 keeps its upper half and takes the count
// below: 0x2BCD1234 with count 3 becomes 0x2BCD0003. The checks run inside the reset callback, at
// the moment of the request, and end the child with 0. Code 2 means that the call came back
// without a successful check.
TEST_F(FreshProcessTest, SoftResetWritesTheResetSequence) {
  EXPECT_EXIT(
      {
        for (int w : {4, 23, 25, 26, 27, 28, 29}) set_pmu(w, 0xFFFFFFFF);
        set_pmu(3, 0x00001234);
        set_pmu(1, 0x2BCD1234);
        sim::devices::on_soc_reset([this](uint32_t count) {
          require(count == 3, "the reset count");
          require(pmu(4) == 0xCFFFFFFFu, "word 4 bits 28-29 cleared");
          for (int w : {23, 25, 26, 27, 28, 29}) require(pmu(w) == 0, "words 23 and 25-29 zeroed");
          require(pmu(3) == 0xF0001234u, "word 3 bits 28-31 set");
          require(pmu(1) == 0x2BCD0003u, "word 1: count in bits 0-15, bits 16-30 kept");
          end_child(0);
        });
        _XApp_SocSoftReset(3);
        end_child(2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The callback returns on the first request, as if the reset had no effect, so the caller has to
// go on and ask again. The second request ends the child with 0. The error stream must show the
// wait message before the failure message.
TEST_F(FreshProcessTest, SoftResetThatDoesNotTakeIsRequestedAgain) {
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        sim::devices::on_soc_reset([this](uint32_t) {
          if (sim::devices::soc_reset_requests().size() > 1) end_child(0);
          // The board keeps running.
        });
        _XApp_SocSoftReset(1);
        end_child(2);
      },
      ::testing::ExitedWithCode(0), " _XApp_SocSoftReset \\(5 ms\\).*_XApp_SocSoftReset Fail");
}

// Returning -1 is half of the rule. The GPIO call after the devices are back would block for ever
// if the failed reset still held the register lock.
TEST_F(FreshProcessTest, SoftResetWithoutDevMemReturnsAndFreesTheRegisters) {
  EXPECT_EXIT(
      {
        plat::host::unregister_device("/dev/mem");
        require(_XApp_SocSoftReset(1) == -1, "soft reset without /dev/mem");
        sim::devices::install_board_devices();
        require(_XAppIf_GPIO_SetDirection(1, 29, 1) == 0, "the register lock is free again");
        end_child(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
