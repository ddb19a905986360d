// Shared between the display stand-in's files (kernel side).
#pragma once

#include <cstdint>

namespace hostk::bsp::display {

// The simulated physical memory [addr, addr + len), or null when any of it
// lies outside.
uint8_t* phys(uint64_t addr, uint64_t len);

// Power-on state of the vsync clock (real time, counts 0).
void reset_vsync();
// Power-on state of the scaler and the 2-D engine: open on no file.
void reset_engines();

}  // namespace hostk::bsp::display
