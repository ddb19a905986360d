// Voice prompts: raw PCM files in "/nand1/data/audio/", one per prompt id
// 1600-1632, played on the speaker either by the voice-prompt thread (ids
// taken from the system queue, destination MSGTYPE_SPEAKER) or directly on
// the calling thread. Each file is read the first time it is needed and
// kept for the life of the process. Prompts never overlap: every load and
// play holds the speaker lock.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int AUDIO_NOTIFY_START_SYSTEM = 1600;
constexpr int AUDIO_NOTIFY_NO_MEMORY_CARD = 1601;
constexpr int AUDIO_NOTIFY_CHECK_SDCARD = 1602;
constexpr int AUDIO_NOTIFY_START_RECORDING = 1603;
constexpr int AUDIO_NOTIFY_STOP_RECORDING = 1604;
constexpr int AUDIO_NOTIFY_START_MANUAL_RECORDING = 1605;
constexpr int AUDIO_NOTIFY_PARKING_RECORD_MODE = 1606;
constexpr int AUDIO_NOTIFY_NORMAL_RECORD_MODE = 1607;
constexpr int AUDIO_NOTIFY_OVER_SPEED = 1608;
constexpr int AUDIO_NOTIFY_RINGING_TONE = 1609;
constexpr int AUDIO_NOTIFY_STOP_MANUAL_RECORDING = 1610;
constexpr int AUDIO_NOTIFY_VOICE_RECORDING_ON = 1611;
constexpr int AUDIO_NOTIFY_VOICE_RECORDING_OFF = 1612;
constexpr int AUDIO_NOTIFY_MUTEOFF = 1613;
constexpr int AUDIO_NOTIFY_MUTEON = 1614;
constexpr int AUDIO_NOTIFY_FIRMWARE_UPGRADE_START = 1615;
constexpr int AUDIO_NOTIFY_MEMORY_FORMAT = 1616;
constexpr int AUDIO_NOTIFY_REQUEST_MEMORY_FORMAT = 1617;
constexpr int AUDIO_NOTIFY_OUT_OF_BATTERY = 1618;
constexpr int AUDIO_NOTIFY_DC_POWER_OFF = 1619;
constexpr int AUDIO_NOTIFY_PLEASE_WAIT = 1620;
constexpr int AUDIO_NOTIFY_PROCESS_DONE = 1621;
constexpr int AUDIO_NOTIFY_BYEBYE = 1622;
constexpr int AUDIO_NOTIFY_SNAPSHOT = 1623;
constexpr int AUDIO_NOTIFY_PARK_EVENT_EXIST = 1624;
constexpr int AUDIO_NOTIFY_FORMAT_WARNING = 1625;
constexpr int AUDIO_NOTIFY_REBOOT = 1626;
constexpr int AUDIO_NOTIFY_GPS_FIXED = 1627;
constexpr int AUDIO_NOTIFY_PLAYMODE_ENTER = 1628;
constexpr int AUDIO_NOTIFY_TEMP_PROT_LCD1 = 1629;
constexpr int AUDIO_NOTIFY_TEMP_PROT_LCD2 = 1630;
constexpr int AUDIO_NOTIFY_REARCAM_ERROR = 1631;
constexpr int AUDIO_NOTIFY_SD_CARD_ERROR = 1632;
constexpr int AUDIO_NOTIFY_COUNT = 33;
// The last id when the last prompt accepted has been played.
constexpr int AUDIO_NOTIFY_NONE = 255;

// One prompt's PCM data once loaded (null and 0 until then).
struct audio_notify_entry_t {
  uint8_t* data;
  int length;  // bytes
};

// When non-zero every request is ignored (the user interface clears it).
extern std::atomic<int32_t> _NotifyAudioDisable;

// Allocates the speaker, opens the output (hal_speaker_init) and starts the
// voice-prompt thread; the thread's start result (0 started). Without the
// thread prompts are ignored.
int init_speaker(void);
// Opens the audio output, stores the speaker's mute state and volume from
// the settings and switches the sound on; the speaker counts as open only
// when the output opened. 0.
int hal_speaker_init(void);
// Plays a prompt: queued on the voice-prompt thread, or at once on the
// calling thread (which then waits until it has been played). A request
// is ignored while prompts are not accepted, for an id outside 1600-1632,
// or for the id accepted last while it has not been played. 0.
int play_audio_notify(int id, int queued);
// Loads (once) and plays one prompt on the calling thread, which holds the
// speaker lock. 1 played, 0 not.
int XApp_PlayNotifyFile(int id);
// Loads one prompt file into entry; short files get six output periods of
// silence after them. The length, or 0 when the file does not open.
int read_audio_notify_data(int id, audio_notify_entry_t* entry, int flag);
// The voice-prompt thread.
void* t_speaker_loop(void* unused);
// Ends the thread, frees the prompts and the speaker; 1, or 0 without one.
int deinit_speaker(void);

// Play a caller's PCM block while prompts are accepted and the speaker is
// open (1 and 0).
int play_audio_notify_data(const void* data, int length);
int hal_speaker_write(const void* data, int length);
// Sleeps by the system language (500, 600 or 1400 ms, or none).
void sleep_each_language_sleep(void);
// Writes value as "%6d" into a control file; 1, or 0 when it fails.
int hal_speaker_ctrl(const char* path, int value);
// The amplifier's mute (on > 0) and volume (-40 to 6) while the speaker is
// open; 1 written, 0 not.
int hal_speaker_mute(int on);
int hal_speaker_volume(int value);
int hal_deinit_speaker(void);
int get_speaker_voice_mode(void);
