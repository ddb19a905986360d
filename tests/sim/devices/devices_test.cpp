// The simulated board's "/dev/mem" and I2C bus nodes, as a driver user sees
// them through the seam.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "devices/board_devices.h"
#include "devices/clock_control.h"
#include "devices/dev_mem.h"
#include "devices/gpio_model.h"
#include "devices/i2c_bus.h"
#include "devices/soc_registers.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

namespace {

using namespace sim::devices;

// Shared fixture of the tests below. What a test opens or registers is noted in `fds_` and
// `listeners_`, and TearDown releases it, so a body cut short by a failing ASSERT still leaves
// nothing behind.
class DevicesTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // Puts the devices in their boot state. The tests below call it again in mid-body to imitate a
    // reboot.
    install_board_devices();
  }
  void TearDown() override {
    for (int fd : fds_) plat::close(fd);
    // A listener may capture locals of the test body by reference, and these are gone by now, so
    // no GPIO line may change between the end of the body and this removal.
    for (int id : listeners_) remove_gpio_listener(id);
    SandboxTest::TearDown();
  }
  // Keeps successful descriptors for TearDown to close. A test must not close one itself, or it
  // would be closed twice.
  int open(const char* node, int flags) {
    int fd = plat::open(node, flags);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::vector<int> fds_;
  std::vector<int> listeners_;
};

constexpr size_t kBlock = kRegisterBlockSize;

TEST_F(DevicesTest, DevMemMapsOnlyTheModelledBlocks) {
  int fd = open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  struct Case {
    off_t offset;
    size_t len;
    int error;  // 0: maps
  };
  // The display block also maps in part, from a page boundary inside it. The same 0x1000 shift
  // with a full block length on GPIO is refused with ENXIO, as is an address outside the blocks.
  // An offset of 4 bytes is not page-aligned and gives EINVAL instead.
  for (Case c : {Case{kGpioBlock, kBlock, 0}, Case{kPwmTimerBlock, kBlock, 0}, Case{kPmuBlock, kBlock, 0},
                 Case{kDisplayBlock, kBlock, 0}, Case{kDisplayBlock + 0x1000, 0x1000, 0}, Case{kPeripheralBaseBlock, kBlock, 0},
                 Case{kJpegEncoderBlock, 0x2000, 0},
                 Case{0x80000000, kBlock, ENXIO}, Case{kGpioBlock + 0x1000, kBlock, ENXIO},
                 Case{kGpioBlock + 4, 4, EINVAL}}) {
    // Cleared for each case, so that an error left by an earlier one cannot satisfy the check.
    errno = 0;
    void* p = plat::mmap(nullptr, c.len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, c.offset);
    if (c.error == 0) {
      EXPECT_NE(p, MAP_FAILED) << std::hex << c.offset;
      if (p != MAP_FAILED) {
        EXPECT_EQ(plat::munmap(p, c.len), 0);
      }
    } else {
      EXPECT_EQ(p, MAP_FAILED) << std::hex << c.offset;
      EXPECT_EQ(errno, c.error) << std::hex << c.offset;
    }
  }
}

