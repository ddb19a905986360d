// The display output nodes beside the multiplexer: the framebuffer
// "/dev/fb0" (the 320 x 480 portrait panel at 16 bits per pixel, RGB565;
// two screens, the first 4 * 320 * 480 bytes of the reserved region
// "fb_video"), the overlay "/dev/overlay" and the composite output
// "/dev/composite".
//
// fb0 answers FBIOGET_FSCREENINFO and FBIOGET_VSCREENINFO and maps its
// screens (offset and length within them, shared with the physical memory
// the display controller reads). The set-up requests the recorder sends
// (uapi/qv_output.h) succeed: framebuffer 33, 80, 81, 96, 97; overlay 50,
// 60; composite 10, 20, 30. Requests 80 and 81 switch the LCD's UI read
// channel of the display controller on and off (with the mixer's update, so
// the panel shows the change at once); the others leave the controller as
// it is. The trace keeps each request with its argument. A record argument
// at address 0 fails with EFAULT, any other request with ENOTTY (neither is
// traced).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::devices {

inline constexpr unsigned kFbWidth = 320, kFbHeight = 480, kFbScreens = 2;
inline constexpr unsigned kFbBytes = kFbWidth * kFbHeight * 2 * kFbScreens;

// Registers the three nodes; empty trace.
void install_display_outputs();

// One request as the driver took it: the int argument (33, 96, 97), the
// record's words (overlay window, composite mode {on, pal}, hdmi_display),
// or nothing (80, 81, 60).
struct OutputRequest {
  std::string node;
  unsigned long request;
  std::vector<int32_t> words;
  bool operator==(const OutputRequest&) const = default;
};
// Since install or the last clear, oldest first.
std::vector<OutputRequest> output_trace();
void clear_output_trace();

}  // namespace sim::devices
