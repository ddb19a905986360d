/*
 * Produces the captured sound one sample at a time: a tone, bursts of it, a looped WAV file or
 * silence. A mic setting passes through parse_mic into a MicConfig, and Microphone::configure has
 * to take that before sample() is called, because it builds the tone table and loads the file. The
 * frame number sets the position in tone and file, while the board clock decides when a burst
 * sounds. A setting that cannot be used becomes silence with an error text.
 */
#include "microphone.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>

#include "sandbox/board_conf.h"

namespace sim::sound {
namespace {

using sim::sandbox::trim_blanks;

// Put together byte by byte, so the host's byte order does not matter. The top byte is widened to
// unsigned before the shift, which could overflow an int.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// "1700000000.25" as microseconds; false when it is no number.
bool parse_instant(const std::string& word, int64_t* us) {
  char* end;
  errno = 0;
  const double seconds = std::strtod(word.c_str(), &end);
  // The whole word has to be a number: "12x" leaves text at end, and "1e400" sets errno.
  if (end == word.c_str() || *end || errno || !std::isfinite(seconds) || seconds < 0) return false;
  *us = static_cast<int64_t>(std::llround(seconds * 1e6));
  return true;
}

}  // namespace

MicConfig parse_mic(const std::string& raw, const std::string& root) {
  MicConfig c;
  const std::string value = trim_blanks(raw);
  const size_t sp = value.find_first_of(" \t");
  const std::string kind = value.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : trim_blanks(value.substr(sp));
  // Returned untouched, so a default MicConfig has to mean the tone. "tone" with anything after it
  // ends as an unknown source.
  if (kind == "tone" && rest.empty()) return c;
  if (kind == "bursts") {
    c.kind = MicConfig::Kind::kBursts;
    std::string words = rest;
    // Commas count as blanks, so "10,20 30" gives three instants.
    std::replace(words.begin(), words.end(), ',', ' ');
    std::string word;
    for (size_t at = 0; at < words.size();) {
      const size_t b = words.find_first_not_of(" \t", at);
      if (b == std::string::npos) break;
      const size_t e = words.find_first_of(" \t", b);
      word = words.substr(b, e == std::string::npos ? std::string::npos : e - b);
      int64_t us;
      if (!parse_instant(word, &us)) {
        // One bad word silences the whole setting; the instants read before it are not played.
        c.kind = MicConfig::Kind::kSilence;
        c.error = "mic: \"" + word + "\" is no board-clock instant";
        return c;
      }
      c.bursts_us.push_back(us);
      at = e == std::string::npos ? words.size() : e;
    }
    // sample() searches the list by halves, which needs ascending order.
    std::sort(c.bursts_us.begin(), c.bursts_us.end());
    return c;
  }
  if (kind == "wav" && !rest.empty()) {
    c.kind = MicConfig::Kind::kWav;
    // The rest of the value is the path, blanks inside it included.
    c.wav_path = rest[0] == '/' ? rest : root + "/" + rest;
    return c;
  }
  c.kind = MicConfig::Kind::kSilence;
  c.error = "mic: unknown source \"" + value + "\"";
  return c;
}

MicConfig read_mic_config(const std::string& root) {
  return parse_mic(sim::sandbox::board_conf_value(root, "mic", "tone"), root);
}

std::string mic_config_path(const std::string& root) { return sim::sandbox::board_conf_path(root); }

// Walks the file's chunks up to the first "data" chunk and mixes its channels down to one. Returns
// an empty string on success, else the error text.
std::string load_wav(const std::string& path, std::vector<float>* samples, unsigned* rate) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  const std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4))
    return path + " is no WAV file";
  unsigned channels = 0, bits = 0, format = 0;
  *rate = 0;
  for (size_t at = 12; at + 8 <= d.size();) {
    const uint32_t size = le32(&d[at + 4]);
    // A size field beyond the end of the file is cut to what is there, so a truncated recording
    // still plays.
    const size_t body = at + 8, avail = std::min<size_t>(size, d.size() - body);
    if (!std::memcmp(&d[at], "fmt ", 4) && avail >= 16) {
      format = le16(&d[body]);
      channels = le16(&d[body + 2]);
      *rate = le32(&d[body + 4]);
      bits = le16(&d[body + 14]);
    } else if (!std::memcmp(&d[at], "data", 4)) {
      // A "data" chunk before a usable "fmt " chunk is refused here too, as format is still 0.
      if (format != 1 || bits != 16 || channels == 0 || *rate == 0)
        return path + ": only 16-bit PCM is taken";
      // An incomplete last frame is dropped: 10 bytes in stereo make 2 frames.
      const size_t frames = avail / (2 * channels);
      samples->assign(frames, 0.0f);
      for (size_t f = 0; f < frames; ++f) {
        // Channels are averaged: 16384 and 0 give 8192, stored as 0.25.
        double sum = 0;
        for (unsigned ch = 0; ch < channels; ++ch)
          sum += static_cast<int16_t>(le16(&d[body + (f * channels + ch) * 2]));
        (*samples)[f] = static_cast<float>(sum / channels / 32768.0);
      }
      return frames ? "" : path + " holds no sound";
    }
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return path + " has no sound data";
}

