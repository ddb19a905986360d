#include "io/hw_access.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hal/quince/hal_display_mux.h"
#include "io/hw_locks.h"
#include "plat/plat.h"
#include "qva/qva_sleep.h"
#include "system/watchdog.h"

namespace {

constexpr off_t kPeripheralBase = 0x74000000;
constexpr off_t kGpioBase = 0x74200000;
constexpr off_t kPwmTimerBase = 0x74300000;
constexpr off_t kPmuBase = 0x74400000;
constexpr off_t kDisplayBase = 0x72000000;
constexpr size_t kBlockSize = 16 * 1024;

// GPIO bank: 64 bytes per port; word n is at byte 4n of the bank.
constexpr int kPorts = 9;
constexpr int kPins = 32;
constexpr int kBankWords = 16;
constexpr int kWordLevel = 0;
constexpr int kWordOutputEnable = 1;
constexpr int kWordSet = 2;
constexpr int kWordClear = 3;
constexpr int kWordInputEnable = 9;
constexpr int kWordFunction = 12;  // 12 to 15, 4 bits per pin

constexpr size_t kDisplayCtrlWord = 0;
constexpr size_t kDisplayFormatWord = 0x400 / 4;

const char* const kGpioMapError = "XAppIf : GPIO : failed mmap /dev/mem ";

using Regs = volatile uint32_t*;

// "/dev/mem", opened by the first access and kept for the process's life.
// Any descriptor of 0 or more is open.
int ost_dev = -1;

// Register updates spelled out: compound assignment to volatile is
// deprecated in C++20.
void set_bits(volatile uint32_t& word, uint32_t mask) { word = word | mask; }
void clear_bits(volatile uint32_t& word, uint32_t mask) { word = word & ~mask; }

// Maps one block; the caller holds the register lock. Null on failure,
// after the message.
Regs map_block(off_t base, const char* map_error) {
  if (ost_dev < 0) {
    int fd = plat::open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0) {
      std::printf("XAppIf : GPIO : failed opening /dev/mem \n");
      return nullptr;
    }
    ost_dev = fd;
  }
  void* p = plat::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, ost_dev, base);
  if (p == MAP_FAILED) {
    std::printf("%s\n", map_error);
    return nullptr;
  }
  return static_cast<Regs>(p);
}

void unmap_block(Regs regs) { plat::munmap(const_cast<uint32_t*>(regs), kBlockSize); }

// One map, word operation and unmap under the register lock.
template <typename Op>
int with_block(off_t base, const char* map_error, Op op) {
  _HwRegAccess_Mutex_IN();
  Regs regs = map_block(base, map_error);
  if (regs == nullptr) {
    _HwRegAccess_Mutex_OUT();
    return -1;
  }
  op(regs);
  unmap_block(regs);
  _HwRegAccess_Mutex_OUT();
  return 0;
}

bool valid_line(int port, int pin) { return port >= 0 && port < kPorts && pin >= 0 && pin < kPins; }

// The bank of a line inside the mapped GPIO block.
Regs bank(Regs gpio, int port) { return gpio + port * kBankWords; }

void write_function(Regs b, int pin, int function) {
  volatile uint32_t& word = b[kWordFunction + pin / 8];
  const int shift = (pin % 8) * 4;
  word = (word & ~(0xFu << shift)) | ((static_cast<uint32_t>(function) & 0xFu) << shift);
}

template <typename Op>
int with_line(int port, int pin, Op op) {
  if (!valid_line(port, pin)) return -1;
  return with_block(kGpioBase, kGpioMapError, [&](Regs gpio) { op(bank(gpio, port), 1u << pin); });
}

// The settling wait of the reset sequence. The counter is volatile so the
// compiler keeps the loop.
void reset_settle_wait() {
  volatile int turns = 0;
  while (turns < 100000) turns = turns + 1;
}

int g_alpha_layer_calls = 0;  // guarded by the register lock

}  // namespace

int _XAppIf_GPIO_Get(int port, int pin) {
  int level = 0;
  int r = with_line(port, pin, [&](Regs b, uint32_t mask) { level = (b[kWordLevel] & mask) ? 1 : 0; });
  return r < 0 ? -1 : level;
}

int _XAppIf_GPIO_Set(int port, int pin, int value) {
  return with_line(port, pin, [&](Regs b, uint32_t mask) { b[value ? kWordSet : kWordClear] = mask; });
}

int _XAppIf_GPIO_SetDirection(int port, int pin, int output) {
  return with_line(port, pin, [&](Regs b, uint32_t mask) {
    write_function(b, pin, 0);
    if (output) {
      clear_bits(b[kWordInputEnable], mask);
      set_bits(b[kWordOutputEnable], mask);
    } else {
      clear_bits(b[kWordOutputEnable], mask);
      set_bits(b[kWordInputEnable], mask);
    }
  });
}

int _XAppIf_GPIO_SetFunction(int port, int pin, int function) {
  return with_line(port, pin, [&](Regs b, uint32_t) { write_function(b, pin, function); });
}

int _XApp_Get_ACCPIN_Status(void) { return _XAppIf_GPIO_Get(8, 2); }

void _XAppIf_IoPort_Init(void) {
  // The I2C lock exists before any thread may race for it.
  _I2C_Mutex_IN();
  _I2C_Mutex_OUT();
  _XAppIf_GPIO_Set(4, 27, 0);  // rear-camera link power off
  _XAppIf_GPIO_SetDirection(0, 15, 1);  // GPS receiver power on
  _XAppIf_GPIO_Set(0, 15, 1);
  _XAppIf_GPIO_SetDirection(4, 26, 0);  // serializer lock signal
  _XAppIf_GPIO_Set(4, 26, 0);
  _XAppIf_GPIO_SetDirection(8, 2, 0);  // ACC
}

