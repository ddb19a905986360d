// The microphone: the PCM set-up shared by both audio streams, the capture
// stream "plug:ost" read 1024 frames at a time, the record mute in the
// mixer and the user's microphone gain.
#pragma once

// ---- shared PCM set-up --------------------------------------------------------------
// Written once at start (hal_audio_set_configuration) before either stream
// is opened; 8000 Hz, mono, format 2, 2 bytes until then.
extern int PCM_FORMAT;      // ALSA sample format: 1 unsigned 8-bit, 2 signed 16-bit LE
extern int NUM_CHANNELS;
extern int SAMPLING_RATE;   // Hz
extern int BIT_PER_SAMPLE;  // bytes per sample

// Frames of one capture packet (and of one output period).
inline constexpr int HAL_AUDIO_PACKET_FRAMES = 1024;

// Set-up n (0-5, all mono): 8000/8-bit, 8000/16-bit, 16000/8-bit,
// 16000/16-bit, 22050/16-bit, 44100/16-bit; any other n changes nothing. 0.
int hal_audio_set_configuration(int n);

// ---- capture stream ---------------------------------------------------------------------
// Opens and configures the capture stream. 1, or 0 after printing the step
// that failed (the handle then stays unusable and reads fail).
int hal_audio_input_init(void);
// Prepares and starts the capture stream. 0.
int hal_audio_input_prepare(void);
// Reads exactly 1024 frames into buffer, repairing overruns. 0, or -1.
int hal_audio_input_get_data(void* buffer);
// Closes the stream (the first also logs); 1.
int hal_audio_input_deinit(void);
int hal_audio_input_handle_close(void);

// ---- record mute and input volume -------------------------------------------------------
// "Capture" = the saved volume and "ADC PCM" = 127; record mute state 1. 0.
int hal_audio_input_mute_off(void);
// "Capture" = 0 and "ADC PCM" = 0; record mute state 0. 0.
int hal_audio_input_mute_on(void);
void hal_audio_input_set_volume_only_value(int volume);
void hal_audio_input_set_mute_status(int state);
// 1 sound on, 0 muted, -1 until set.
int hal_audio_input_get_mute_status(void);
// "Capture" = volume, "ADC PCM" = 127 (0 with volume 0), saved as the
// volume to restore at unmute. 0.
int hal_audio_input_set_volume(int volume);
// Both volumes 0. 0.
int hal_audio_input_set_volume_zero(void);

// ---- microphone gain ----------------------------------------------------------------------
// Stores a gain (0-100) that differs from the stored one and marks it
// pending; the audio capture thread applies it.
void _XAppIf_SetMicAnalogVolume(int gain);
void _SetMicAnalogVolume_Setup(int gain);
// When forced or pending: gain g > 0 sets "MIC1 Boost" to g x 7 / 100,
// "ADC PCM" to 127 and both microphone record switches on; gain 0 switches
// them off with boost and "ADC PCM" at 0. Clears the pending mark.
void _SetMicAnalogVolume_Apply(int force);
