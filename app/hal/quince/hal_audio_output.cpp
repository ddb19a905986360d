/*
 * Plays 16-bit sound through ALSA: a block is cut into periods, and each is copied into one static
 * buffer, scaled by the software gain and written to the stream. The handle is an atomic pointer
 * that set-up publishes as its last step, so play, stop and drain do nothing while it is null. One
 * mutex covers the buffer and the writes; it is taken per period, which lets a stop in between two
 * periods of a long block. The shared PCM set-up must be chosen before the stream is opened,
 * because format, rate and frame size come from it.
 */
#include "hal/quince/hal_audio_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "hal/quince/hal_audio_input.h"
#include "hal/quince/hal_mixer.h"
#include "qva/qva_sleep.h"

// Starts at unity, so samples pass unchanged until a volume is set: (s x 32768) >> 15 = s.
std::atomic<int32_t> AttGainFloat{0x8000};

namespace {

constexpr const char* snd_device_out = "plug:ost";
// Times, not frames, so the sizes follow the rate: at 8000 Hz the buffer is about 2048 frames and
// the period about 512.
constexpr unsigned kBufferUs = 256000;
constexpr unsigned kPeriodUs = 64000;
constexpr snd_pcm_uframes_t kDefaultBufferFrames = 8192;
constexpr snd_pcm_uframes_t kDefaultPeriodFrames = 2048;

// Q15 gains by volume step 0-127.
constexpr int32_t sc_vol_table_FSCALED[128] = {
    0,     33,    37,    46,    59,    75,    96,    121,   150,   184,   221,   263,   309,   359,   413,   471,
    534,   601,   672,   747,   826,   909,   997,   1089,  1185,  1285,  1389,  1497,  1610,  1726,  1847,  1972,
    2101,  2234,  2371,  2512,  2657,  2806,  2960,  3117,  3278,  3444,  3613,  3787,  3964,  4146,  4331,  4520,
    4714,  4911,  5113,  5318,  5528,  5741,  5959,  6180,  6405,  6635,  6868,  7106,  7347,  7592,  7842,  8095,
    8352,  8614,  8879,  9149,  9422,  9700,  9982,  10267, 10557, 10851, 11149, 11451, 11757, 12067, 12381, 12700,
    13022, 13349, 13680, 14015, 14354, 14698, 15045, 15397, 15753, 16113, 16477, 16846, 17219, 17596, 17977, 18362,
    18752, 19145, 19543, 19946, 20352, 20762, 21177, 21596, 22019, 22446, 22877, 23312, 23752, 24195, 24642, 25094,
    25549, 26008, 26471, 26938, 27409, 27883, 28361, 28842, 29328, 29816, 30308, 30804, 31302, 31804, 32309, 32768,
};

std::atomic<snd_pcm_t*> s_outHandle{nullptr};
std::atomic<int> s_speaker_mute_status{-1};
// Still 0 until a volume is saved, so an unmute before that applies volume 0.
std::atomic<int> s_speaker_mute_save_volume{0};

// Every write to the stream, and the gain-scaled period it writes, is
// under the output lock.
std::mutex s_audio_out;
// Twice the 2048 bytes of a mono 16-bit period. The play loop caps its pieces at this size, so a
// larger period is split rather than written past the end. The alignment lets the bytes be read as
// 16-bit samples.
alignas(8) uint8_t SoundProcessBuf[4096];

int frame_bytes() { return NUM_CHANNELS * BIT_PER_SAMPLE; }

// Returns 0 so that the set-up can return its result directly. The handle is null when the open
// itself failed and there is nothing to close.
int fail(snd_pcm_t* pcm, const char* step) {
  std::printf("%s\n", step);
  if (pcm) snd_pcm_close(pcm);
  return 0;
}

// Dropping leaves the stream in the SETUP state, which write_frames looks for and prepares again
// at the next period.
void drop_after_error(snd_pcm_t* pcm) {
  std::printf("write error: drop...\n");
  snd_pcm_drop(pcm);
}

// Repairs the stream after a write error. True when the write may be tried
// again.
bool recover(snd_pcm_t* pcm, snd_pcm_sframes_t err) {
  // An underrun: the stream has stopped and takes no data until it is prepared again.
  if (err == -EPIPE) {
    if (snd_pcm_prepare(pcm) < 0) {
      drop_after_error(pcm);
      return false;
    }
    return true;
  }
  // The device was suspended. Resume answers -EAGAIN while it is still waking, hence the wait; if
  // resuming fails for another reason, a fresh prepare is tried instead.
  if (err == -ESTRPIPE) {
    int r;
    while ((r = snd_pcm_resume(pcm)) == -EAGAIN) msleep(100);
    if (r < 0 && snd_pcm_prepare(pcm) < 0) {
      drop_after_error(pcm);
      return false;
    }
    return true;
  }
  drop_after_error(pcm);
  return false;
}

// Writes n frames from SoundProcessBuf; the caller holds the output lock.
// After a short write the rest follows; after a repaired underrun or
// suspend the period is tried once more.
void write_frames(snd_pcm_t* pcm, snd_pcm_uframes_t n) {
  // Set-up, stop and drain all leave the stream in this state, in which a write would be refused.
  if (snd_pcm_state(pcm) == SND_PCM_STATE_SETUP) {
    std::printf("pcm state: %d\n", static_cast<int>(snd_pcm_state(pcm)));
    snd_pcm_prepare(pcm);
    snd_pcm_start(pcm);
  }
  const uint8_t* at = SoundProcessBuf;
  snd_pcm_uframes_t left = n;
  bool waited = false, retried = false;
  while (left > 0) {
    // The count is in frames while the pointer moves in bytes. If 600 of 1024 mono 16-bit frames
    // are taken, the pointer advances 1200 bytes and 424 frames are left for the next pass.
    const snd_pcm_sframes_t put = snd_pcm_mmap_writei(pcm, at, left);
    if (put >= 0 && static_cast<snd_pcm_uframes_t>(put) == left) return;
    if (put == -EAGAIN || put >= 0) {
      std::printf("write wait : num:%d, cnt:%d, wait:%d\n", static_cast<int>(left), static_cast<int>(put),
                  waited ? 1 : 0);
      if (put > 0) {
        at += static_cast<size_t>(put) * static_cast<size_t>(frame_bytes());
        left -= static_cast<snd_pcm_uframes_t>(put);
      }
      if (waited) return;  // the second time the period is given up
      snd_pcm_wait(pcm, 1000);
      waited = true;
      continue;
    }
    // The repair runs before the retry flag is tested, so even when this period is given up the
    // stream is ready for the next one.
    if (!recover(pcm, put) || retried) return;
    retried = true;
  }
}

// Scales `bytes` of 16-bit samples by the gain into SoundProcessBuf.
void scale_into_buffer(const uint8_t* samples, size_t bytes) {
  std::memcpy(SoundProcessBuf, samples, bytes);
  // Read once, so a volume change from another thread takes effect between periods and not inside
  // one.
  const int32_t gain = AttGainFloat;
  auto* s = reinterpret_cast<int16_t*>(SoundProcessBuf);
  // The product needs 32 bits: -32768 x 32768 still fits. A sample of 1000 at gain 8352 gives
  // 8352000 >> 15 = 254.
  for (size_t i = 0; i < bytes / 2; ++i) s[i] = static_cast<int16_t>((int32_t{s[i]} * gain) >> 15);
}

}  // namespace

