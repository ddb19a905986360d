// The display controller's register block: the one place its word layout is
// written down, and the register file itself. The kernel's KDPC functions
// (kernel address 0xF3000000 + off) and "/dev/mem" (physical 0x72000000 +
// off) read and write the same words here. No kernel dependency, so the
// "/dev/mem" view links it without the kernel.
//
// Layout (byte offsets in the 16 KiB block):
//   display device d (0 LCD, 1 composite) at 0x100 * d:
//     +0x00 control: bit 0 on
//     +0x04 size: width in bits 0-15, height in bits 16-31
//   read channel c (0 UI, 1 GUI, 2 video) of device d at 0x400 + 0x400 * d + 0x100 * c:
//     +0x00 control: bits 0-4 format (24 YUV 4:2:0, 10 RGB565, 9 ARGB4444),
//           bits 11 and 15 alpha select, bit 24 alpha enable (ARGB4444 pixels
//           blend by their alpha), bit 16 colour conversion, bits 17-18 its
//           mode, bit 20 interlaced, bit 28 enable
//     +0x04 size: width in bits 0-15, height in bits 16-31
//     +0x08 line offset in bytes: Y or RGB in bits 0-15, chroma in bits 16-31
//     +0x0C scale: x in bits 0-7, y in bits 8-15 (read every 2^n-th pixel or line)
//     +0x10, +0x14, +0x18 base addresses: Y (or RGB), Cb, Cr (physical)
//   mixer of device d at 0x1800 + 0x100 * d, layer l (0-3) at +0x10 * l:
//     +0x00 position: x in bits 0-15, y in bits 16-31
//     +0x04 colour key: bit 31 on, bits 0-23 key 0xRRGGBB
//     +0x08 key mask: bits 0-23 0xRRGGBB
// Layer 1 carries the UI and GUI read channels, layer 2 the video channel.
//
// The mixer's layer words and the read channels' base addresses and enable
// bits take effect when the mixer is updated (latch); everything else takes
// effect as written.
#pragma once

#include <array>
#include <cstdint>

#include "bsp/display.h"

namespace hostk::bsp::display::regs {

inline constexpr uint32_t kBlockSize = 0x4000;
inline constexpr uint32_t kWords = kBlockSize / 4;
inline constexpr int kDevices = 2;
inline constexpr int kChannels = 3;  // per device
inline constexpr int kUi = 0, kGui = 1, kVideo = 2;
inline constexpr unsigned kLayers = 4;
inline constexpr unsigned kUiLayer = 1, kVideoLayer = 2;

constexpr uint32_t disp(int d) { return 0x100u * static_cast<uint32_t>(d); }
inline constexpr uint32_t kDispCtrl = 0x00, kDispSize = 0x04;
inline constexpr uint32_t kDispOn = 1u << 0;

constexpr uint32_t rdma(int d, int c) {
  return 0x400u + 0x400u * static_cast<uint32_t>(d) + 0x100u * static_cast<uint32_t>(c);
}
inline constexpr uint32_t kRdmaCtrl = 0x00, kRdmaSize = 0x04, kRdmaOffset = 0x08, kRdmaScale = 0x0C;
constexpr uint32_t kRdmaBase(int plane) { return 0x10u + 4u * static_cast<uint32_t>(plane); }
inline constexpr uint32_t kFormatMask = 0x1Fu;
inline constexpr uint32_t kAlphaEnable = 1u << 24;
inline constexpr uint32_t kConvertOn = 1u << 16;
inline constexpr uint32_t kConvertModeShift = 17, kConvertModeMask = 3u << kConvertModeShift;
inline constexpr uint32_t kInterlaced = 1u << 20;
inline constexpr uint32_t kEnable = 1u << 28;

constexpr uint32_t wmix(int d) { return 0x1800u + 0x100u * static_cast<uint32_t>(d); }
constexpr uint32_t kLayer(unsigned l) { return 0x10u * l; }
inline constexpr uint32_t kLayerPos = 0x00, kLayerKey = 0x04, kLayerMask = 0x08;
inline constexpr uint32_t kKeyOn = 1u << 31;
inline constexpr uint32_t kRgbMask = 0x00FFFFFFu;

// Read channel format codes.
inline constexpr unsigned kFmtArgb4444 = 9, kFmtRgb565 = 10, kFmtYuv420 = 24;

constexpr uint32_t pack(unsigned lo, unsigned hi) { return (lo & 0xFFFFu) | (hi & 0xFFFFu) << 16; }
constexpr unsigned lo16(uint32_t w) { return w & 0xFFFFu; }
constexpr unsigned hi16(uint32_t w) { return w >> 16; }

// The black picture the LCD video channel shows at power-on (320 x 480 YUV
// 4:2:0), in the boot loader's memory outside the reserved regions.
inline constexpr uint32_t kBootPicture = 0x84300000u;

// Both the programmed words and the latched copy, as one consistent view.
struct Snapshot {
  std::array<uint32_t, kWords> words;
  std::array<uint32_t, kWords> latched;
};

// offset: byte offset in the block (word aligned; others are rounded down,
// those outside the block ignored / read 0).
uint32_t read(uint32_t offset);
void write(uint32_t offset, uint32_t value);
// Replaces the bits in mask with value's, as one step.
void update(uint32_t offset, uint32_t mask, uint32_t value);
// The mixer of device d takes its layers' words and its read channels'
// base addresses and enables for the next refresh.
void latch(int d);
Snapshot snapshot();
// Power-on state: LCD 320 x 480 and composite 720 x 576 on, the LCD video
// channel showing the boot picture, the LCD's UI channel off (control word
// 0) but sized for the 320 x 480 16-bit surface, the LCD's UI layer keyed
// on magenta (RGB565 0xF81F), all of it latched.
void power_on();

// Which block a kernel address (0xF3000000 + off) names; false for others.
bool disp_at(uint32_t kernel_addr, int* d);
bool rdma_at(uint32_t kernel_addr, int* d, int* c);
bool wmix_at(uint32_t kernel_addr, int* d);

// The snapshot read as the controller reads it out.
ReadChannel channel(const Snapshot& s, int d, int c);
MixerLayer layer(const Snapshot& s, int d, unsigned l);
Device device(const Snapshot& s, int d);

}  // namespace hostk::bsp::display::regs
