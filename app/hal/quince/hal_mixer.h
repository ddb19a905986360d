// The audio codec's mixer on card "default": writes of the simple elements
// by name (capture volumes, capture switches, the microphone boost) and the
// volume control found by its numeric id.
//
// Each element write opens a mixer, attaches it to the card, loads the
// elements, writes both channels (or channel 0) and releases everything,
// all under the mixer lock (_Alsa_Mutex_IN/_OUT, io/hw_locks.h). A write returns 0 when the element was found and
// written, 1 when it was not (a mixer that cannot be opened finds nothing).
// Values are written as given; the element's range is not applied.
#pragma once

// Capture volume of channels 0 and 1.
int Alsa_SetInputVolume(const char* name, long value);
// Capture switch of channels 0 and 1.
int Alsa_SetSwitch(const char* name, int value);
// Enumeration item of channels 0 and 1.
int Alsa_SetEnum(const char* name, unsigned item);
// Playback volume of channels 0 and 1.
int Alsa_SetOutputVolume(const char* name, long value);
// Capture volume of channel 0 of "ADC PCM" and of "Capture".
int SetAlsaADCPCMVolume(long value);
int SetAlsaCaptureVolume(long value);
// The speaker has no hardware volume on this board: nothing.
void SetAlsaSpkVolume(int value);

// Sets every value (up to 128) of the integer control "ostvol" to value,
// clamped to 0-100. 0, or the failing call's negative result.
int hal_audio_mix_control_volume(int value);
// The numeric id of the first control named "ostvol" on card "default", or
// a negative result (-1 when there is none).
int volume_control_get_numid(void);
