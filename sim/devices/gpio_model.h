// The SoC's GPIO lines as the rest of the simulated board sees them.
//
// Nine banks (ports 0 to 8) of 32 lines. A line's level is its output
// latch while it is an output, else what the board drives on it. At power-on
// every line is an input; the board holds the three keys 4/14, 4/15, 4/16
// high (not pressed) and the ignition line 8/2 high (on), the others low.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace sim::devices {

constexpr int kGpioPorts = 9;
constexpr int kGpioPins = 32;

// The line's level (0 or 1), or -1 for a line outside the banks.
int gpio_level(int port, int pin);
// The board drives an input line (keys, ignition, link lock). It shows in
// the line's level while the SoC does not drive the line itself.
void set_gpio_input(int port, int pin, int level);

// Called with each change of a driven line's level (an output whose level
// changes, or a line becoming an output at another level), on the thread
// that wrote the register and outside the model's lock. That thread may
// hold the recorder's register lock: a listener must not reach the registers
// through the recorder. Returns an id for remove_gpio_listener.
using GpioListener = std::function<void(int port, int pin, int level)>;
int on_gpio_change(GpioListener listener);
void remove_gpio_listener(int id);

// Trace of the driven lines' level changes since power-on, oldest first
// (the latest few thousand).
struct LineChange {
  int port;
  int pin;
  int level;
  bool operator==(const LineChange&) const = default;
};
std::vector<LineChange> gpio_changes();

// ---- for the register model ---------------------------------------------------
// Words of a bank as the SoC gives them: word 0 the levels, words 2 and 3
// (set and clear) read as 0.
uint32_t gpio_read_word(int port, int word);
// A write to a bank word: set and clear act on the output latch, word 0 is
// read-only, the others are stored.
void gpio_write_word(int port, int word, uint32_t value);
// Power-on state; the trace is emptied, listeners stay.
void gpio_reset();
void gpio_clear_trace();

}  // namespace sim::devices
