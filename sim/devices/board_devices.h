// The simulated board's device nodes behind plat:: calls.
#pragma once

namespace sim::devices {

// Registers "/dev/mem", "/dev/clockctrl" (clock off), "/dev/i2c-0" to "/dev/i2c-3" and the display
// outputs ("/dev/fb0", "/dev/overlay", "/dev/composite") and puts their
// models in the power-on state: registers reset, board inputs idle (keys
// released), on "/dev/i2c-2" the accelerometer that the board configuration
// names and the audio codec, no other I2C chips, traces empty. Listeners
// stay registered.
void install_board_devices();
// Empties every device trace.
void clear_device_traces();

}  // namespace sim::devices
