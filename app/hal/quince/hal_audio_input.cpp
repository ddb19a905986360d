/*
 * Captures one-channel PCM sound from ALSA in packets of fixed size and controls input volume,
 * mute and microphone gain through the mixer. hal_audio_set_configuration picks the format, which
 * hal_audio_input_init reads when it opens the stream; hal_audio_input_prepare then starts it, and
 * each hal_audio_input_get_data call fills one packet. The handle is shared through an atomic
 * pointer that is set only after the whole set-up succeeded. Volume and mute work without the
 * stream. A microphone gain is only stored and marked at first; _SetMicAnalogVolume_Apply carries
 * it out later.
 */
#include "hal/quince/hal_audio_input.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "hal/quince/hal_mixer.h"
#include "qva/qva_sleep.h"

// An ALSA format number: 2 is signed 16-bit little endian, 1 is unsigned 8-bit. It must agree with
// BIT_PER_SAMPLE, from which the frame size is worked out.
int PCM_FORMAT = 2;
int NUM_CHANNELS = 1;
int SAMPLING_RATE = 8000;
// Counts bytes, not bits: 2 for 16-bit samples.
int BIT_PER_SAMPLE = 2;

namespace {

constexpr const char* snd_device_in = "plug:ost";
// At 8000 Hz a period of 64 ms is 512 frames, and the buffer of 256 ms holds four of them, 2048
// frames.
constexpr unsigned kPeriodUs = 64000;
constexpr unsigned kBufferUs = 256000;
// Counted in frames, not microseconds. It lies far above the size of the buffer, so ALSA stops the
// stream for an overrun only after 256000 unread frames, 32 s at 8000 Hz.
constexpr snd_pcm_uframes_t kStopThreshold = 256000;
// A device that will not prepare gives up after about a second.
constexpr int kPrepareTries = 1000;
// Overruns repaired within one packet before the read is given up.
constexpr int kRestoresPerPacket = 4;

std::atomic<snd_pcm_t*> s_inHandle{nullptr};
// 1 after mute off, 0 after mute on, -1 until one of them or hal_audio_input_set_mute_status has
// run.
std::atomic<int> s_record_mute_status{-1};
// The volume that mute off brings back. Mute on leaves it alone.
std::atomic<int> s_input_mute_save_volume{0};

std::atomic<int> _SetMicAnalogVolume_Val{-1};  // none stored yet
std::atomic<int> _SetMicAnalogVolume_Apply_F{0};

struct SetUp {
  int rate, format, bytes;
  const char* message;
};
constexpr SetUp kSetUps[] = {
    {8000, 1, 1, "[%s:%s] alsa_8000HZ_1CH_8BITS_PCM\n"},     {8000, 2, 2, "[%s:%s] alsa_8000HZ_1CH_16BITS_PCM\n"},
    {16000, 1, 1, "[%s:%s] alsa_16000HZ_1CH_8BITS_PCM\n"},   {16000, 2, 2, "[%s:%s] alsa_16000HZ_1CH_16BITS_PCM\n"},
    {22050, 2, 2, "[%s:%s] alsa_22050HZ_1CH_16BITS_PCM\n"},  {44100, 2, 2, "[%s:%s] alsa_44100HZ_1CH_16BITS_PCM\n"},
};

// Closes the half-configured stream, so that a failed init leaves no device open, and returns 0,
// which is init's failure value. The stream is null when opening itself failed.
int fail(snd_pcm_t* pcm, const char* step) {
  std::printf("%s\n", step);
  if (pcm) snd_pcm_close(pcm);
  return 0;
}

// Prepares the stream, retrying every 1 ms a bounded number of times.
int prepare_bounded(snd_pcm_t* pcm) {
  for (int attempt = 0; attempt < kPrepareTries; ++attempt) {
    if (snd_pcm_prepare(pcm) >= 0) return 0;
    msleep(1);
  }
  return -1;
}

}  // namespace

// An index outside 0 to 5 leaves the four globals as they are. Do not call this while a stream is
// being read: the open stream keeps its old format, but hal_audio_input_get_data takes its frame
// size from these globals.
int hal_audio_set_configuration(int n) {
  if (n < 0 || n >= static_cast<int>(sizeof kSetUps / sizeof kSetUps[0])) {
    std::printf("[%s:%s] Default:alsa_8000HZ_1CH_16BITS_PCM\n", __FILE__, __func__);
    return 0;
  }
  const SetUp& s = kSetUps[n];
  PCM_FORMAT = s.format;
  NUM_CHANNELS = 1;
  SAMPLING_RATE = s.rate;
  BIT_PER_SAMPLE = s.bytes;
  std::printf(s.message, __FILE__, __func__);
  return 0;
}