int hal_audio_output_init(void) {
  // A repeated set-up replaces the stream: the old handle is withdrawn and closed before the
  // device is opened again.
  if (snd_pcm_t* old = s_outHandle.exchange(nullptr)) snd_pcm_close(old);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, snd_device_out, SND_PCM_STREAM_PLAYBACK, 0) < 0)
    return fail(nullptr, "output audio open error");
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return fail(pcm, "output no configurations available");
  // Has to match snd_pcm_mmap_writei, which needs a memory-mapped interleaved stream.
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
    return fail(pcm, "Access type not available for output");
  if (snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(PCM_FORMAT)) < 0)
    return fail(pcm, "Sample format not available");
  if (snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(NUM_CHANNELS)) < 0)
    return fail(pcm, "Channels count not available for output");
  unsigned rate = static_cast<unsigned>(SAMPLING_RATE);
  if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0) return fail(pcm, "Rate not available for output");
  std::printf("sampling rate: %dHz\n", static_cast<int>(rate));
  unsigned buffer_us = kBufferUs;
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr) < 0)
    return fail(pcm, "Buffer size not available for output");
  unsigned period_us = kPeriodUs;
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr) < 0)
    return fail(pcm, "Period size not available for output");
  // These sizes serve the software thresholds below. A failed query is logged and leaves 0, which
  // the defaults then replace.
  snd_pcm_uframes_t buffer_size = 0, period_size = 0;
  if (int err = snd_pcm_hw_params_get_buffer_size(hw, &buffer_size); err < 0)
    std::printf("Unable to get buffer size for output: %s\n", snd_strerror(err));
  if (int err = snd_pcm_hw_params_get_period_size(hw, &period_size, nullptr); err < 0)
    std::printf("Unable to get period size for output: %s\n", snd_strerror(err));
  if (buffer_size == 0) buffer_size = kDefaultBufferFrames;
  if (period_size == 0) period_size = kDefaultPeriodFrames;
  // The hardware parameters must be installed before the software ones, which depend on the buffer
  // they fix.
  if (snd_pcm_hw_params(pcm, hw) < 0) return fail(pcm, "Unable to install output hw params for output");

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  if (int err = snd_pcm_sw_params_set_avail_min(pcm, sw, period_size); err < 0) {
    std::printf("Unable to set avail min for playback: %s\n", snd_strerror(err));
    snd_pcm_close(pcm);
    return 0;
  }
  // The stream starts by itself only when the whole buffer is filled, which is why the play
  // function starts a shorter block explicitly.
  if (snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_size) < 0)
    return fail(pcm, "Start output threshold not available");
  // Playback stops once the entire buffer is free, that is, at an underrun; the next write then
  // reports -EPIPE and recover deals with it.
  if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size) < 0)
    return fail(pcm, "Stop output threshold not available");
  if (snd_pcm_sw_params(pcm, sw) < 0) return fail(pcm, "unable to install output sw params");
  // Installing the hardware parameters also prepares the stream; the drop takes it back to SETUP
  // until the first write.
  snd_pcm_drop(pcm);
  s_outHandle = pcm;
  return 1;
}

