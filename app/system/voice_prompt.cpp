/*
 * Plays voice prompts by id from files that are loaded on first use and then kept in memory.
 * play_audio_notify either plays on the calling thread or sends the id through the message queue
 * to t_speaker_loop; both ways end in play_entry, under one lock that guards the cache and the
 * output. last_id drops a prompt that is still pending. init_speaker has to run first, and
 * deinit_speaker stops the thread before it frees the cache.
 */
#include "system/voice_prompt.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "hal/quince/hal_audio_output.h"
#include "io/xapp_thread.h"
#include "plat/board_paths.h"
#include "plat/plat.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "system/config.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"

std::atomic<int32_t> _NotifyAudioDisable{0};

namespace {

// The prompt files in id order from 1600.
constexpr const char* kPromptFiles[AUDIO_NOTIFY_COUNT] = {
    "start_system.raw",        "no_memory_card.raw",        "check_sdcard.raw",
    "start_recording.raw",     "stop_recording.raw",        "start_manual_recording.raw",
    "parking_record_mode.raw", "normal_record_mode.raw",    "over_speed.raw",
    "ringing_tone.raw",        "stop_manual_recording.raw", "voice_recording_on.raw",
    "voice_recording_off.raw", "muteoff.raw",               "muteon.raw",
    "firmware_upgrade_start.raw", "memory_format.raw",      "request_memory_format.raw",
    "out_of_battery.raw",      "dc_power_off.raw",          "please_wait.raw",
    "process_done.raw",        "byebye.raw",                "snapshot.raw",
    "park_event_exist.raw",    "format_warning.raw",        "reboot.raw",
    "gps_fixed.raw",           "playmode_enter.raw",        "temp_prot_lcd1.raw",
    "temp_prot_lcd2.raw",      "rearcam_error.raw",         "sd_card_error.raw",
};

// Output volume percent by speaker volume setting.
constexpr int kVolumeTable[] = {0, 65, 70, 75, 80, 84, 88, 90, 92, 95};
constexpr int kVolumeSettings = static_cast<int>(sizeof kVolumeTable / sizeof kVolumeTable[0]);

// Files shorter than this get a silent tail, so that the output device
// plays them to the end.
constexpr long kShortPromptBytes = 14001;
constexpr int kTailPeriods = 6;

struct speaker_t {
  pthread_t thread{};
  int thread_result = -1;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> last_id{AUDIO_NOTIFY_NONE};
  audio_notify_entry_t cache[AUDIO_NOTIFY_COUNT]{};
};

std::atomic<speaker_t*> s_speaker{nullptr};
std::atomic<int> s_speaker_open{0};
std::atomic<int> s_speaker_run{1};

bool valid_id(int id) { return id >= AUDIO_NOTIFY_START_SYSTEM && id < AUDIO_NOTIFY_START_SYSTEM + AUDIO_NOTIFY_COUNT; }

// Plays an entry, loading it first when needed; the caller holds the lock.
bool play_entry(int id, audio_notify_entry_t* entry) {
  // Length 0 means not loaded. A file that cannot be read leaves it at 0, so each later play tries
  // the file again.
  if (entry->length == 0) read_audio_notify_data(id, entry, 1);
  if (!entry->data || !s_speaker_open) return false;
  hal_audio_output_play_data(entry->data, entry->length);
  return true;
}

}  // namespace

int hal_speaker_init(void) {
  _XAppIf_Profiling_Start("Init Audio Interface");
  const int opened = hal_audio_output_init();
  _XAppIf_Profiling_End();
  hal_audio_output_set_mute_status(CfgGetSpeakerAudioChannel());
  // A setting outside the table is taken as its nearest end.
  const int setting = std::clamp(CfgGetSpeakerAudioVolume(), 0, kVolumeSettings - 1);
  // Setting 3 gives 75 percent; 12 is taken as 9 and gives 95.
  hal_audio_output_set_volume_only_value(kVolumeTable[setting]);
  hal_audio_output_mute_off();
  // A stream that did not open plays nothing: prompts are then refused.
  s_speaker_open = opened == 1 ? 1 : 0;
  if (speaker_t* s = s_speaker) s->last_id = AUDIO_NOTIFY_NONE;
  return 0;
}

