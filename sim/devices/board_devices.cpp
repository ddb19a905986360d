/*
 * Brings up the whole set of simulated devices in one call and empties their traces in another.
 */
#include "devices/board_devices.h"

#include "devices/accelerometer.h"
#include "devices/audio_codec.h"
#include "devices/clock_control.h"
#include "devices/dev_mem.h"
#include "devices/display_outputs.h"
#include "devices/i2c_bus.h"
#include "devices/keys.h"
#include "devices/soc_registers.h"

namespace sim::devices {

void install_board_devices() {
  reset_registers();
  install_dev_mem();
  install_clock_control();
  install_keys();
  // The buses must exist before the accelerometer and the codec, which register themselves as
  // chips on bus 2.
  install_i2c_buses();
  install_accelerometer();
  install_audio_codec();
  install_display_outputs();
}

void clear_device_traces() {
  clear_register_traces();
  clear_i2c_trace();
  clear_accel_trace();
  clear_key_trace();
  clear_output_trace();
}

}  // namespace sim::devices