int _XAppIf_LCD_BL_PinFunction(int function) { return _XAppIf_GPIO_SetFunction(6, 5, function); }

int _XAppIf_HwTMR_LCD_BL_Set(int level) {
  int failed = 0;
  if (level == 0 || level >= 255) {
    // Off or full: a plain level on the drive line, no timer.
    const int on = level != 0;
    failed |= _XAppIf_GPIO_Set(6, 5, on);
    failed |= _XAppIf_LCD_BL_PinFunction(0);
    failed |= _XAppIf_GPIO_Set(4, 28, on);
    return failed ? -1 : 0;
  }
  // Any other level, negative ones too, is a PWM duty of at least 16/255.
  if (level < 16) level = 16;
  const uint32_t compare = static_cast<uint32_t>(level) | 7u;  // three low bits always set
  failed |= with_block(kPwmTimerBase, "XAppIf : HwTMR : failed mmap /dev/mem ", [&](Regs tmr) {
    tmr[2] = 255;  // period
    tmr[0] = 0x105;
    tmr[3] = compare;
    tmr[0] = 0x105;
  });
  failed |= _XAppIf_LCD_BL_PinFunction(7);
  failed |= _XAppIf_GPIO_Set(4, 28, 1);
  return failed ? -1 : 0;
}

int _XAppIf_AlphaLayerTest(int mode) {
  _HwRegAccess_Mutex_IN();
  std::printf("Accumulated_OPEN_HANDLE : %d\n", g_alpha_layer_calls++);
  Regs disp = map_block(kDisplayBase, kGpioMapError);
  if (disp == nullptr) {
    _HwRegAccess_Mutex_OUT();
    return 0;
  }
  uint32_t word = disp[kDisplayFormatWord] & 0xFEFF77E0u;
  word |= mode == 0 ? 0x0Au : 0x01008809u;
  disp[kDisplayFormatWord] = word;
  unmap_block(disp);
  _HwRegAccess_Mutex_OUT();
  return 1;
}

int _ChangeFB_RGB565(void) { return _XAppIf_AlphaLayerTest(0); }
int _ChangeFB_ARGB444(void) { return _XAppIf_AlphaLayerTest(1); }

int _XApp_SocSoftReset(int count) {
  // Kept for good: no other thread changes a register while the reset is
  // pending.
  _HwRegAccess_Mutex_IN();
  std::printf(" _XApp_SocSoftReset (%d ms)\n", count * 5);
  for (;;) {
    Regs pmu = map_block(kPmuBase, "XAppIf : HwPMU : failed mmap /dev/mem ");
    if (pmu == nullptr) {
      // No reset is pending after all: leave the registers to the others.
      _HwRegAccess_Mutex_OUT();
      return -1;
    }
    clear_bits(pmu[4], 3u << 28);
    pmu[23] = 0;
    for (int word = 25; word <= 29; ++word) {
      reset_settle_wait();
      pmu[word] = 0;
    }
    reset_settle_wait();
    set_bits(pmu[3], 1u << 30);
    set_bits(pmu[3], 1u << 28);
    set_bits(pmu[3], 1u << 29);
    set_bits(pmu[3], 1u << 31);
    reset_settle_wait();
    clear_bits(pmu[1], 1u << 31);
    pmu[1] = (pmu[1] & 0xFFFF0000u) | (static_cast<uint32_t>(count) & 0xFFFFu);
    set_bits(pmu[1], 1u << 31);
    unmap_block(pmu);
    msleep(static_cast<int64_t>(count) * 5 + 50);
    std::printf("????????????? _XApp_SocSoftReset Fail ???????????????\n");
    std::printf(" _XApp_SocSoftReset (%d ms)\n", count * 5);
  }
}

void _XApp_System_PowerOff(void) {
  WdtKeepAlive(10);
  _XAppIf_GPIO_Set(6, 16, 0);
}

int _XAppIf_CpuFreq_Scailing(int on) {
  _HwRegAccess_Mutex_IN();
  Regs base = map_block(kPeripheralBase, kGpioMapError);
  if (base == nullptr) {
    _HwRegAccess_Mutex_OUT();
    return 0;
  }
  Regs disp = map_block(kDisplayBase, kGpioMapError);
  if (disp == nullptr) {
    unmap_block(base);
    _HwRegAccess_Mutex_OUT();
    return 0;
  }
  hal_display_enable_mux(on);
  std::printf(" DCTRL(%x) : %x \n", static_cast<unsigned>(kDisplayCtrlWord), disp[kDisplayCtrlWord]);
  if (on) {
    set_bits(disp[kDisplayCtrlWord], 1u);
  } else {
    clear_bits(disp[kDisplayCtrlWord], 1u);
  }
  std::printf(" new DCTRL(%x) : %x \n", static_cast<unsigned>(kDisplayCtrlWord), disp[kDisplayCtrlWord]);
  std::printf(" DCTRL(%x) : %x \n", static_cast<unsigned>(kDisplayFormatWord), disp[kDisplayFormatWord]);
  clear_bits(disp[kDisplayFormatWord], 1u);
  std::printf(" new DCTRL(%x) : %x \n", static_cast<unsigned>(kDisplayFormatWord), disp[kDisplayFormatWord]);
  unmap_block(disp);
  unmap_block(base);
  _HwRegAccess_Mutex_OUT();
  return 1;
}

void _XAppIf_LCD_BrightCtrl(void) {}
