// The speaker: the playback stream "plug:ost" in the shared PCM set-up,
// written in periods of 1024 frames through a software gain, and the
// speaker's volume and mute state.
#pragma once

#include <atomic>
#include <cstdint>

// The software gain in Q15 (32768 = unity), read for every period.
extern std::atomic<int32_t> AttGainFloat;

// Opens and configures the playback stream, leaving it stopped. 1, or 0
// after printing the step that failed; the handle then stays unusable and
// plays nothing.
int hal_audio_output_init(void);
// Plays a block of 16-bit samples (length in bytes) through the gain, one
// period at a time, and starts the stream when its last period left it
// waiting. Write failures are handled here; 0.
int hal_audio_output_play_data(const void* samples, int length);
// Volume 0-100 (others are taken as 0 or 100): gain = the table's step
// volume x 127 / 100. The step.
int SoundSetSWVolume(int volume);
int _XAppIf_SetSpeakerVolume(int volume);
// Bytes of one period (NUM_CHANNELS x BIT_PER_SAMPLE x 1024).
int hal_audio_output_get_oneframe_size(void);

// ---- volume and mute state --------------------------------------------------------------
void hal_audio_output_set_volume_only_value(int volume);
void hal_audio_output_set_mute_status(int state);
// 1 sound on, 0 muted, -1 until set.
int hal_audio_output_get_mute_status(void);
// Applies the saved volume (the speaker has no hardware volume here) and
// sets the state to 1; the saved volume.
int hal_audio_output_mute_off(void);
// Volume 0 and state 0; 0.
int hal_audio_output_mute_on(void);
// Applies and saves a volume; the volume.
int hal_audio_output_set_volume(int volume);

// ---- stream control ----------------------------------------------------------------------
// Drops the stream (what is queued is not played). 0.
int hal_audio_output_play_stop(void);
// Plays out what is queued, then waits 100 ms. 0.
int hal_audio_output_play_sync(void);
// Closes the stream; 1.
int hal_audio_output_deinit(void);
