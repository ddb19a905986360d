// "/dev/clockctrl": the SoC's clock control, as far as the JPEG encoder's
// clock goes. Request 113 switches the clock on, 112 off, each with an int
// (read, not acted on); any other request fails with ENOTTY, an argument
// at address 0 with EFAULT. The clock's state is board state, read by the
// JPEG codec library stand-in.
#pragma once

#include <vector>

namespace sim::devices {

constexpr unsigned long kClockJpegOff = 112;
constexpr unsigned long kClockJpegOn = 113;

// Registers the node, clock off, trace empty, opens allowed.
void install_clock_control();

bool jpeg_clock_on();

// The requests taken since power-on, with their int.
struct ClockRequest {
  unsigned long request;
  int value;
  bool operator==(const ClockRequest&) const = default;
};
std::vector<ClockRequest> clock_requests();

// While on, opening the node fails with EACCES.
void refuse_clock_control_open(bool on);

}  // namespace sim::devices
