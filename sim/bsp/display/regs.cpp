/*
 * Holds the register words twice, as programmed and as latched, behind a single mutex. Writes
 * change only the programmed words; latch copies the mixer words, base addresses and enable bits
 * across, and power-on fills both copies. Readers take a snapshot under the lock and decode it
 * afterwards without locking, choosing for each field the copy that is in effect.
 */
#include "regs.h"

#include <mutex>

namespace hostk::bsp::display::regs {
namespace {

struct File {
  std::mutex lock;
  Snapshot s{};
  File() { set_power_on(); }
  // Takes no lock itself: the constructor runs before the object is shared, and power_on holds the
  // lock.
  void set_power_on() {
    s.words = {};
    s.words[(disp(0) + kDispCtrl) / 4] = kDispOn;
    s.words[(disp(0) + kDispSize) / 4] = pack(kPanelWidth, kPanelHeight);
    s.words[(disp(1) + kDispCtrl) / 4] = kDispOn;
    s.words[(disp(1) + kDispSize) / 4] = pack(kCompositeWidth, kCompositeHeight);
    const uint32_t video = rdma(0, kVideo);
    s.words[(video + kRdmaCtrl) / 4] = kFmtYuv420 | kConvertOn | kEnable;
    s.words[(video + kRdmaSize) / 4] = pack(kPanelWidth, kPanelHeight);
    s.words[(video + kRdmaOffset) / 4] = pack(kPanelWidth, kPanelWidth / 2);
    s.words[(video + kRdmaBase(0)) / 4] = kBootPicture;
    // Cb follows the 153600 luma bytes, at 0x84325800. Cr follows another quarter of that, 192000
    // bytes in, at 0x8432EE00.
    s.words[(video + kRdmaBase(1)) / 4] = kBootPicture + kPanelWidth * kPanelHeight;
    s.words[(video + kRdmaBase(2)) / 4] = kBootPicture + kPanelWidth * kPanelHeight * 5 / 4;
    // The UI channel is laid out for the portrait 16-bit surface but off, its
    // format left to the recorder's format word.
    s.words[(rdma(0, kUi) + kRdmaSize) / 4] = pack(kPanelWidth, kPanelHeight);
    s.words[(rdma(0, kUi) + kRdmaOffset) / 4] = pack(kPanelWidth * 2, 0);
    const uint32_t ui = wmix(0) + kLayer(kUiLayer);
    s.words[(ui + kLayerKey) / 4] = kKeyOn | 0xFF00FFu;
    // Keeps the top 5, 6 and 5 bits of red, green and blue, the precision of RGB565.
    s.words[(ui + kLayerMask) / 4] = 0xF8FCF8u;
    // Must come last, so that the latched copy gets every word set above without waiting for a
    // latch.
    s.latched = s.words;
  }
};

// Created on first use and never deleted, so it stays valid for callers that run during program
// exit.
File& file() {
  static auto* f = new File;
  return *f;
}

bool index_of(uint32_t offset, uint32_t* index) {
  if (offset >= kBlockSize) return false;
  *index = offset / 4;
  return true;
}

}  // namespace

uint32_t read(uint32_t offset) {
  uint32_t i;
  if (!index_of(offset, &i)) return 0;
  File& f = file();
  std::lock_guard<std::mutex> g(f.lock);
  return f.s.words[i];
}

void write(uint32_t offset, uint32_t value) { update(offset, ~0u, value); }

void update(uint32_t offset, uint32_t mask, uint32_t value) {
  uint32_t i;
  if (!index_of(offset, &i)) return;
  File& f = file();
  std::lock_guard<std::mutex> g(f.lock);
  // Merging under the lock keeps two callers that change different bits of one word from losing
  // each other's change.
  f.s.words[i] = (f.s.words[i] & ~mask) | (value & mask);
}

void latch(int d) {
  if (d < 0 || d >= kDevices) return;
  File& f = file();
  std::lock_guard<std::mutex> g(f.lock);
  for (unsigned l = 0; l < kLayers; ++l)
    for (uint32_t w : {kLayerPos, kLayerKey, kLayerMask}) {
      // Byte offset to word index: the key of layer 1 on device 0 is at 0x1800 + 0x10 + 0x04 =
      // 0x1814, word 0x605.
      const uint32_t i = (wmix(d) + kLayer(l) + w) / 4;
      f.s.latched[i] = f.s.words[i];
    }
  for (int c = 0; c < kChannels; ++c) {
    for (int p = 0; p < 3; ++p) {
      const uint32_t i = (rdma(d, c) + kRdmaBase(p)) / 4;
      f.s.latched[i] = f.s.words[i];
    }
    const uint32_t i = (rdma(d, c) + kRdmaCtrl) / 4;
    // Only the enable bit moves. The other control bits count as written, and channel() reads them
    // from the programmed words.
    f.s.latched[i] = (f.s.latched[i] & ~kEnable) | (f.s.words[i] & kEnable);
  }
}

Snapshot snapshot() {
  File& f = file();
  std::lock_guard<std::mutex> g(f.lock);
  return f.s;
}

void power_on() {
  File& f = file();
  std::lock_guard<std::mutex> g(f.lock);
  f.set_power_on();
}

// Matches a block's first address only, not registers inside it, and leaves *d untouched on false.
bool disp_at(uint32_t kernel_addr, int* d) {
  for (int i = 0; i < kDevices; ++i)
    if (kernel_addr == kKernelBase + disp(i)) {
      *d = i;
      return true;
    }
  return false;
}

bool rdma_at(uint32_t kernel_addr, int* d, int* c) {
  for (int i = 0; i < kDevices; ++i)
    for (int j = 0; j < kChannels; ++j)
      if (kernel_addr == kKernelBase + rdma(i, j)) {
        *d = i;
        *c = j;
        return true;
      }
  return false;
}

bool wmix_at(uint32_t kernel_addr, int* d) {
  for (int i = 0; i < kDevices; ++i)
    if (kernel_addr == kKernelBase + wmix(i)) {
      *d = i;
      return true;
    }
  return false;
}

// Mixes both copies: base addresses and enable come from the latched words, all else from the
// programmed ones. d and c aren't checked, so the caller must keep them in range.
ReadChannel channel(const Snapshot& s, int d, int c) {
  const uint32_t b = rdma(d, c) / 4;
  auto word = [&](uint32_t off) { return s.words[b + off / 4]; };
  ReadChannel r;
  for (int p = 0; p < 3; ++p) r.base[p] = s.latched[b + kRdmaBase(p) / 4];
  const uint32_t ctrl = word(kRdmaCtrl);
  r.format = ctrl & kFormatMask;
  r.alpha = (ctrl & kAlphaEnable) != 0;
  r.convert = (ctrl & kConvertOn) != 0;
  r.convert_mode = (ctrl & kConvertModeMask) >> kConvertModeShift;
  r.interlaced = (ctrl & kInterlaced) != 0;
  r.enabled = (s.latched[b + kRdmaCtrl / 4] & kEnable) != 0;
  r.width = lo16(word(kRdmaSize));
  r.height = hi16(word(kRdmaSize));
  r.line_offset[0] = lo16(word(kRdmaOffset));
  r.line_offset[1] = hi16(word(kRdmaOffset));
  r.xscale = word(kRdmaScale) & 0xFFu;
  r.yscale = (word(kRdmaScale) >> 8) & 0xFFu;
  return r;
}

// Reads latched words only, so a new position or key stays unseen until latch runs for this
// device.
MixerLayer layer(const Snapshot& s, int d, unsigned l) {
  const uint32_t b = (wmix(d) + kLayer(l)) / 4;
  MixerLayer m;
  m.x = lo16(s.latched[b + kLayerPos / 4]);
  m.y = hi16(s.latched[b + kLayerPos / 4]);
  m.key_on = (s.latched[b + kLayerKey / 4] & kKeyOn) != 0;
  m.key = s.latched[b + kLayerKey / 4] & kRgbMask;
  m.mask = s.latched[b + kLayerMask / 4] & kRgbMask;
  return m;
}

Device device(const Snapshot& s, int d) {
  const uint32_t b = disp(d) / 4;
  return {lo16(s.words[b + kDispSize / 4]), hi16(s.words[b + kDispSize / 4]),
          (s.words[b + kDispCtrl / 4] & kDispOn) != 0};
}

}  // namespace hostk::bsp::display::regs
