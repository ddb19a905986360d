// The SoC's register blocks behind "/dev/mem": the GPIO controller, the PWM
// timer, the power-management unit, the display controller, the JPEG encoder
// and the block at the bottom of the peripheral area, 16 KiB each at their physical bases. Addresses are physical byte addresses of 32-bit
// words. All words read 0 at power-on, the display controller's excepted.
//
// GPIO: the bank words (9 banks of 64 bytes) behave as the GPIO model says;
// the rest of the block is plain storage. Power-management unit: writing
// bit 31 of word 1 requests a soft reset with the count in bits 0-15; the
// bit reads back as 0 once the request is taken. Display controller: a view
// of the display model's register file (sim/bsp/display/regs.h), which the
// kernel's display functions program too; power-on is the model's. PWM
// timer, the peripheral-area block and the JPEG encoder's block: plain
// storage.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim::devices {

constexpr uint32_t kGpioBlock = 0x74200000;
constexpr uint32_t kPwmTimerBlock = 0x74300000;
constexpr uint32_t kPmuBlock = 0x74400000;
constexpr uint32_t kDisplayBlock = 0x72000000;
constexpr uint32_t kPeripheralBaseBlock = 0x74000000;
constexpr uint32_t kJpegEncoderBlock = 0x75300000;
constexpr uint32_t kRegisterBlockSize = 16 * 1024;

// Whether [addr, addr + len) lies inside one modelled block.
bool registers_modelled(uint64_t addr, uint64_t len);
// A word as the SoC gives it (0 outside the blocks).
uint32_t read_register(uint32_t addr);
struct RegisterWrite {
  uint32_t addr;
  uint32_t value;
  bool operator==(const RegisterWrite&) const = default;
};
// A write as the SoC takes it (ignored outside the blocks).
void write_register(uint32_t addr, uint32_t value);
// Writes that land together, as one mapping's stores do at its unmap: they
// take effect in order, and a soft reset they request comes after the last.
void write_registers(const std::vector<RegisterWrite>& writes);

// Trace of the register writes since power-on, oldest first (the latest
// few thousand).
std::vector<RegisterWrite> register_writes();


// The soft reset requests taken since power-on (their counts), and a
// listener called with each one, outside the model's lock. What a reset
// does to the board is the power model's business.
std::vector<uint32_t> soc_reset_requests();
using SocResetListener = std::function<void(uint32_t count)>;
int on_soc_reset(SocResetListener listener);
void remove_soc_reset_listener(int id);

// Power-on state of every block (GPIO included); traces emptied, listeners
// kept.
void reset_registers();
void clear_register_traces();

}  // namespace sim::devices