int init_speaker(void) {
  // The allocator gives raw memory, so the object is built in place and has to be destroyed by an
  // explicit destructor call before qva_malloc_free.
  void* mem = qva_malloc_alloc(sizeof(speaker_t), __FILE__, __LINE__);
  auto* s = new (mem) speaker_t();
  s_speaker = s;
  hal_speaker_init();
  // Set before the thread starts: after a deinit_speaker it is 0 and the new loop would end at
  // once.
  s_speaker_run = 1;
  s->thread_result = pthread_create(&s->thread, nullptr, t_speaker_loop, nullptr);
  const int result = s->thread_result;
  if (result != 0) {
    std::printf("%s:%d:: ERROR. t_speaker_loop Loop : TH_CREATE\n", __FILE__, __LINE__);
    s_speaker = nullptr;
    s->~speaker_t();
    qva_malloc_free(s, __FILE__, __LINE__);
  }
  return result;
}

// Returns 0 in every case, so the caller cannot tell a refused prompt from a played one. With
// queued set it returns after the send; otherwise it blocks until the prompt has been handed to
// the output.
int play_audio_notify(int id, int queued) {
  speaker_t* s = s_speaker;
  if (_NotifyAudioDisable || ReadyToSpeakerOutput != 1 || !s) return 0;
  std::printf("s_speaker->spk_fd : %d, message_id : %d \n", s->last_id.load(), id);
  // The id picks the prompt's cache entry.
  if (!valid_id(id)) return 0;
  // A prompt accepted and not yet played is not accepted again.
  if (s->last_id.exchange(id) == id) return 0;
  if (queued) {
    const SystemMsg m{MSGTYPE_SPEAKER, id, 0, 0};
    if (SystemMsgQueueSend(&m) != 0) std::fprintf(stderr, "%s:%d::msgsnd error : \n", __FILE__, __LINE__);
    return 0;
  }
  pthread_mutex_lock(&s->lock);
  XApp_PlayNotifyFile(id);
  pthread_mutex_unlock(&s->lock);
  // Played: the same prompt is accepted again (unless another one came in).
  int played = id;
  // If 1603 came in while 1622 was playing, last_id is 1603, the comparison fails and 1603 stays
  // pending.
  s->last_id.compare_exchange_strong(played, AUDIO_NOTIFY_NONE);
  return 0;
}

// Takes no lock itself, since play_audio_notify calls it with the lock held and the mutex is not
// recursive; it reads and fills the cache, so the caller has to hold the lock.
int XApp_PlayNotifyFile(int id) {
  speaker_t* s = s_speaker;
  if (!s || !valid_id(id)) return 0;
  return play_entry(id, &s->cache[id - AUDIO_NOTIFY_START_SYSTEM]) ? 1 : 0;
}