TEST_F(DevicesTest, StoresReachTheRegistersAtUnmapOfASharedWritableMapping) {
  const uint32_t word = kDisplayBlock + 0x400;
  int rw = open("/dev/mem", O_RDWR);
  int ro = open("/dev/mem", O_RDONLY);
  ASSERT_GE(rw, 0);
  ASSERT_GE(ro, 0);

  auto* shared = static_cast<volatile uint32_t*>(
      plat::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, rw, kDisplayBlock));
  ASSERT_NE(shared, MAP_FAILED);
  // Index 0x100 counts 32-bit words: 0x100 * 4 = 0x400, the byte offset of `word`.
  shared[0x100] = 0x1234;
  EXPECT_EQ(read_register(word), 0u) << "not before the unmap";
  plat::munmap(const_cast<uint32_t*>(shared), kBlock);
  EXPECT_EQ(read_register(word), 0x1234u);

  // A private mapping still starts from the current register contents, here the 0x1234 stored
  // above, but its own stores are dropped at the unmap.
  auto* priv = static_cast<volatile uint32_t*>(
      plat::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE, rw, kDisplayBlock));
  ASSERT_NE(priv, MAP_FAILED);
  EXPECT_EQ(priv[0x100], 0x1234u);
  priv[0x100] = 0x5678;
  plat::munmap(const_cast<uint32_t*>(priv), kBlock);
  EXPECT_EQ(read_register(word), 0x1234u) << "a private mapping is the caller's copy";

  errno = 0;
  // Stores of a shared writable mapping end up in the registers, so a descriptor opened read-only
  // cannot back one. The same arguments succeeded above with `rw`.
  EXPECT_EQ(plat::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, ro, kDisplayBlock), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(DevicesTest, TheBoardKnowsLiveMappingsAndCanRefuseABlocks) {
  int fd = open("/dev/mem", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  void* jpeg = plat::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kJpegEncoderBlock);
  ASSERT_NE(jpeg, MAP_FAILED);
  // A mapping is recognised by the pair of its exact start address and its block; the two checks
  // after this one each get one half wrong.
  EXPECT_TRUE(live_mapping(jpeg, kJpegEncoderBlock));
  EXPECT_FALSE(live_mapping(jpeg, kGpioBlock)) << "another block";
  EXPECT_FALSE(live_mapping(static_cast<char*>(jpeg) + 4, kJpegEncoderBlock)) << "not its start";
  // A second file's mapping is known as well; unmapped, it is not.
  int other = open("/dev/mem", O_RDWR);
  void* gpio = plat::mmap(nullptr, kBlock, PROT_READ, MAP_SHARED, other, kGpioBlock);
  ASSERT_NE(gpio, MAP_FAILED);
  EXPECT_TRUE(live_mapping(gpio, kGpioBlock));
  ASSERT_EQ(plat::munmap(gpio, kBlock), 0);
  // The pointer serves here as a plain value to look up. After the unmap it must not be
  // dereferenced.
  EXPECT_FALSE(live_mapping(gpio, kGpioBlock));
  ASSERT_EQ(plat::munmap(jpeg, 0x2000), 0);
  EXPECT_FALSE(live_mapping(jpeg, kJpegEncoderBlock));

  // The refusal is checked at each mmap, so it also hits `fd`, which was opened before it was set.
  refuse_mappings(kJpegEncoderBlock, true);
  errno = 0;
  EXPECT_EQ(plat::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kJpegEncoderBlock), MAP_FAILED);
  EXPECT_EQ(errno, ENOMEM);
  void* pwm = plat::mmap(nullptr, kBlock, PROT_READ, MAP_SHARED, fd, kPwmTimerBlock);
  EXPECT_NE(pwm, MAP_FAILED) << "other blocks still map";
  if (pwm != MAP_FAILED) plat::munmap(pwm, kBlock);
  // Resets the refusal but leaves `fd` usable: the next mmap goes through the same descriptor.
  install_board_devices();
  jpeg = plat::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kJpegEncoderBlock);
  EXPECT_NE(jpeg, MAP_FAILED) << "a boot lets the block map again";
  if (jpeg != MAP_FAILED) plat::munmap(jpeg, 0x2000);
}

TEST_F(DevicesTest, ClockControlSwitchesTheJpegClockAndRefusesTheRest) {
  EXPECT_FALSE(jpeg_clock_on()) << "off at boot";
  int fd = open("/dev/clockctrl", O_WRONLY);
  ASSERT_GE(fd, 0);
  // The values 7 and 3 just have to differ, so the request record can show which argument came
  // with which request. On or off follows from the request code alone.
  int arg = 7;
  ASSERT_EQ(plat::ioctl(fd, kClockJpegOn, &arg), 0);
  EXPECT_TRUE(jpeg_clock_on());
  arg = 3;
  ASSERT_EQ(plat::ioctl(fd, kClockJpegOff, &arg), 0);
  EXPECT_FALSE(jpeg_clock_on());
  errno = 0;
  EXPECT_EQ(plat::ioctl(fd, 114ul, &arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  // A known request with a null argument fails with EFAULT before it switches anything; the clock
  // is still off afterwards.
  EXPECT_EQ(plat::ioctl(fd, kClockJpegOn, uintptr_t{0}), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_FALSE(jpeg_clock_on());
  // Two entries for four calls: the refused ones are not recorded.
  EXPECT_EQ(clock_requests(), (std::vector<ClockRequest>{{kClockJpegOn, 7}, {kClockJpegOff, 3}}));

  refuse_clock_control_open(true);
  errno = 0;
  EXPECT_LT(plat::open("/dev/clockctrl", O_WRONLY), 0);
  EXPECT_EQ(errno, EACCES);
  // Also leaves the clock on, so that finding it off after the next install proves the reset.
  ASSERT_EQ(plat::ioctl(fd, kClockJpegOn, &arg), 0) << "an open node goes on working";
  install_board_devices();
  EXPECT_FALSE(jpeg_clock_on());
  EXPECT_TRUE(clock_requests().empty());
  EXPECT_GE(open("/dev/clockctrl", O_WRONLY), 0);
}

TEST_F(DevicesTest, ListenersHearDrivenLinesOnly) {
  std::vector<LineChange> seen;
  listeners_.push_back(on_gpio_change([&](int port, int pin, int level) { seen.push_back({port, pin, level}); }));
  // Each bank takes 64 bytes, so bank 6 starts 384 bytes into the block. Pin 16 is bit 16 of its
  // registers.
  const uint32_t bank6 = kGpioBlock + 6 * 64;
  write_register(bank6 + 8, 1u << 16);  // latch high while still an input
  set_gpio_input(4, 14, 0);             // the board drives an input
  // The latch holds 1, but the pin is still an input, so the level does not follow it.
  EXPECT_EQ(gpio_level(6, 16), 0);
  write_register(bank6 + 4, 1u << 16);  // now an output: the line goes high
  // Clears the latch. As the pin is an output by now, the line falls, which gives the second and
  // last event.
  write_register(bank6 + 12, 1u << 16);
  EXPECT_EQ(seen, (std::vector<LineChange>{{6, 16, 1}, {6, 16, 0}}));
  EXPECT_EQ(gpio_changes(), seen);
}

// Adds a register-file chip at address 0x1A on bus 1 and an open node for that bus. The test and
// the bus share the chip object, so a test can look at registers directly after writing through
// the node.
class I2cNodeTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    chip_ = std::make_shared<I2cRegisterFile>();
    register_i2c_chip(1, 0x1A, chip_);
    fd_ = open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd_, 0);
  }
  // Returns what the ioctl returns: the number of messages run, or -1 with errno set. The messages
  // hold bare pointers, so their buffers must outlive the call.
  int rdwr(std::vector<struct i2c_msg> msgs) {
    struct i2c_rdwr_ioctl_data data = {msgs.data(), static_cast<__u32>(msgs.size())};
    return plat::ioctl(fd_, I2C_RDWR, &data);
  }
  std::shared_ptr<I2cRegisterFile> chip_;
  int fd_ = -1;
};

