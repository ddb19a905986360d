/*
 * Keeps a table of 16-bit registers that bus messages fill and read back, the message length
 * telling a store from a choice of register. The table and the pointer are shared under one lock
 * with audio_codec_register(), which looks without touching the pointer.
 */
#include "devices/audio_codec.h"

#include <array>
#include <memory>
#include <mutex>

#include "devices/i2c_bus.h"

namespace sim::devices {
namespace {

std::mutex g_lock;
// An empty entry was never written; a bus read shows it as 0, as it would a stored 0.
std::array<std::optional<uint16_t>, 256> g_regs;
uint8_t g_pointer = 0;

class AudioCodec final : public I2cChip {
 public:
  bool write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(g_lock);
    if (len == 1) {
      g_pointer = data[0];
      return true;
    }
    if (len != 3) return false;
    // The bytes 0x12 and 0x34 store 0x1234. The read pointer stays where it was.
    g_regs[data[0]] = static_cast<uint16_t>(data[1] << 8 | data[2]);
    return true;
  }

  bool read(uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(g_lock);
    if (len != 2) return false;
    const uint16_t v = g_regs[g_pointer].value_or(0);
    data[0] = static_cast<uint8_t>(v >> 8);
    data[1] = static_cast<uint8_t>(v);
    return true;
  }
};

}  // namespace

void install_audio_codec() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_regs.fill(std::nullopt);
    g_pointer = 0;
  }
  register_i2c_chip(kAudioCodecBus, kAudioCodecAddr7, std::make_shared<AudioCodec>());
}

std::optional<uint16_t> audio_codec_register(uint8_t reg) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_regs[reg];
}

}  // namespace sim::devices
