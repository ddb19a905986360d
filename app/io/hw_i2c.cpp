/*
 * Turns register reads and writes on logical buses into I2C_RDWR ioctls. A shared-bus transfer
 * takes _I2C_Mutex, opens the node, runs send_on or read_on, closes the node and unlocks. Buses 1
 * and 3 skip all that and go to the Exclusive functions with a descriptor opened beforehand. The
 * retry functions loop over the plain ones and sleep outside the lock, so other threads can use a
 * shared bus between attempts.
 */
#include "io/hw_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdio>

#include "io/hw_locks.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/thread_registry.h"

int i2cFile_1 = -1;
int i2cFile_3 = -1;
int REARCAM_I2C_PORT = -1;

namespace {

const char* const kSendOpenError = "XAPPIF : I2C Send : open error";
const char* const kReadOpenError = "XAPPIF : I2C Read : open error";

// With 1 ms of sleep after each failed attempt, giving up takes at least 100 ms, and the caller is
// blocked for that time.
constexpr int kRetries = 100;

// A send found another one in flight (reported only).
int REENT_I2C_F = 0;  // guarded by _I2C_Mutex

// Both transfer buffers are sized for at most 4 value bytes, so each public path checks n here
// before send_on or read_on.
bool valid_length(int n) { return n >= 1 && n <= 4; }

// The kernel takes the 7-bit address: 0xD0 becomes 0x68.
__u16 bus_address(int addr) { return static_cast<__u16>(addr >> 1); }

// Sends the register byte and the value as one write message of n + 1 bytes. The caller must have
// checked n, since bytes has room for 5.
int send_on(int fd, int addr, int reg, uint32_t value, int n) {
  __u8 bytes[5];
  bytes[0] = static_cast<__u8>(reg);
  // For n = 2 and value 0x1234 the shifts are 8 and 0, so 0x12 goes out before 0x34.
  for (int i = 0; i < n; ++i) bytes[1 + i] = static_cast<__u8>(value >> (8 * (n - 1 - i)));
  struct i2c_msg msg = {bus_address(addr), 0, static_cast<__u16>(n + 1), bytes};
  struct i2c_rdwr_ioctl_data data = {&msg, 1};
  return plat::ioctl(fd, I2C_RDWR, &data) < 0 ? -1 : 0;
}

int read_on(int fd, int addr, int reg, int n) {
  __u8 reg_byte = static_cast<__u8>(reg);
  __u8 bytes[4] = {0, 0, 0, 0};
  // Both messages go in one ioctl, so the bus is not released between setting the register address
  // and reading from it.
  struct i2c_msg msgs[2] = {
      {bus_address(addr), 0, 1, &reg_byte},
      {bus_address(addr), I2C_M_RD, static_cast<__u16>(n), bytes},
  };
  struct i2c_rdwr_ioctl_data data = {msgs, 2};
  if (plat::ioctl(fd, I2C_RDWR, &data) < 0) return -1;
  uint32_t word = 0;
  // The opposite order to send_on: received bytes 0x12, 0x34 give 0x3412.
  for (int i = 0; i < n; ++i) word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return static_cast<int>(word);
}

// The node of a shared bus, opened for one transfer.
int open_shared(int bus) { return plat::open(bus == 2 ? "/dev/i2c-1" : "/dev/i2c-2", O_RDWR); }

// The descriptor of a camera-link bus (1 or 3).
int camera_link_fd(int bus) { return bus == 1 ? i2cFile_1 : i2cFile_3; }

// The thread's command is looked up only when the bus matches, so sends on other buses are never
// cut short by a pause.
bool rearcam_paused(int bus) {
  return bus == REARCAM_I2C_PORT && XApp_ThreadStatus_GetCmd(THREAD_ID_REARCAM_SERDES) == THREAD_CMD_PAUSE;
}

}  // namespace

int _XAppIf_I2C_SendWordExclusive(int fd, int addr, int reg, uint32_t value, int n) {
  // Also catches a camera-link transfer made before the set-up thread has opened the bus.
  if (fd < 0) {
    std::printf("%s\n", kSendOpenError);
    return -1;
  }
  if (!valid_length(n)) return -1;
  return send_on(fd, addr, reg, value, n);
}

