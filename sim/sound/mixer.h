// The codec's mixer controls and their values in the sandbox.
//
// The values live in state/mixer, one line per control ("<name>=<v0>[,<v1>]",
// enumerated controls by item index), so every process that opens the card
// sees the same codec: the control plugin reads and writes the file under a
// lock at every access, and the capture side reads it again when it changes.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace sim::sound {

enum class ControlType { kInteger, kBoolean, kEnumerated };

struct Control {
  const char* name;
  ControlType type;
  unsigned count;  // values (channels)
  long min, max;   // item indexes for enumerated controls
  long initial;    // the codec's value after power-on, every channel
};

// The card's controls; a control's numeric id is its index + 1.
inline constexpr std::array<Control, 6> kControls{{
    {"Capture Volume", ControlType::kInteger, 1, 0, 127, 127},
    {"ADC PCM Capture Volume", ControlType::kInteger, 2, 0, 127, 127},
    {"RECMIXL Mixer MIC1 Capture Switch", ControlType::kBoolean, 1, 0, 1, 1},
    {"RECMIXR Mixer MIC1 Capture Switch", ControlType::kBoolean, 1, 0, 1, 1},
    {"MIC1 Boost", ControlType::kEnumerated, 2, 0, 7, 0},
    {"ostvol", ControlType::kInteger, 2, 0, 160, 100},
}};
inline constexpr size_t kMaxChannels = 2;
enum ControlIndex : size_t { kCapture, kAdcPcm, kRecMixL, kRecMixR, kMic1Boost, kOstVol };

// The microphone boost's items: 3 dB steps.
inline constexpr std::array<const char*, 8> kBoostItems{"0dB",   "+3dB",  "+6dB",  "+9dB",
                                                        "+12dB", "+15dB", "+18dB", "+21dB"};

// Index of the control named so, or -1.
int find_control(const std::string& name);

using MixerValues = std::array<std::array<long, kMaxChannels>, kControls.size()>;

// The file of the values, state/mixer in the sandbox.
std::string mixer_path(const std::string& root);
// The power-on values.
MixerValues initial_values();
// The values in the sandbox's state/mixer (the power-on values where the
// file or a line is missing; values outside a range are clamped).
MixerValues read_mixer(const std::string& root);
// Sets one control's values in state/mixer. Returns 1 when a value changed,
// 0 when none did, -EINVAL for a value outside the control's range, or
// another negative errno when the file cannot be written.
int write_control(const std::string& root, size_t index, const long* values);

// The gain of the codec's mono record path from the microphone: MIC1 through
// its boost into the two record mixers (each passes half when its switch is
// on), then the ADC's digital volume and the capture volume (both linear,
// full scale = unity). 0 when the switches are off or a volume is 0.
double capture_gain(const MixerValues& v);

}  // namespace sim::sound
