/*
 * Simulates a motion sensor chip whose samples advance with bus reads instead of time. One Model
 * behind one lock holds the registers, the read pointer, the motion set by the test side and the
 * trace of samples served. A bus write sets the pointer and may store registers; a bus read first
 * decides whether a new sample is due and then copies bytes out. install_accelerometer() resets
 * the model before it puts the chip on the bus.
 */
#include "devices/accelerometer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "devices/board_config.h"
#include "devices/i2c_bus.h"

namespace sim::devices {
namespace {

constexpr uint8_t kRegId = 0x0F;
constexpr uint8_t kRegOutFirst = 0x28;  // x low; x high, y low ... z high follow
constexpr int kOutBytes = 6;
constexpr uint8_t kAutoIncrement = 0x80;
// A power of two, so that masking with kRegisters - 1 wraps an address.
constexpr int kRegisters = 128;
constexpr size_t kTraceLimit = 4096;
constexpr int kStepsPerG = 64;
constexpr int kVibrationHalfPeriod = 4;  // samples
constexpr int kShockHalf = 3;            // samples each way

// An axis of -1 means no shock. served counts the samples given so far and picks the half in
// force.
struct Shock {
  int axis = -1;
  int up = 0;    // steps above the rest for the first half
  int down = 0;  // steps below it for the second half (negative)
  int served = 0;
};

struct Model {
  AccelChip chip = AccelChip::kLis3dh;
  std::array<uint8_t, kRegisters> regs{};
  uint8_t pointer = 0;
  bool increment = false;

  std::array<int, 3> tilt{0, 0, kStepsPerG};
  int vibration = 0;  // steps
  Shock shock;

  bool sampled = false;  // a sample has begun
  // Bit n stands for register 0x28 + n. An overlap with a later read is what ends the sample.
  unsigned read_mask = 0;  // output bytes read in the current sample
  AccelSample current{};
  uint64_t next_index = 0;
  std::deque<AccelSample> trace;
};

std::mutex g_lock;
Model g_model;

// Steps of 1/64 g, rounded to the nearest; far-off values stay far off.
int steps(double g) { return static_cast<int>(std::lround(std::clamp(g, -100.0, 100.0) * kStepsPerG)); }

uint8_t chip_id(AccelChip c) { return c == AccelChip::kLis331 ? kLis331Id : kLis3dhId; }

bool is_output(int reg) { return reg >= kRegOutFirst && reg < kRegOutFirst + kOutBytes; }

// The motion of the sample about to begin. Called with the lock held.
AccelSample take_sample(Model& m) {
  AccelSample s{m.next_index++, {}};
  for (int axis = 0; axis < 3; ++axis) {
    int v = m.tilt[static_cast<size_t>(axis)];
    // The phase follows the sample index, not the moment vibration was set: indexes 0 to 3 add the
    // amplitude, 4 to 7 subtract it.
    if (m.vibration != 0) v += (s.index / kVibrationHalfPeriod) % 2 == 0 ? m.vibration : -m.vibration;
    if (m.shock.axis == axis) v += m.shock.served < kShockHalf ? m.shock.up : m.shock.down;
    s.h[static_cast<size_t>(axis)] = static_cast<int8_t>(std::clamp(v, -128, 127));
  }
  // Counted once per sample, after all three axes have used it; the sixth sample removes the
  // shock.
  if (m.shock.axis >= 0 && ++m.shock.served == 2 * kShockHalf) m.shock = Shock{};
  m.trace.push_back(s);
  if (m.trace.size() > kTraceLimit) m.trace.pop_front();
  return s;
}

uint8_t output_byte(const AccelSample& s, int reg) {
  const int i = reg - kRegOutFirst;
  // Even offsets are low bytes, odd ones high: 0x2B is offset 3, so it gives h[1], the high byte
  // of y.
  return i % 2 == 0 ? 0 : static_cast<uint8_t>(s.h[static_cast<size_t>(i / 2)]);
}

// Changes nothing, so accel_register() can look without starting a sample. The outputs read 0
// until the first sample; reg must be within 0 to 127.
uint8_t register_value(const Model& m, int reg) {
  if (reg == kRegId) return chip_id(m.chip);
  if (is_output(reg)) return m.sampled ? output_byte(m.current, reg) : 0;
  return m.regs[static_cast<size_t>(reg)];
}

class Accelerometer final : public I2cChip {
 public:
  bool write(const uint8_t* data, size_t len) override {
    if (len == 0) return true;
    std::lock_guard<std::mutex> g(g_lock);
    Model& m = g_model;
    m.pointer = data[0] & (kRegisters - 1);
    m.increment = (data[0] & kAutoIncrement) != 0;
    for (size_t i = 1; i < len; ++i) {
      // Data for a read-only register is dropped, but the pointer still moves on, so the bytes
      // after it land where they should.
      if (m.pointer != kRegId && !is_output(m.pointer)) m.regs[m.pointer] = data[i];
      advance(m);
    }
    return true;
  }

