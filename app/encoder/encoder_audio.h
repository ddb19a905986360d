// Audio capture: one thread reads the microphone 1024 samples at a time and
// hands every pair of blocks to the encoder device, which stores it as an
// audio packet after the next video frame. Recording sound on or off mutes
// or unmutes the microphone in the mixer; the packets keep flowing, so a
// recording without sound carries silence.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The capture thread's commands (destination MSGTYPE_AUDIO_RECORD).
constexpr int32_t MSG_AUDIO_REC_START = 500;  // unmute
constexpr int32_t MSG_AUDIO_REC_STOP = 501;   // mute
// Recording off without muting.
constexpr int32_t MSG_AUDIO_REC_STOP_NOMUTE = 502;

struct audio_rec_t {
  pthread_t thread;
  int thread_result;
  std::atomic<uint32_t> recording;  // 1 while the microphone is unmuted
  int sample_bits;                  // 16
  int sample_rate;                  // 22050
  int stereo;                       // 0
  int block_bytes;                  // NUM_CHANNELS x BIT_PER_SAMPLE x 1024
};

// Guards the recording flag; held only while a command is carried out.
extern pthread_mutex_t g_mutex_voice_rec;
// Input volume by record-volume setting.
extern const int g_audio_input_volume[10];

// Sets the audio input up (22050 Hz, mono, 16-bit), mutes or unmutes it by
// the record-audio setting of camera 0 and starts the capture thread; the
// thread's start result (0 started).
int audio_encoder_init(void);
int __audio_encoder_record_init(void);
// Ask the capture thread to end: 1, or 0 without an audio record. The
// record stays allocated, so the getters remain safe to call meanwhile.
int audio_encoder_destroy(void);
int __audio_encoder_record_close(void);

// The audio record's sample bits (16), rate (22050), channels (0 mono) and
// block bytes (2048); 0 while there is no audio record.
int EncoderAudioGetSampleSize(void);
int EncoderAudioGetSpeed(void);
int EncoderAudioIsStereo(void);
int EncoderAudioGetBufSize(void);
int __audio_encoder_get_mode(void);  // 4

// The capture thread (registry slot THREAD_ID_AUDIO_RECORD).
void* t_audio_rec_loop(void* unused);
