// The clocks of the board's sound card.
//
// Positions in a stream advance with the host's monotonic clock; time stamps
// are on the board clock (the recorder's wall clock, plat's board-wide offset
// over the host clock). A process that hosts the board exports the board
// clock under kBoardClockSymbol (sim_sound_export_board_clock in CMake); in
// any other process the board clock is the host's wall clock.
#pragma once

#include <cstdint>

namespace sim::sound {

inline constexpr const char* kBoardClockSymbol = "sim_sound_board_clock_us";

// Microseconds since the epoch on the board clock.
int64_t board_now_us();
// Nanoseconds on the host's monotonic clock.
int64_t monotonic_now_ns();

}  // namespace sim::sound
