// The board's sound card as the codec's digital link runs it: one mono
// signed 16-bit little-endian stream each way, playback at 22050 Hz (the
// rate of the voice prompts), capture at the usual rates from 8000 to
// 48000 Hz. ALSA's plug layer converts other set-ups.
#pragma once

namespace sim::sound {

inline constexpr unsigned kCardRate = 22050;
inline constexpr unsigned kCardChannels = 1;

}  // namespace sim::sound
