#include "io/gsensor_chip.h"

#include <cstdio>

#include "io/hw_i2c.h"

std::atomic<int32_t> LIS331_Is_LIS3DHTR{0};

namespace {

constexpr int kBus = 0;
constexpr int kChip = 0x32;
constexpr int kRegWhoAmI = 0x0F;
constexpr int kIdLis331 = 0x32;
constexpr int kIdLis3dhtr = 0x33;

struct RegisterWrite {
  int reg;
  int value;
};

constexpr RegisterWrite kLis3dhtrSetUp[] = {{0x24, 0xC0}, {0x20, 0x57}, {0x24, 0x40}, {0x23, 0x08}, {0x2E, 0x80}};
constexpr RegisterWrite kLis331SetUp[] = {{0x20, 0x2F}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x00}, {0x24, 0x00}};
// Read before the LIS331's set-up; the value does not matter.
constexpr int kLis331RegReference = 0x25;

// The axes' registers: the LIS3DHTR's two-byte results, read from the low
// byte with auto-increment (bit 7), or the LIS331's high bytes alone.
constexpr int kLis3dhtrAxes[3] = {0xA8, 0xAA, 0xAC};
constexpr int kLis331Axes[3] = {0x29, 0x2B, 0x2D};

// Only the high data byte counts: taken as the top of a 12-bit two's
// complement number, 1024 to the g.
float axis_value(int high) {
  int n = (high & 0xFF) * 16;
  if (n & 0x800) n -= 4096;
  return static_cast<float>(n) / 1024.0f;
}

}  // namespace

int _XAppIf_GSensor_Init(void) {
  std::printf("GSensor Init..(%d)\n", 4);
  const int id = _XAppIf_I2C_ReadWord(kBus, kChip, kRegWhoAmI, 1);
  if (id != kIdLis331 && id != kIdLis3dhtr) {
    std::printf("GSensor LIS331 Not Found!!..\n");
    return 1;
  }
  // The set-up writes are not checked: a chip that gave its id takes them.
  if (id == kIdLis3dhtr) {
    LIS331_Is_LIS3DHTR = 1;
    std::printf("GSensor LIS3DHTR Found!!..\n");
    for (const RegisterWrite& w : kLis3dhtrSetUp) _XAppIf_I2C_SendWord(kBus, kChip, w.reg, w.value, 1);
  } else {
    LIS331_Is_LIS3DHTR = 0;
    std::printf("GSensor LIS331 Found!!..\n");
    _XAppIf_I2C_ReadWord(kBus, kChip, kLis331RegReference, 1);
    for (const RegisterWrite& w : kLis331SetUp) _XAppIf_I2C_SendWord(kBus, kChip, w.reg, w.value, 1);
  }
  return 0;
}

int _XAppIf_GSensor_Read(float* x, float* y, float* z, float* t) {
  const bool lis3dhtr = LIS331_Is_LIS3DHTR != 0;
  const int* regs = lis3dhtr ? kLis3dhtrAxes : kLis331Axes;
  float value[3];
  for (int axis = 0; axis < 3; ++axis) {
    const int word = _XAppIf_I2C_ReadWord(kBus, kChip, regs[axis], lis3dhtr ? 2 : 1);
    if (word < 0) {
      std::printf("Gsensor Read Fail!!!\n");
      return 1;
    }
    value[axis] = axis_value(lis3dhtr ? word >> 8 : word);
  }
  if (x) *x = value[0];
  if (y) *y = value[1];
  if (z) *z = value[2];
  if (t) *t = 0;
  return 0;
}