int _XAppIf_I2C_ReadWordExclusive(int fd, int addr, int reg, int n) {
  if (fd < 0) {
    std::printf("%s\n", kReadOpenError);
    return -1;
  }
  if (!valid_length(n)) return -1;
  return read_on(fd, addr, reg, n);
}

int _XAppIf_I2C_SendWord(int bus, int addr, int reg, uint32_t value, int n) {
  if (bus < 0) return -1;
  if (bus == 1 || bus == 3) return _XAppIf_I2C_SendWordExclusive(camera_link_fd(bus), addr, reg, value, n);
  if (!valid_length(n)) return -1;
  _I2C_Mutex_IN();
  // Each path below clears the flag before unlocking, so finding it set would mean that two sends
  // were inside the lock at once.
  if (REENT_I2C_F) std::printf("!!!!!!!!!!!!!! REENT_I2C_F \n !!!!!!!!!!!!!!!!!!!");
  REENT_I2C_F = 1;
  int fd = open_shared(bus);
  if (fd < 0) {
    std::printf("%s\n", kSendOpenError);
    REENT_I2C_F = 0;
    _I2C_Mutex_OUT();
    return -1;
  }
  int result = send_on(fd, addr, reg, value, n);
  plat::close(fd);
  REENT_I2C_F = 0;
  _I2C_Mutex_OUT();
  return result;
}

int _XAppIf_I2C_ReadWord(int bus, int addr, int reg, int n) {
  if (bus < 0) return -1;
  if (bus == 1 || bus == 3) return _XAppIf_I2C_ReadWordExclusive(camera_link_fd(bus), addr, reg, n);
  if (!valid_length(n)) return -1;
  _I2C_Mutex_IN();
  int fd = open_shared(bus);
  if (fd < 0) {
    std::printf("%s\n", kReadOpenError);
    _I2C_Mutex_OUT();
    return -1;
  }
  int result = read_on(fd, addr, reg, n);
  plat::close(fd);
  _I2C_Mutex_OUT();
  return result;
}

int _XAppIf_I2C_SendWord_Retry(int bus, int addr, int reg, uint32_t value, int n) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    // Tested before each attempt, so a pause that arrives during the loop ends it too, without the
    // error message.
    if (rearcam_paused(bus)) return 1;
    if (_XAppIf_I2C_SendWord(bus, addr, reg, value, n) == 0) return 0;
    msleep(1);
  }
  std::printf("\033[1;33m ### I2C_SendWord_Retry Error(%x,%x,%x) !!!!!! \033[0m \n", static_cast<unsigned>(addr),
              static_cast<unsigned>(reg), value);
  return 1;
}

int _XAppIf_I2C_ReadWord_Retry(int bus, int addr, int reg, int expected, int n) {
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    // The value must be given in the read's byte order. A failed read returns -1 and is retried
    // like any other mismatch.
    if (_XAppIf_I2C_ReadWord(bus, addr, reg, n) == expected) return 0;
    msleep(1);
  }
  std::printf("\033[1;33m ### I2C_ReadWord_Retry Error(%x,%x,%x) !!!!!! \033[0m \n", static_cast<unsigned>(bus),
              static_cast<unsigned>(addr), static_cast<unsigned>(reg));
  return 1;
}

int XAppIf_I2C_VerifyRetrySend(int bus, int addr, int reg, uint32_t value, int n) {
  return _XAppIf_I2C_SendWord(bus, addr, reg, value, n);
}

void Debug_NVRAM_Test(void) {
  static uint32_t counter = 0xA5;
  std::printf(" XAppIf : nvram read pre : 0x%x \n", static_cast<unsigned>(_XAppIf_I2C_ReadWord(0, 0xD0, 12, 1)));
  // Only the low byte is sent: the 91st call writes 0xFF and the next one 0x00.
  _XAppIf_I2C_SendWord(0, 0xD0, 12, counter++, 1);
  std::printf(" XAppIf : nvram read post : 0x%x \n", static_cast<unsigned>(_XAppIf_I2C_ReadWord(0, 0xD0, 12, 1)));
}
