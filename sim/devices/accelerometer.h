// The accelerometer (G-sensor) on "/dev/i2c-2" at 7-bit address 0x19
// (0x32 in the recorder's 8-bit form), and the board's motion it senses.
//
// The fitted chip is the board configuration's "gsensor" entry:
// "lis3dh" (the default; register 0x0F answers 0x33), "lis331" (0x32) or
// "none" (nothing answers at the address).
//
// Registers: 128 bytes. The register byte a write starts with sets the
// pointer to its bits 0-6; its bit 7 asks for auto-increment (0xA8 is 0x28
// with it), without which every byte of the message goes to or comes from
// the same register. 0x0F (the chip id) and the axis outputs 0x28 to 0x2D
// (x, y, z, low byte first) are read-only; the others store what is written
// (the set-up the recorder gives the chip) and read back.
//
// Samples: the outputs hold one sample of the motion. A read that touches
// an output byte already read since the sample began starts the next
// sample, so a reader taking x, y and z in turn gets one sample per turn;
// samples are counted by reads, never by time. The high byte of an axis is
// h = round(v * 64) for v in g, clamped to -128..127 (-2.0 to +1.984 g);
// the low byte is 0.
//
// Motion, all in steps of 1/64 g per axis, added and then clamped:
// - tilt (x, y, z): the steady part; 0, 0, 1 g at power-on.
// - vibration of amplitude A on every axis: +A for 4 samples, then -A for
//   4, and so on, so averaging two neighbouring samples still spreads over
//   2A within a second. 0 stops it.
// - a shock of strength S on one axis, from the next sample on: +S/2 for 3
//   samples, then -S/2 for 3 (S taken up to the next step of 1/64 g), so
//   the average of neighbouring samples spreads over S within a second as
//   long as the chip's range holds it. A new shock replaces one in course.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::devices {

constexpr int kAccelBus = 2;  // "/dev/i2c-2"
constexpr int kAccelAddr7 = 0x19;
constexpr uint8_t kLis3dhId = 0x33;
constexpr uint8_t kLis331Id = 0x32;

enum class AccelChip { kLis3dh, kLis331, kNone };

// Reads the board configuration, puts the chip at power-on (registers
// cleared, tilt 0, 0, 1 g, no vibration, no shock, no sample yet, trace
// empty) and registers it on its bus unless none is fitted. Call after the
// buses are installed.
void install_accelerometer();
AccelChip accel_chip();

void accel_set_tilt(double x, double y, double z);
void accel_set_vibration(double amplitude);
// axis: 0 x, 1 y, 2 z (others are ignored); strength in g (negative is
// taken as its size).
void accel_shock(int axis, double strength);

// A stored register (the id and output registers as a read gives them
// now, without starting a sample).
uint8_t accel_register(uint8_t reg);

// The samples served since power-on, oldest first (the latest few
// thousand): index counts from 0; h the high bytes of x, y, z.
struct AccelSample {
  uint64_t index;
  std::array<int8_t, 3> h;
  double g(int axis) const { return h[static_cast<std::size_t>(axis)] / 64.0; }
  bool operator==(const AccelSample&) const = default;
};
std::vector<AccelSample> accel_samples();
void clear_accel_trace();

}  // namespace sim::devices
