// I2C transfers through the i2c-dev nodes against register-file chips.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/i2c_bus.h"
#include "io/hw_i2c.h"
#include "plat/plat.h"
#include "system/thread_registry.h"

namespace {

using sim::devices::I2cMessage;
using sim::devices::I2cRegisterFile;
using Bytes = std::vector<uint8_t>;

// The I2C calls take the address shifted left by one, while chip registration and the trace use
// the 7-bit value. 0xD0 >> 1 is 0x68, so the two constants must change together.
constexpr int kChip = 0xD0;   // 8-bit form
constexpr int kChip7 = 0x68;  // on the bus

class I2cTest : public BoardTest {
 protected:
  // A register-file chip at kChip on node "/dev/i2c-<node>".
  std::shared_ptr<I2cRegisterFile> chip_on(int node) {
    // The test keeps a share of the chip it registers, so it can preset registers before a
    // transfer and inspect them afterwards.
    auto chip = std::make_shared<I2cRegisterFile>();
    sim::devices::register_i2c_chip(node, kChip7, chip);
    return chip;
  }
  // Runs the call with stdout captured and returns what it printed. The call itself returns
  // nothing, so a transfer's result comes out through a variable the lambda captures by reference.
  static std::string quietly(const std::function<void()>& call) {
    ::testing::internal::CaptureStdout();
    call();
    return ::testing::internal::GetCapturedStdout();
  }
};

struct WriteCase {
  int n;
  // May be wider than n bytes; only the low n bytes are expected on the bus.
  uint32_t value;
  Bytes on_bus;  // after the register byte
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in its
// output.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.n << " bytes of 0x" << std::hex << c.value; }

class I2cWriteTest : public I2cTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(I2cWriteTest, SendsTheLowBytesMostSignificantFirst) {
  const WriteCase& c = GetParam();
  auto chip = chip_on(2);  // logical bus 0
  ASSERT_EQ(_XAppIf_I2C_SendWord(0, kChip, 0x10, c.value, c.n), 0);

