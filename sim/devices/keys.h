// The board's three keys, on GPIO port 4, active low (a pressed key pulls
// its line to 0, a released one leaves it high):
//   31 snapshot     4/14
//   32 manual event 4/15
//   33 parking      4/16
// The recorder samples them every 50 ms, so a press holds its key down for
// kKeyPressHold (four samples) before a board thread lets it go.
#pragma once

#include <chrono>
#include <vector>

namespace sim::devices {

constexpr std::chrono::milliseconds kKeyPressHold{200};

// The key's GPIO line on port 4, or -1 for a code that is no key.
int key_pin(int code);

// Each returns false, doing nothing, for a code that is no key.
// Pushes the key now and lets it go kKeyPressHold later; returns at once.
bool press_key(int code);
// Holds the key down until key_up (a pending release is dropped).
bool key_down(int code);
// Lets the key go now (a pending release is dropped).
bool key_up(int code);

// The keys' changes since power-on, oldest first (the latest few
// thousand); a push or release of a key already in that state is none.
struct KeyChange {
  int code;
  bool down;
  bool operator==(const KeyChange&) const = default;
};
std::vector<KeyChange> key_changes();

// Power-on: every key released, nothing pending, releases timed by the
// host's monotonic clock, trace empty, the three lines high.
void install_keys();
void clear_key_trace();

// For tests: releases wait for step_key_clock instead of the host's clock,
// until the next install_keys (releases pending now are dropped). A step
// lets go, before it returns, every key whose release has come.
void use_stepped_key_clock();
void step_key_clock(std::chrono::milliseconds step);

}  // namespace sim::devices