std::string Microphone::configure(const MicConfig& config, unsigned rate) {
  config_ = config;
  if (!rate) rate = 22050;
  if (rate != rate_) {
    // (frame * kToneHz) % rate repeats after rate / gcd(kToneHz, rate) frames.
    rate_ = rate;
    // One full repeat is enough for tone() to loop over without a jump. A 1000 Hz tone at 48000
    // Hz, for example, would take 48 entries.
    tone_.resize(rate / std::gcd(unsigned(kToneHz), rate));
    for (size_t k = 0; k < tone_.size(); ++k) {
      const double cycles = double((k * kToneHz) % rate_) / rate_;
      tone_[k] = kToneLevel * std::sin(2 * M_PI * cycles);
    }
  }
  if (config_.kind != MicConfig::Kind::kWav) return config_.error;
  // The error is kept with the path, so the same path again gives the same answer without another
  // read.
  if (config_.wav_path != wav_loaded_) {
    wav_loaded_ = config_.wav_path;
    wav_error_ = load_wav(config_.wav_path, &wav_, &wav_rate_);
    if (!wav_error_.empty()) wav_.clear();
  }
  // Keeps sample() from taking a remainder by the size of an empty wav_.
  if (!wav_error_.empty()) config_.kind = MicConfig::Kind::kSilence;
  return wav_error_;
}

double Microphone::tone(uint64_t frame) const { return tone_.empty() ? 0.0 : tone_[frame % tone_.size()]; }

double Microphone::sample(uint64_t frame, int64_t board_us) const {
  switch (config_.kind) {
    case MicConfig::Kind::kTone:
      return tone(frame);
    case MicConfig::Kind::kBursts: {
      if (config_.bursts_us.empty()) {
        // Without a list, a burst starts at each full second. Adding a second before the last
        // remainder keeps the result from 0 to 999999 for negative times too: -1 gives 999999.
        const int64_t into_second = ((board_us % 1000000) + 1000000) % 1000000;
        return into_second < kBurstUs ? tone(frame) : 0.0;
      }
      // The last burst that started at or before this instant.
      auto it = std::upper_bound(config_.bursts_us.begin(), config_.bursts_us.end(), board_us);
      // With bursts at 10 s and 20 s, 12 s is measured from the one at 10 s. At begin() none has
      // started yet.
      return it != config_.bursts_us.begin() && board_us - *(it - 1) < kBurstUs ? tone(frame) : 0.0;
    }
    case MicConfig::Kind::kWav:
      // Takes the nearest earlier sample and starts over at the file's end: with a 44100 Hz file
      // and a 22050 Hz stream, frame 3 reads sample 6.
      return wav_[(frame * wav_rate_ / rate_) % wav_.size()];
    case MicConfig::Kind::kSilence:
      break;
  }
  return 0.0;
}

}  // namespace sim::sound