  Bytes message{0x10};
  message.insert(message.end(), c.on_bus.begin(), c.on_bus.end());
  // The whole trace is compared, so a second message would fail too. For n = 2 and 0x1234 the
  // single write is {0x10, 0x12, 0x34}, which leaves 0x12 in register 0x10 and 0x34 in 0x11.
  EXPECT_EQ(sim::devices::i2c_trace(), (std::vector<I2cMessage>{{2, kChip7, false, message, true}}));
  for (size_t i = 0; i < c.on_bus.size(); ++i) EXPECT_EQ(chip->reg(static_cast<uint8_t>(0x10 + i)), c.on_bus[i]);
}

INSTANTIATE_TEST_SUITE_P(Lengths, I2cWriteTest,
                         ::testing::Values(WriteCase{1, 0x1234, {0x34}}, WriteCase{2, 0x1234, {0x12, 0x34}},
                                           WriteCase{3, 0x123456, {0x12, 0x34, 0x56}},
                                           WriteCase{4, 0x12345678, {0x12, 0x34, 0x56, 0x78}}));

// Reads assemble bytes in the opposite order to writes: registers 0x12, 0x34 read as 0x3412,
// although sending 0x1234 puts 0x12 first.
TEST_F(I2cTest, ReadPutsTheFirstByteReceivedLowest) {
  auto chip = chip_on(2);
  const Bytes regs{0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < regs.size(); ++i) chip->set_reg(static_cast<uint8_t>(0x20 + i), regs[i]);
  struct Case {
    int n;
    int value;
  };
  for (Case c : {Case{1, 0x12}, Case{2, 0x3412}, Case{3, 0x563412}, Case{4, 0x78563412}}) {
    // The trace accumulates, and each round compares all of it.
    sim::devices::clear_device_traces();
    EXPECT_EQ(_XAppIf_I2C_ReadWord(0, kChip, 0x20, c.n), c.value) << c.n;
    const Bytes received(regs.begin(), regs.begin() + c.n);
    // A read is two messages: a write carrying only the register number, then the read of n bytes.
    EXPECT_EQ(sim::devices::i2c_trace(),
              (std::vector<I2cMessage>{{2, kChip7, false, {0x20}, true}, {2, kChip7, true, received, true}}))
        << c.n;
  }
}

TEST_F(I2cTest, LogicalBusesUseTheirNodes) {
  struct Case {
    int bus;
    int node;
  };
  // Logical buses 0 and 5 share node 2, while bus 2 is on node 1, so bus and node numbers must not
  // be mixed up.
  for (Case c : {Case{0, 2}, Case{2, 1}, Case{5, 2}}) {
    sim::devices::install_board_devices();
    auto chip = chip_on(c.node);
    // The read uses register 7 and the write register 6, so neither check can pass on the other's
    // value.
    chip->set_reg(7, 0x5A);
    EXPECT_EQ(_XAppIf_I2C_SendWord(c.bus, kChip, 6, 0xA5, 1), 0) << c.bus;
    EXPECT_EQ(_XAppIf_I2C_ReadWord(c.bus, kChip, 7, 1), 0x5A) << c.bus;
    EXPECT_EQ(chip->reg(6), 0xA5) << c.bus;
  }
}

TEST_F(I2cTest, NegativeBusFailsWithoutTraffic) {
  chip_on(2);
  EXPECT_EQ(_XAppIf_I2C_SendWord(-1, kChip, 1, 1, 1), -1);
  EXPECT_EQ(_XAppIf_I2C_ReadWord(-1, kChip, 1, 1), -1);
  EXPECT_TRUE(sim::devices::i2c_trace().empty());
}

// 0x30 is again the 8-bit form, 0x18 on the bus, where this node has no chip.
TEST_F(I2cTest, NoChipAtTheAddressIsAFailure) {
  chip_on(2);
  EXPECT_EQ(_XAppIf_I2C_SendWord(0, 0x30, 1, 0x55, 1), -1);
  EXPECT_EQ(_XAppIf_I2C_ReadWord(0, 0x30, 1, 2), -1);
  for (const I2cMessage& m : sim::devices::i2c_trace()) EXPECT_FALSE(m.acked);
  // The bus is usable afterwards: nothing was left open or locked.
  EXPECT_EQ(_XAppIf_I2C_SendWord(0, kChip, 1, 0x55, 1), 0);
}

class CameraBusTest : public I2cTest {
 protected:
  // The two descriptors are process-wide. They are closed and put back to -1 before the base
  // teardown, so the next test finds them unopened.
  void TearDown() override {
    for (int* fd : {&i2cFile_1, &i2cFile_3}) {
      if (*fd >= 0) plat::close(*fd);
      *fd = -1;
    }
    I2cTest::TearDown();
  }
};

// Both nodes have a chip, so the missing descriptors are what makes buses 1 and 3 fail; these
// transfers do not open the node themselves.
TEST_F(CameraBusTest, BeforeTheSetUpThreadOpensThemTransfersFail) {
  chip_on(0);
  chip_on(3);
  for (int bus : {1, 3}) {
    // Starts at the success value, so the -1 after the send must come from the call.
    int result = 0;
    EXPECT_NE(quietly([&] { result = _XAppIf_I2C_SendWord(bus, kChip, 1, 2, 1); })
                  .find("XAPPIF : I2C Send : open error"),
              std::string::npos)
        << bus;
    EXPECT_EQ(result, -1) << bus;
    EXPECT_NE(quietly([&] { result = _XAppIf_I2C_ReadWord(bus, kChip, 1, 1); })
                  .find("XAPPIF : I2C Read : open error"),
              std::string::npos)
        << bus;
    EXPECT_EQ(result, -1) << bus;
  }
  EXPECT_TRUE(sim::devices::i2c_trace().empty());
}

// Bus 1 goes to node 0 and bus 3 to node 3. Each gets different data, so crossed descriptors would
// show.
TEST_F(CameraBusTest, OnceOpenedTheirDescriptorsCarryTheTransfers) {
  auto link1 = chip_on(0);
  auto link3 = chip_on(3);
  i2cFile_1 = plat::open("/dev/i2c-0", O_RDWR);
  i2cFile_3 = plat::open("/dev/i2c-3", O_RDWR);
  ASSERT_GE(i2cFile_1, 0);
  ASSERT_GE(i2cFile_3, 0);

  EXPECT_EQ(_XAppIf_I2C_SendWord(1, kChip, 4, 0x0102, 2), 0);
  EXPECT_EQ(_XAppIf_I2C_SendWord(3, kChip, 4, 0x0304, 2), 0);
  EXPECT_EQ(link1->reg(4), 0x01);
  EXPECT_EQ(link3->reg(4), 0x03);
  // 0x0102 was stored as 0x01, 0x02, and the read puts the first byte lowest, giving 0x0201.
  EXPECT_EQ(_XAppIf_I2C_ReadWord(1, kChip, 4, 2), 0x0201);
  EXPECT_EQ(_XAppIf_I2C_ReadWord(3, kChip, 4, 2), 0x0403);
}

class I2cRetryTest : public I2cTest {
 protected:
  // The port number and the thread command outlive a test; left set, they would hold up later
  // retry transfers.
  void TearDown() override {
    REARCAM_I2C_PORT = -1;
    XApp_ThreadStatus_SetCmd(THREAD_ID_REARCAM_SERDES, 0);
    I2cTest::TearDown();
  }
};

// The pause applies to the logical bus named by REARCAM_I2C_PORT. Giving up is reported as 1 here,
// not as the -1 of the plain transfers.
TEST_F(I2cRetryTest, PausedRearCameraLinkGivesUpWithoutTransfer) {
  chip_on(2);
  chip_on(1);
  REARCAM_I2C_PORT = 0;
  XApp_ThreadStatus_SetCmd(THREAD_ID_REARCAM_SERDES, THREAD_CMD_PAUSE);
  EXPECT_EQ(_XAppIf_I2C_SendWord_Retry(0, kChip, 1, 2, 1), 1);
  EXPECT_TRUE(sim::devices::i2c_trace().empty());
  // Another bus is not held up by the rear camera's pause.
  EXPECT_EQ(_XAppIf_I2C_SendWord_Retry(2, kChip, 1, 2, 1), 0);
}

TEST_F(I2cRetryTest, RetriesEndAtTheFirstSuccessOrReportGivingUp) {
  auto chip = chip_on(2);
  chip->set_reg(9, 0x42);
  EXPECT_EQ(_XAppIf_I2C_SendWord_Retry(0, kChip, 8, 0x77, 1), 0);
  EXPECT_EQ(chip->reg(8), 0x77);
  // The fourth argument is the value expected in the register: the read succeeds only when it
  // matches.
  EXPECT_EQ(_XAppIf_I2C_ReadWord_Retry(0, kChip, 9, 0x42, 1), 0);

  int result = 0;
  EXPECT_NE(quietly([&] { result = _XAppIf_I2C_SendWord_Retry(0, 0x30, 8, 0x77, 1); })
                .find(" ### I2C_SendWord_Retry Error(30,8,77) !!!!!! "),
            std::string::npos);
  EXPECT_EQ(result, 1);
  // Register 9 still holds 0x42, so waiting for 0x43 ends in giving up although the chip answers.
  // The message gives bus, 8-bit address and register in hex.
  EXPECT_NE(quietly([&] { result = _XAppIf_I2C_ReadWord_Retry(0, kChip, 9, 0x43, 1); })
                .find(" ### I2C_ReadWord_Retry Error(0,d0,9) !!!!!! "),
            std::string::npos);
  EXPECT_EQ(result, 1);
}

}  // namespace
