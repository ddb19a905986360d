// The board's sound card as the recorder opens it: real libasound pointed at
// a test sandbox's ALSA configuration.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox_fixture.h"

class SoundCardTest : public SandboxTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the board configuration (state/board.conf).
  void board_conf(const std::string& text);
};

// Microseconds on the board clock (plat's).
int64_t board_now_us();
// Seconds on the host's monotonic clock.
double monotonic_s();

// A stream of "plug:ost" set up as the recorder sets its streams up:
// memory-mapped interleaved access, period time near 64 ms, buffer time near
// 256 ms; capture wakes for 1024 frames, starts at 1 and stops at 256000
// frames; playback starts and stops at the buffer size.
class OstStream {
 public:
  OstStream(snd_pcm_stream_t stream, unsigned rate = 22050, snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE);
  ~OstStream();
  OstStream(const OstStream&) = delete;
  OstStream& operator=(const OstStream&) = delete;

  bool ok() const { return pcm_ != nullptr; }
  const std::string& error() const { return error_; }
  snd_pcm_t* pcm() const { return pcm_; }
  snd_pcm_uframes_t buffer_size() const { return buffer_; }
  snd_pcm_uframes_t period_size() const { return period_; }
  unsigned rate() const { return rate_; }

  // Reads n frames with mmap reads of 1024 (16-bit samples; 8-bit ones are
  // widened). Returns false on an error, left in error().
  bool read(size_t n, std::vector<int16_t>* out);
  // Writes the samples with mmap writes of 1024 frames. Returns the frames
  // written, or a negative error of the write that failed.
  long write(const std::vector<int16_t>& samples);

 private:
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_format_t format_;
  unsigned rate_;
  snd_pcm_uframes_t buffer_ = 0, period_ = 0;
  std::string error_;
};

// Frequency of a tone from its rising zero crossings.
double tone_hz(const std::vector<int16_t>& s, unsigned rate);
// Largest magnitude.
int peak(const std::vector<int16_t>& s, size_t from = 0);