TEST_F(I2cNodeTest, RdwrRunsTheMessagesAsOneTransaction) {
  uint8_t write[] = {0x40, 1, 2, 3};
  uint8_t reg = 0x41;
  uint8_t got[2] = {};
  // The first byte sets the register pointer and the rest fill registers from there: 0x40 = 1,
  // 0x41 = 2, 0x42 = 3.
  EXPECT_EQ(rdwr({{0x1A, 0, 4, write}}), 1);
  // The write moves the pointer to 0x41 and the read goes on from it, hence 2 and 3. The result
  // counts messages, not bytes.
  EXPECT_EQ(rdwr({{0x1A, 0, 1, &reg}, {0x1A, I2C_M_RD, 2, got}}), 2);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 3);
}

TEST_F(I2cNodeTest, RefusedRequests) {
  uint8_t b[2] = {0, 0};
  struct Case {
    std::vector<struct i2c_msg> msgs;
    int error;
  };
  // One message over the limit, each valid by itself, so the count alone causes the refusal.
  std::vector<struct i2c_msg> too_many(I2C_RDWR_IOCTL_MAX_MSGS + 1, {0x1A, 0, 1, b});
  // ENXIO means that no chip answers, and one such message fails the whole call even after a good
  // one. EINVAL covers malformed requests: no messages, too many, ten-bit addressing, or 0x80, one
  // past the highest 7-bit address 0x7F.
  for (const Case& c : {Case{{{0x1B, 0, 1, b}}, ENXIO}, Case{{{0x1A, 0, 1, b}, {0x30, I2C_M_RD, 1, b}}, ENXIO},
                        Case{{}, EINVAL}, Case{too_many, EINVAL}, Case{{{0x1A, I2C_M_TEN, 1, b}}, EINVAL},
                        Case{{{0x80, 0, 1, b}}, EINVAL}}) {
    errno = 0;
    EXPECT_EQ(rdwr(c.msgs), -1) << c.msgs.size();
    EXPECT_EQ(errno, c.error) << c.msgs.size();
  }
  errno = 0;
  EXPECT_EQ(plat::ioctl(fd_, 0x1234, uintptr_t{0}), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST_F(I2cNodeTest, SlaveAddressServesReadAndWrite) {
  // The address travels as the argument's value, not through a pointer, and holds for later reads
  // and writes on this descriptor.
  ASSERT_EQ(plat::ioctl(fd_, I2C_SLAVE, uintptr_t{0x1A}), 0);
  const uint8_t out[] = {0x10, 0xAB};
  EXPECT_EQ(plat::write(fd_, out, sizeof out), 2);
  EXPECT_EQ(chip_->reg(0x10), 0xAB);
  const uint8_t point[] = {0x10};
  // A single byte stores nothing; it sets the register from which the read below starts.
  ASSERT_EQ(plat::write(fd_, point, 1), 1);
  uint8_t in = 0;
  EXPECT_EQ(plat::read(fd_, &in, 1), 1);
  EXPECT_EQ(in, 0xAB);

  // Selecting an address without a chip succeeds. The error appears at the first transfer.
  ASSERT_EQ(plat::ioctl(fd_, I2C_SLAVE, uintptr_t{0x22}), 0);
  errno = 0;
  EXPECT_EQ(plat::write(fd_, out, sizeof out), -1);
  EXPECT_EQ(errno, ENXIO);
}

}  // namespace