// Gives the entry a buffer it then owns and returns its length; on failure it returns 0 and leaves
// the entry as it was. An entry that is already loaded must not be passed, or its old buffer would
// be lost.
int read_audio_notify_data(int id, audio_notify_entry_t* entry, int) {
  if (!entry || !valid_id(id)) return 0;
  const std::string file = std::string(board_paths::kVoicePromptDir) + kPromptFiles[id - AUDIO_NOTIFY_START_SYSTEM];
  FILE* f = plat::fopen(file.c_str(), "rb");
  if (!f) return 0;
  struct ::stat st;
  if (::fstat(plat::fileno(f), &st) != 0 || st.st_size <= 0) {
    std::fclose(f);
    return 0;
  }
  const long size = static_cast<long>(st.st_size);
  long length = size;
  // A file of 14000 bytes gets six periods of tail, one of 14001 bytes none.
  if (size < kShortPromptBytes) length += kTailPeriods * hal_audio_output_get_oneframe_size();
  auto* data = static_cast<uint8_t*>(qva_malloc_alloc(static_cast<size_t>(length), __FILE__, __LINE__));
  const size_t got = std::fread(data, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  // What was not read stays silent.
  (void)got;
  entry->data = data;
  entry->length = static_cast<int>(length);
  return entry->length;
}

void* t_speaker_loop(void*) {
  std::printf("Start t_speaker_loop() ... OK\n");
  // The queue outlives the process, so prompts or a wake message from an earlier run may still be
  // in it.
  SystemMsgQueueReset(MSGTYPE_SPEAKER);
  ReadyToSpeakerOutput = 1;
  while (s_speaker_run) {
    SystemMsg m;
    if (SystemMsgQueueRcv(&m, MSGTYPE_SPEAKER, 0) < 0) continue;
    speaker_t* s = s_speaker;
    // Tested again because deinit_speaker clears the run flag while this thread is waiting for a
    // message.
    if (!s_speaker_run || !s) break;
    // Only prompt ids pick a cache entry.
    if (!valid_id(m.cmd)) continue;
    pthread_mutex_lock(&s->lock);
    if (ReadyToSpeakerOutput == 1 && play_entry(m.cmd, &s->cache[m.cmd - AUDIO_NOTIFY_START_SYSTEM]))
      s->last_id = AUDIO_NOTIFY_NONE;
    pthread_mutex_unlock(&s->lock);
  }
  return nullptr;
}

int deinit_speaker(void) {
  speaker_t* s = s_speaker;
  if (!s) return 0;
  s_speaker_run = 0;
  ReadyToSpeakerOutput = 0;
  // The thread waits for a message: an id that plays nothing wakes it.
  if (s->thread_result == 0) {
    const SystemMsg wake{MSGTYPE_SPEAKER, 0, 0, 0};
    if (SystemMsgQueueSend(&wake) == 0) pthread_join(s->thread, nullptr);
  }
  s_speaker = nullptr;
  pthread_mutex_lock(&s->lock);
  for (audio_notify_entry_t& e : s->cache) {
    if (e.data) qva_malloc_free(e.data, __FILE__, __LINE__);
    e = {};
  }
  pthread_mutex_unlock(&s->lock);
  s->~speaker_t();
  qva_malloc_free(s, __FILE__, __LINE__);
  return 1;
}

// Plays raw samples past the cache and the queue. _NotifyAudioDisable does not stop it, and a
// pending prompt id is forgotten, so that prompt is accepted again.
int play_audio_notify_data(const void* data, int length) {
  speaker_t* s = s_speaker;
  if (!s || !data || ReadyToSpeakerOutput != 1 || !s_speaker_open) return 0;
  pthread_mutex_lock(&s->lock);
  hal_audio_output_play_data(data, length);
  s->last_id = AUDIO_NOTIFY_NONE;
  pthread_mutex_unlock(&s->lock);
  return 1;
}

int hal_speaker_write(const void* data, int length) {
  play_audio_notify_data(data, length);
  return 0;
}

void sleep_each_language_sleep(void) {
  switch (CfgReadSystemLanguage()) {
    case 0:
      msleep(500);
      break;
    case 1:
      msleep(600);
      break;
    case 2:
    case 3:
      msleep(1400);
      break;
    default:
      break;
  }
}

int hal_speaker_ctrl(const char* path, int value) {
  // The widest int takes 11 characters and the zero, so it fits; 6 becomes five spaces and a 6.
  char text[16];
  std::snprintf(text, sizeof text, "%6d", value);
  FILE* f = path ? plat::fopen(path, "w") : nullptr;
  const bool ok = f && std::fputs(text, f) >= 0;
  // The text may sit in the stream buffer until the close, so a write the driver refuses can show
  // up only here.
  if (f && std::fclose(f) != 0) {
    std::printf("%s >> %s Fail\n", text, path);
    return 0;
  }
  if (!ok) {
    std::printf("%s >> %s Fail\n", text, path ? path : "");
    return 0;
  }
  return 1;
}

int hal_speaker_mute(int on) {
  if (!s_speaker_open) return 0;
  return hal_speaker_ctrl(board_paths::kSpeakerMuteControl, on > 0 ? 1 : 0);
}

int hal_speaker_volume(int value) {
  if (!s_speaker_open) return 0;
  // 20 is written as 6 and -50 as -40.
  return hal_speaker_ctrl(board_paths::kSpeakerVolumeControl, std::clamp(value, -40, 6));
}

int hal_deinit_speaker(void) { return 1; }
int get_speaker_voice_mode(void) { return 1; }