// ---- capture stream ---------------------------------------------------------------------

int hal_audio_input_init(void) {
  // An earlier stream is closed first, so init can be called again to apply a new format.
  hal_audio_input_handle_close();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, snd_device_in, SND_PCM_STREAM_CAPTURE, 0) < 0) return fail(nullptr, "input audio open error");
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return fail(pcm, "input no configurations available");
  // Has to be an mmap access type, because the packets are read with snd_pcm_mmap_readi.
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
    return fail(pcm, "Access type not available for input");
  if (snd_pcm_hw_params_set_format(pcm, hw, static_cast<snd_pcm_format_t>(PCM_FORMAT)) < 0)
    return fail(pcm, "Sample format not available for input");
  if (snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(NUM_CHANNELS)) < 0)
    return fail(pcm, "Channels count not available for input");
  unsigned rate = static_cast<unsigned>(SAMPLING_RATE);
  if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0) return fail(pcm, "Rate not available for input");
  unsigned period_us = kPeriodUs;
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr) < 0)
    return fail(pcm, "Period size not available for input");
  unsigned buffer_us = kBufferUs;
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr) < 0)
    return fail(pcm, "Buffer size not available for input");
  if (snd_pcm_hw_params(pcm, hw) < 0) return fail(pcm, "Unable to install input hw params for input");

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm, sw);
  // snd_pcm_wait wakes up once this many frames are there, so one wait is normally enough for a
  // whole packet.
  snd_pcm_sw_params_set_avail_min(pcm, sw, HAL_AUDIO_PACKET_FRAMES);
  // With a threshold of 1 the first read starts a prepared stream, which is how capture resumes
  // after a repair in hal_audio_input_get_data.
  if (snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0) return fail(pcm, "Start input threshold not available");
  if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, kStopThreshold) < 0)
    return fail(pcm, "Stop input threshold not available");
  if (snd_pcm_sw_params(pcm, sw) < 0) return fail(pcm, "unable to install input sw params");
  s_inHandle = pcm;
  return 1;
}

int hal_audio_input_prepare(void) {
  // Without an open stream nothing happens, and the result is 0 all the same.
  if (snd_pcm_t* pcm = s_inHandle) {
    snd_pcm_prepare(pcm);
    snd_pcm_start(pcm);
  }
  return 0;
}

// Returns 0 only for a complete packet, else -1. The buffer must hold HAL_AUDIO_PACKET_FRAMES
// frames of NUM_CHANNELS times BIT_PER_SAMPLE bytes; after -1 it may be partly filled.
int hal_audio_input_get_data(void* buffer) {
  snd_pcm_t* pcm = s_inHandle;
  if (!pcm || !buffer) return -1;
  const size_t frame_bytes = static_cast<size_t>(NUM_CHANNELS * BIT_PER_SAMPLE);
  auto* at = static_cast<uint8_t*>(buffer);
  snd_pcm_uframes_t left = HAL_AUDIO_PACKET_FRAMES;
  bool waited = false;
  int restores = 0;
  for (;;) {
    const snd_pcm_sframes_t got = snd_pcm_mmap_readi(pcm, at, left);
    if (got >= 0 && static_cast<snd_pcm_uframes_t>(got) == left) return 0;
    if (got == -EAGAIN || got >= 0) {
      // What a short read brought stays; the rest goes after it.
      at += static_cast<size_t>(got > 0 ? got : 0) * frame_bytes;
      // With 16-bit mono, a short read of 100 frames moves the write position on by 200 bytes and
      // lowers the remainder by 100 frames.
      left -= static_cast<snd_pcm_uframes_t>(got > 0 ? got : 0);
      // One wait of at most 1 s per packet. If the read after it is short again, the packet is
      // given up, so a silent device cannot hold the caller for good.
      if (waited) return -1;
      snd_pcm_wait(pcm, 1000);
      waited = true;
      continue;
    }
    // -EPIPE reports an overrun, -EBADFD a stream in the wrong state. Both are cured by preparing
    // again, and frames already read into this packet are kept.
    if (got == -EPIPE || got == -EBADFD) {
      // Four repairs are allowed; the fifth such error in the same packet returns -1 without
      // another attempt.
      if (++restores > kRestoresPerPacket || prepare_bounded(pcm) != 0) return -1;
      std::printf(">>>>> [%s:%d] restore pcm input !\n", __func__, __LINE__);
      continue;
    }
    return -1;
  }
}

