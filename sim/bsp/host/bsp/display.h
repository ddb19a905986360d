// Host side of the display controller stand-in: the panel and composite
// pictures as the read channels and mixers compose them, PNG files, the
// vsync clock for tests and a look at the latched channel state. Never
// included by module code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostk::bsp::display {

// Kernel (static I/O) addresses of the display controller's blocks; the
// physical block 0x72000000 + off is the same register at 0xF3000000 + off.
inline constexpr uint32_t kKernelBase = 0xF3000000u;
inline constexpr uint32_t kPhysBase = 0x72000000u;
inline constexpr uint32_t kDisp0 = 0xF3000000u, kDisp1 = 0xF3000100u;
inline constexpr uint32_t kLcdUi = 0xF3000400u, kLcdGui = 0xF3000500u, kLcdVideo = 0xF3000600u;
inline constexpr uint32_t kCvbsUi = 0xF3000800u, kCvbsGui = 0xF3000900u, kCvbsVideo = 0xF3000A00u;
inline constexpr uint32_t kLcdMixer = 0xF3001800u, kCvbsMixer = 0xF3001900u;
// The scan sizes of the two display devices.
inline constexpr unsigned kPanelWidth = 320, kPanelHeight = 480;
inline constexpr unsigned kCompositeWidth = 720, kCompositeHeight = 576;

// 8-bit R, G, B per pixel, rows top to bottom.
struct Image {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// The LCD as the user sees it: 480 x 320, the 320 x 480 scan turned 90
// degrees clockwise, composed now from the latched read channels and mixer.
Image panel_image();
// Display device 1's 720 x 576 picture, composed the same way.
Image composite_image();
// The scan of display device dev (0 or 1) as the controller reads it out.
Image scan_image(int dev);

// 0 or a negative errno.
int write_png(const Image& image, const std::string& host_path);
std::optional<Image> read_png(const std::string& host_path);

// From take_vsync on, refreshes happen only through step_vsync; release_vsync
// goes back to 60 refreshes a second of real time.
void take_vsync();
void release_vsync();
// n refreshes of device dev, one at a time: each waits (a few seconds at
// most, then gives up and returns false) until a thread waits in that
// device's vsync wait, then releases it.
bool step_vsync(int dev, unsigned n = 1);
uint64_t vsync_count(int dev);

// Power-on state (hostk::bsp::init calls it): registers, latches, the black
// boot picture the LCD video channel shows, the vsync clock released.
void reset();

// A read channel as the controller would read it out now (latched base
// addresses and enable, the rest as programmed).
struct ReadChannel {
  uint32_t base[3] = {0, 0, 0};  // Y (or RGB), Cb, Cr: physical
  unsigned width = 0, height = 0;
  unsigned format = 0;               // 24 YUV 4:2:0, 10 RGB565, 9 ARGB4444
  unsigned line_offset[2] = {0, 0};  // bytes per line: Y (or RGB), chroma
  unsigned xscale = 0, yscale = 0;
  bool interlaced = false;
  bool convert = false;  // YUV to RGB conversion on
  unsigned convert_mode = 0;
  bool alpha = false;  // ARGB4444 pixels blend by their alpha
  bool enabled = false;
};
ReadChannel read_channel(uint32_t kernel_addr);
// A mixer layer as latched (layer 1 UI/GUI, layer 2 video).
struct MixerLayer {
  unsigned x = 0, y = 0;
  bool key_on = false;
  uint32_t key = 0, mask = 0;  // 0x00RRGGBB
};
MixerLayer mixer_layer(uint32_t mixer_kernel_addr, unsigned layer);
// Display device dev's size and whether it is on.
struct Device {
  unsigned width = 0, height = 0;
  bool on = false;
};
Device device(int dev);

}  // namespace hostk::bsp::display
