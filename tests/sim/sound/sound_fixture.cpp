/*
 * Points libasound at a sandbox's own configuration and gives tests a ready-made PCM stream plus
 * clock and signal measurements. SoundCardTest must finish its set-up before an OstStream is
 * built, because the open looks up "plug:ost" in that configuration. The stream's constructor does
 * all the negotiation and reports failure through ok() and error(), so a test checks ok() before
 * it reads or writes.
 */
#include "sound_fixture.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "plat/plat.h"
#include "sandbox/sandbox.h"

void SoundCardTest::SetUp() {
  // The base goes first because the configuration path is built from root_.
  SandboxTest::SetUp();
  ::setenv("ALSA_CONFIG_PATH", sim::sandbox::alsa_config_path(root_).c_str(), 1);
}

void SoundCardTest::TearDown() {
  // libasound caches the configuration it has parsed; dropping it makes the next test load its own
  // sandbox's file.
  snd_config_update_free_global();
  ::unsetenv("ALSA_CONFIG_PATH");
  SandboxTest::TearDown();
}

void SoundCardTest::board_conf(const std::string& text) { std::ofstream(host("/state/board.conf")) << text; }

int64_t board_now_us() {
  struct timeval tv;
  plat::gettimeofday(&tv);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

double monotonic_s() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

OstStream::OstStream(snd_pcm_stream_t stream, unsigned rate, snd_pcm_format_t format) : format_(format), rate_(rate) {
  snd_pcm_t* pcm;
  int err = snd_pcm_open(&pcm, "plug:ost", stream, 0);
  if (err < 0) {
    error_ = std::string("open: ") + snd_strerror(err);
    return;
  }
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  unsigned period_us = 64000, buffer_us = 256000;
  const bool capture = stream == SND_PCM_STREAM_CAPTURE;
  const char* step = "hw params";
  // The chain stops at the first failure and leaves its code in err. Capture fixes the period
  // before the buffer and playback the reverse, and the first choice narrows what the second can
  // get.
  if ((err = snd_pcm_hw_params_any(pcm, hw)) >= 0 &&
      (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED)) >= 0 &&
      (err = snd_pcm_hw_params_set_format(pcm, hw, format)) >= 0 &&
      (err = snd_pcm_hw_params_set_channels(pcm, hw, 1)) >= 0 &&
      (err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) >= 0 &&
      (err = capture ? snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr)
                     : snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr)) >= 0 &&
      (err = capture ? snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr)
                     : snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr)) >= 0 &&
      (err = snd_pcm_hw_params(pcm, hw)) >= 0 && (err = snd_pcm_get_params(pcm, &buffer_, &period_)) >= 0) {
    step = "sw params";
    // Capture starts with the first read. Playback starts by itself only once the buffer is full,
    // so a shorter block needs snd_pcm_start.
    if ((err = snd_pcm_sw_params_current(pcm, sw)) >= 0 &&
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, capture ? 1024 : period_)) >= 0 &&
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, capture ? 1 : buffer_)) >= 0 &&
        (err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, capture ? 256000 : buffer_)) >= 0 &&
        (err = snd_pcm_sw_params(pcm, sw)) >= 0) {
      // Set only after every step has succeeded. On failure pcm_ stays null and the handle is
      // closed below, since the destructor would skip it.
      pcm_ = pcm;
      return;
    }
  }
  error_ = std::string(step) + ": " + snd_strerror(err);
  snd_pcm_close(pcm);
}

OstStream::~OstStream() {
  if (pcm_) snd_pcm_close(pcm_);
}

bool OstStream::read(size_t n, std::vector<int16_t>* out) {
  const bool wide = snd_pcm_format_width(format_) == 16;
  std::vector<uint8_t> block(1024 * 2);
  while (n) {
    const snd_pcm_uframes_t want = n < 1024 ? n : 1024;
    snd_pcm_sframes_t got = snd_pcm_mmap_readi(pcm_, block.data(), want);
    if (got < 0) {
      error_ = std::string("read: ") + snd_strerror(static_cast<int>(got));
      return false;
    }
    // Samples are appended, so those read before an error stay in out. An 8-bit sample is unsigned
    // around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    for (snd_pcm_sframes_t i = 0; i < got; ++i)
      out->push_back(wide ? static_cast<int16_t>(block[2 * i] | block[2 * i + 1] << 8)
                          : static_cast<int16_t>((block[i] - 128) * 256));
    n -= static_cast<size_t>(got);
  }
  return true;
}

long OstStream::write(const std::vector<int16_t>& samples) {
  size_t at = 0;
  while (at < samples.size()) {
    const size_t want = samples.size() - at < 1024 ? samples.size() - at : 1024;
    snd_pcm_sframes_t put = snd_pcm_mmap_writei(pcm_, samples.data() + at, want);
    // The error replaces the count, so frames accepted by earlier rounds are not reported.
    if (put < 0) return put;
    at += static_cast<size_t>(put);
  }
  return static_cast<long>(at);
}

// Counts whole cycles between the first and last rise, leaving out the partial ones at the ends:
// rises at 50, 100 and 150 at 22050 Hz give 2 * 22050 / 100 = 441. Fewer than two rises give 0,
// which also avoids dividing by zero.
double tone_hz(const std::vector<int16_t>& s, unsigned rate) {
  long first = -1, last = -1, rises = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
      ++rises;
    }
  if (rises < 2) return 0;
  return double(rises - 1) * rate / double(last - first);
}

// Returns 0 when from is at or past the end.
int peak(const std::vector<int16_t>& s, size_t from) {
  int p = 0;
  for (size_t i = from; i < s.size(); ++i) p = std::max(p, std::abs(int(s[i])));
  return p;
}