  bool read(uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(g_lock);
    Model& m = g_model;
    // The output bytes this read will take, to tell whether it begins the
    // next sample.
    unsigned touched = 0;
    uint8_t p = m.pointer;
    for (size_t i = 0; i < len && i < kRegisters; ++i) {
      if (is_output(p)) touched |= 1u << (p - kRegOutFirst);
      if (!m.increment) break;
      p = (p + 1) & (kRegisters - 1);
    }
    if (touched != 0 && (!m.sampled || (touched & m.read_mask) != 0)) {
      m.current = take_sample(m);
      m.sampled = true;
      m.read_mask = 0;
    }
    m.read_mask |= touched;
    for (size_t i = 0; i < len; ++i) {
      data[i] = register_value(m, m.pointer);
      advance(m);
    }
    return true;
  }

 private:
  static void advance(Model& m) {
    if (m.increment) m.pointer = (m.pointer + 1) & (kRegisters - 1);
  }
};

AccelChip configured_chip() {
  const std::string which = board_config_value("gsensor", "lis3dh");
  if (which == "lis3dh") return AccelChip::kLis3dh;
  if (which == "lis331") return AccelChip::kLis331;
  if (which == "none") return AccelChip::kNone;
  std::fprintf(stderr, "board: unknown gsensor \"%s\" in state/board.conf, fitting lis3dh\n", which.c_str());
  return AccelChip::kLis3dh;
}

}  // namespace

void install_accelerometer() {
  const AccelChip chip = configured_chip();
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_model = Model{};
    g_model.chip = chip;
  }
  if (chip == AccelChip::kNone)
    unregister_i2c_chip(kAccelBus, kAccelAddr7);
  else
    register_i2c_chip(kAccelBus, kAccelAddr7, std::make_shared<Accelerometer>());
}

AccelChip accel_chip() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_model.chip;
}

void accel_set_tilt(double x, double y, double z) {
  std::lock_guard<std::mutex> g(g_lock);
  g_model.tilt = {steps(x), steps(y), steps(z)};
}

void accel_set_vibration(double amplitude) {
  std::lock_guard<std::mutex> g(g_lock);
  g_model.vibration = std::abs(steps(amplitude));
}

void accel_shock(int axis, double strength) {
  if (axis < 0 || axis > 2) return;
  // The spread in whole steps, at least the strength asked for.
  const double size = std::min(std::fabs(strength), 100.0) * kStepsPerG;
  // The small subtraction keeps a rounding error just above a whole step from adding another. For
  // 1.01 g, 64.64 becomes 65, split into +33 and -32, which still lie 65 apart.
  const int spread = static_cast<int>(std::ceil(size - 1e-6));
  std::lock_guard<std::mutex> g(g_lock);
  g_model.shock = Shock{axis, (spread + 1) / 2, (spread + 1) / 2 - spread, 0};
}

uint8_t accel_register(uint8_t reg) {
  std::lock_guard<std::mutex> g(g_lock);
  return register_value(g_model, reg & (kRegisters - 1));
}

std::vector<AccelSample> accel_samples() {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_model.trace.begin(), g_model.trace.end()};
}

void clear_accel_trace() {
  std::lock_guard<std::mutex> g(g_lock);
  // The sample in course and the index count stay, so later samples carry on the numbering.
  g_model.trace.clear();
}

}  // namespace sim::devices