int hal_audio_input_deinit(void) {
  // The exchange gives the pointer to one caller only, so a second close finds null and does
  // nothing. A reader keeps its own copy of the handle, so reading must have ended before.
  if (snd_pcm_t* pcm = s_inHandle.exchange(nullptr)) snd_pcm_close(pcm);
  std::printf(">>>>>app[%s:%d] input audio deinit\n", __func__, __LINE__);
  return 1;
}

int hal_audio_input_handle_close(void) {
  if (snd_pcm_t* pcm = s_inHandle.exchange(nullptr)) snd_pcm_close(pcm);
  return 1;
}

// ---- record mute and input volume -------------------------------------------------------

int hal_audio_input_mute_off(void) {
  // The saved volume starts at 0, so one must have been stored before, or capture stays at 0.
  const int volume = s_input_mute_save_volume;
  SetAlsaCaptureVolume(volume);
  std::printf("inputMuteOff:Capture[%s:%d] : %d\n", __func__, __LINE__, volume);
  SetAlsaADCPCMVolume(127);
  std::printf("inputMuteOff:ADC PCM[%s:%d] : %d\n", __func__, __LINE__, 127);
  s_record_mute_status = 1;
  return 0;
}

int hal_audio_input_mute_on(void) {
  SetAlsaCaptureVolume(0);
  std::printf("inputMuteOn:Capture[%s:%d] : %d\n", __func__, __LINE__, 0);
  SetAlsaADCPCMVolume(0);
  std::printf("inputMuteOn:ADC PCM[%s:%d] : %d\n", __func__, __LINE__, 0);
  s_record_mute_status = 0;
  return 0;
}

// Stores the volume without touching the mixer, so it is heard only after the next mute off.
void hal_audio_input_set_volume_only_value(int volume) { s_input_mute_save_volume = volume; }
void hal_audio_input_set_mute_status(int state) { s_record_mute_status = state; }
int hal_audio_input_get_mute_status(void) { return s_record_mute_status; }

int hal_audio_input_set_volume(int volume) {
  SetAlsaCaptureVolume(volume);
  // This control knows only full or nothing; the fine setting is left to the capture volume.
  SetAlsaADCPCMVolume(volume ? 127 : 0);
  s_input_mute_save_volume = volume;
  return 0;
}

// Silences the input but, unlike hal_audio_input_set_volume(0), keeps the saved volume, so mute
// off can still restore it. The mute status does not change either.
int hal_audio_input_set_volume_zero(void) {
  SetAlsaCaptureVolume(0);
  SetAlsaADCPCMVolume(0);
  return 0;
}

// ---- microphone gain ----------------------------------------------------------------------

void _XAppIf_SetMicAnalogVolume(int gain) {
  // The exchange returns the previous gain, so storing the same value again sets no mark and
  // causes no mixer writes.
  if (_SetMicAnalogVolume_Val.exchange(gain) != gain) _SetMicAnalogVolume_Apply_F = 1;
}

void _SetMicAnalogVolume_Setup(int gain) { _XAppIf_SetMicAnalogVolume(gain); }

void _SetMicAnalogVolume_Apply(int force) {
  // A forced call applies the stored gain even if it did not change.
  if (!force && !_SetMicAnalogVolume_Apply_F) return;
  // The mark goes first: a gain stored while this runs is applied next turn.
  _SetMicAnalogVolume_Apply_F = 0;
  const int gain = _SetMicAnalogVolume_Val;
  std::printf("_SetMicAnalogVolume_Apply:%d\n", gain);
  if (gain > 0) {
    // Maps a gain of 1 to 100 onto boost steps 0 to 7, rounding down: 14 gives 0, 15 gives 1, 50
    // gives 3 and 100 gives 7. Even at step 0 the microphone stays connected.
    Alsa_SetEnum("MIC1 Boost", static_cast<unsigned>(gain * 7 / 100));
    Alsa_SetInputVolume("ADC PCM", 127);
    Alsa_SetSwitch("RECMIXL Mixer MIC1", 1);
    Alsa_SetSwitch("RECMIXR Mixer MIC1", 1);
  } else {
    // Gain 0, and also the initial -1 when a forced call comes before any gain was stored,
    // disconnects the microphone from both record mixers.
    Alsa_SetSwitch("RECMIXL Mixer MIC1", 0);
    Alsa_SetSwitch("RECMIXR Mixer MIC1", 0);
    Alsa_SetEnum("MIC1 Boost", 0);
    Alsa_SetInputVolume("ADC PCM", 0);
  }
  std::printf("_SetMicAnalogVolume_Apply End\n");
}
