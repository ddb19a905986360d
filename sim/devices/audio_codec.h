// The audio codec's control port on "/dev/i2c-2" at 7-bit address 0x1C
// (0x38 in the recorder's 8-bit form): 16-bit registers at byte addresses.
// A write of [register, high byte, low byte] stores a register; a write of
// the register byte alone chooses the register that a 2-byte read gives
// (high byte first). Other message lengths are not acknowledged. What the
// values do to the sound is the sound card's business, not this model's.
#pragma once

#include <cstdint>
#include <optional>

namespace sim::devices {

constexpr int kAudioCodecBus = 2;  // "/dev/i2c-2"
constexpr int kAudioCodecAddr7 = 0x1C;

// Registers the codec with no register written. Call after the buses are
// installed.
void install_audio_codec();
// The value last written to the register since power-on, if any.
std::optional<uint16_t> audio_codec_register(uint8_t reg);

}  // namespace sim::devices