int hal_audio_output_play_data(const void* samples, int length) {
  snd_pcm_t* pcm = s_outHandle;
  if (!pcm || !samples || length <= 0) return 0;
  const auto* at = static_cast<const uint8_t*>(samples);
  const size_t period = static_cast<size_t>(hal_audio_output_get_oneframe_size());
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    // With a 2048-byte period, a block of 5000 bytes goes out as 2048, 2048 and 904 bytes, the
    // last being 452 frames.
    const size_t bytes = std::min({left, period, sizeof SoundProcessBuf});
    {
      std::lock_guard<std::mutex> g(s_audio_out);
      scale_into_buffer(at, bytes);
      write_frames(pcm, bytes / static_cast<size_t>(frame_bytes()));
    }
    at += bytes;
    left -= bytes;
  }
  // A block that does not fill the buffer would wait for more sound: the
  // stream starts with what it has.
  std::lock_guard<std::mutex> g(s_audio_out);
  if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
  return 0;
}

int SoundSetSWVolume(int volume) {
  // Integer division rounds down: volume 50 gives 6350 / 100 = step 63 and gain 8095, volume 100
  // gives step 127 and unity, volume 0 gives silence.
  const int step = std::clamp(volume, 0, 100) * 127 / 100;
  AttGainFloat = sc_vol_table_FSCALED[step];
  return step;
}

int _XAppIf_SetSpeakerVolume(int volume) { return SoundSetSWVolume(volume); }

int hal_audio_output_get_oneframe_size(void) { return NUM_CHANNELS * BIT_PER_SAMPLE * HAL_AUDIO_PACKET_FRAMES; }

// ---- volume and mute state --------------------------------------------------------------

void hal_audio_output_set_volume_only_value(int volume) { s_speaker_mute_save_volume = volume; }
void hal_audio_output_set_mute_status(int state) { s_speaker_mute_status = state; }
int hal_audio_output_get_mute_status(void) { return s_speaker_mute_status; }

int hal_audio_output_mute_off(void) {
  const int volume = s_speaker_mute_save_volume;
  SetAlsaSpkVolume(volume);
  s_speaker_mute_status = 1;
  return volume;
}

int hal_audio_output_mute_on(void) {
  // The saved volume is left alone, so that unmuting can bring it back.
  SetAlsaSpkVolume(0);
  s_speaker_mute_status = 0;
  return 0;
}

int hal_audio_output_set_volume(int volume) {
  // The mute state does not change here; callers that track it set it separately.
  SetAlsaSpkVolume(volume);
  s_speaker_mute_save_volume = volume;
  return volume;
}

// ---- stream control ----------------------------------------------------------------------

int hal_audio_output_play_stop(void) {
  // Waits for a period being written. The next play finds the stream in SETUP and prepares it
  // again.
  std::lock_guard<std::mutex> g(s_audio_out);
  if (snd_pcm_t* pcm = s_outHandle) snd_pcm_drop(pcm);
  return 0;
}

int hal_audio_output_play_sync(void) {
  if (snd_pcm_t* pcm = s_outHandle) {
    // Held for the whole drain, so writers and a stop wait until the queued sound has been played.
    std::lock_guard<std::mutex> g(s_audio_out);
    snd_pcm_drain(pcm);
  }
  msleep(100);
  return 0;
}

int hal_audio_output_deinit(void) {
  std::lock_guard<std::mutex> g(s_audio_out);
  // The exchange leaves null behind, so a second call closes nothing.
  if (snd_pcm_t* pcm = s_outHandle.exchange(nullptr)) snd_pcm_close(pcm);
  std::printf(">>>>>app[%s:%d] output audio deinit\n", __func__, __LINE__);
  return 1;
}
