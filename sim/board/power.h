// The board's power: it stays powered while its supply is on or the
// power-hold line (GPIO 6/16) is high. Releasing the hold with the supply off
// ends the process with status 0; the reset line to the sub-microcontroller
// (GPIO 5/28) driven high with the supply on starts the program again, as a
// new boot on the same sandbox, in the same process.
#pragma once

#include <functional>

namespace sim::board {

// Watches the two lines. A restart runs argv[0] again, with envp.
void power_init(char** argv, char** envp);
// Runs just before the board goes off (the process ends), in the thread
// that switched it off; several run in the order they were given.
void at_power_down(std::function<void()> last_words);

bool supply_on();
// Cutting the supply also posts the power-off message (201) to the power
// loop, as the supply report of the device monitor leads to.
void set_supply(bool on);
// Posts the reset message (202) to the power loop.
void request_reset();
// Supply and power hold gone at the same instant: the process ends at once,
// with no shutdown and nothing of the page cache written back.
[[noreturn]] void power_cut();

// Cuts the supply after the given seconds (the run's --seconds).
void cut_supply_after(int seconds);
// SIGINT and SIGTERM sent to the run cut the supply. Call before any thread
// starts, so that every thread inherits the blocked signals.
void route_stop_signals();

}  // namespace sim::board
