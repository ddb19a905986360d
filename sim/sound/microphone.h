// What the board's microphone hears, chosen by the "mic" entry of the board
// configuration (state/board.conf):
//   mic=tone             a steady kToneHz tone at kToneLevel (the default)
//   mic=bursts [T ...]   silence with kBurstUs bursts of the same tone
//                        starting at each board-clock instant T (seconds
//                        since the epoch, fractions allowed, separated by
//                        spaces or commas); without instants, at every whole
//                        second of the board clock
//   mic=wav PATH         a WAV file (16-bit PCM, any rate, channels mixed),
//                        looped, read when first named; a relative PATH is
//                        taken in the sandbox root
// The capture reads the entry again whenever the file changes, so a test may
// change it while the recorder captures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::sound {

inline constexpr int kToneHz = 1000;
inline constexpr double kToneLevel = 0.1;  // -20 dBFS before the codec's gains
inline constexpr int64_t kBurstUs = 100000;

struct MicConfig {
  enum class Kind { kTone, kBursts, kWav, kSilence };
  Kind kind = Kind::kTone;
  std::vector<int64_t> bursts_us;  // empty: every whole second
  std::string wav_path;            // host path
  std::string error;               // why a configuration was refused (kSilence)
};

// Parses the value of a "mic=" entry; relative WAV paths are taken in root.
MicConfig parse_mic(const std::string& value, const std::string& root);
// The "mic" entry of the sandbox's board configuration, and its file.
MicConfig read_mic_config(const std::string& root);
std::string mic_config_path(const std::string& root);

class Microphone {
 public:
  // Takes a configuration for a stream at `rate`; loads a WAV file when it
  // names another one than before. Returns "" or why the file was refused
  // (the microphone is then silent).
  std::string configure(const MicConfig& config, unsigned rate);
  // The sound at stream position `frame` (full scale 1.0), which the board
  // clock puts at `board_us`.
  double sample(uint64_t frame, int64_t board_us) const;

 private:
  double tone(uint64_t frame) const;

  MicConfig config_;
  unsigned rate_ = 0;
  std::vector<double> tone_;  // one period of the tone's samples at rate_ (it repeats exactly)
  std::string wav_loaded_;  // the file last loaded, and why it was refused
  std::string wav_error_;
  std::vector<float> wav_;  // mono
  unsigned wav_rate_ = 0;
};

// Reads a 16-bit PCM WAV file into mono samples. Returns "" or the reason.
std::string load_wav(const std::string& path, std::vector<float>* samples, unsigned* rate);

}  // namespace sim::sound
