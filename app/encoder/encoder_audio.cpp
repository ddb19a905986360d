/*
 * Captures microphone sound on one detached thread and passes it to the encoder device in blocks.
 * Set-up configures the input, publishes an audio record through an atomic pointer and starts the
 * thread; each round of the thread takes at most one command, reads a block and pushes or drops
 * it. The getters read the published record without a lock and give 0 when there is none. Shutdown
 * only clears a shared run flag and waits, and the thread withdraws its record itself.
 */
#include "encoder/encoder_audio.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "hal/quince/hal_audio_input.h"
#include "not_yet_built.h"
#include "qva/qva_malloc.h"
#include "qva/qva_sleep.h"
#include "system/config.h"
#include "system/msg_queue.h"
#include "system/system_manager.h"
#include "system/thread_registry.h"

pthread_mutex_t g_mutex_voice_rec = PTHREAD_MUTEX_INITIALIZER;
// Indexed by the volume setting, 0 to 9; setting 5 gives 90.
const int g_audio_input_volume[10] = {0, 70, 75, 80, 85, 90, 94, 96, 98, 100};

namespace {

constexpr int kSampleBits = 16;
constexpr int kSampleRate = 22050;
constexpr int kSetUp = 4;  // 22050 Hz, mono, 16-bit
// A capture that keeps failing waits between reads: 10 ms, doubling up to 1 s.
constexpr int kBackoffFirstMs = 10;
constexpr int kBackoffMaxMs = 1000;
// The pause after a block that was read but not wanted.
constexpr int kNotPushedSleepMs = 10;

// Read by other threads without a lock; once published a record is never
// freed, so a reader that still holds it after the thread ended is safe.
std::atomic<audio_rec_t*> audio_rec{nullptr};
std::atomic<int> s_cont{1};

// The recording flag makes repeated commands harmless: a second start finds it at 1 and leaves the
// mixer alone. Both stop commands clear it, but only MSG_AUDIO_REC_STOP mutes.
void carry_out(audio_rec_t* r, int32_t cmd) {
  // A blocking lock: a mute command is never dropped.
  pthread_mutex_lock(&g_mutex_voice_rec);
  switch (cmd) {
    case MSG_AUDIO_REC_START:
      if (r->recording == 0) {
        r->recording = 1;
        hal_audio_input_mute_off();
        std::printf("%s::%d >>MSG_AUDIO_REC_START :%d\n", __FILE__, __LINE__, static_cast<int>(r->recording));
      }
      break;
    case MSG_AUDIO_REC_STOP:
    case MSG_AUDIO_REC_STOP_NOMUTE:
      if (r->recording == 1) {
        r->recording = 0;
        if (cmd == MSG_AUDIO_REC_STOP) hal_audio_input_mute_on();
        std::printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", __FILE__, __LINE__, static_cast<int>(r->recording));
      }
      break;
    default:
      break;
  }
  pthread_mutex_unlock(&g_mutex_voice_rec);
}

// Needs failures of at least 1. The waits run 10, 20, 40 up to 640 ms, and the eighth failure's
// 1280 is cut to 1000. Capping the doublings at 7 keeps the shift from overflowing however long
// the capture fails.
int backoff_ms(int failures) {
  const int doublings = std::min(failures - 1, 7);
  return std::min(kBackoffFirstMs << doublings, kBackoffMaxMs);
}

}  // namespace

int audio_encoder_init(void) {
  hal_audio_set_configuration(kSetUp);
  hal_audio_input_init();
  const int record_audio = CfgReadRecordAudioChannel(0);
  hal_audio_input_set_mute_status(record_audio);
  // The clamp keeps a setting outside 0 to 9 from reading past the volume table.
  const int volume = std::clamp(CfgGetRecordAudioVolume(), 0, 9);
  hal_audio_input_set_volume_only_value(g_audio_input_volume[volume]);
  if (record_audio == 1)
    hal_audio_input_mute_off();
  else
    hal_audio_input_mute_on();
  std::printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", __func__, __LINE__,
              record_audio == 1 ? "OFF" : "ON", volume);
  return __audio_encoder_record_init();
}

int __audio_encoder_record_init(void) {
  void* mem = qva_malloc_alloc(sizeof(audio_rec_t), __FILE__, __LINE__);
  auto* r = new (mem) audio_rec_t{};
  r->sample_bits = kSampleBits;
  r->sample_rate = kSampleRate;
  r->stereo = 0;
  // One block of 1024 mono 16-bit samples is 2048 bytes.
  r->block_bytes = NUM_CHANNELS * BIT_PER_SAMPLE * HAL_AUDIO_PACKET_FRAMES;
  std::printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", __func__, __LINE__);
  s_cont = 1;
  // Both the run flag and the pointer must be set before the thread exists: it returns at once
  // when its argument is not the published record.
  audio_rec = r;
  r->thread_result = pthread_create(&r->thread, nullptr, t_audio_rec_loop, r);
  // Copied out because the failure path frees the record before returning the result.
  const int result = r->thread_result;
  if (result != 0) {
    std::printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", __FILE__, __LINE__);
    // No thread has seen it.
    audio_rec = nullptr;
    r->~audio_rec_t();
    qva_malloc_free(r, __FILE__, __LINE__);
    return result;
  }
  // Nobody joins the thread; its end shows in its registry slot.
  pthread_detach(r->thread);
  return result;
}

int audio_encoder_destroy(void) {
  if (!audio_rec) return 0;
  s_cont = 0;
  // Twice the longest wait between failed reads, so a thread in that wait gets to see the flag.
  // The return value does not tell whether the thread has ended.
  msleep(2000);
  return 1;
}

int __audio_encoder_record_close(void) { return audio_encoder_destroy(); }

int EncoderAudioGetSampleSize(void) {
  // The pointer is loaded once, so the null test and the read concern the same record even if the
  // thread withdraws it in between. The other getters do the same.
  const audio_rec_t* r = audio_rec;
  return r ? r->sample_bits : 0;
}

int EncoderAudioGetSpeed(void) {
  const audio_rec_t* r = audio_rec;
  return r ? r->sample_rate : 0;
}

int EncoderAudioIsStereo(void) {
  const audio_rec_t* r = audio_rec;
  return r ? r->stereo : 0;
}

int EncoderAudioGetBufSize(void) {
  const audio_rec_t* r = audio_rec;
  return r ? r->block_bytes : 0;
}

int __audio_encoder_get_mode(void) { return kSetUp; }

void* t_audio_rec_loop(void* arg) {
  auto* r = static_cast<audio_rec_t*>(arg);
  if (!r || audio_rec != r) return nullptr;
  hal_audio_input_prepare();
  XApp_ThreadStatus_SetSta(THREAD_ID_AUDIO_RECORD, 1);
  // Room for 4 bytes per frame, twice what mono 16-bit needs; the byte count pushed is capped to
  // the buffer.
  alignas(8) uint8_t block[4 * HAL_AUDIO_PACKET_FRAMES];
  const int bytes = std::min(r->block_bytes, static_cast<int>(sizeof block));
  int failures = 0;
  while (s_cont && XApp_ThreadStatus_GetCmd(THREAD_ID_AUDIO_RECORD) != THREAD_CMD_DIE) {
    _SetMicAnalogVolume_Apply(0);
    SystemMsg m;
    // One command per round, taken before the read, so commands are still carried out while the
    // capture fails, though up to a second late.
    if (SystemMsgQueueRcv(&m, MSGTYPE_AUDIO_RECORD, 1) > 0) carry_out(r, m.cmd);

    if (hal_audio_input_get_data(block) != 0) {
      // Nothing new to push; the next read waits longer each time.
      ++failures;
      const int wait = backoff_ms(failures);
      // True only for powers of two, so a long failure is logged at 1, 2, 4, 8, 16 and so on.
      if ((failures & (failures - 1)) == 0)
        std::printf("[%s:%d] audio capture failed %d times in a row, next read in %d ms\n", __func__, __LINE__,
                    failures, wait);
      msleep(wait);
      continue;
    }
    if (failures) {
      std::printf("[%s:%d] audio capture back after %d failed reads\n", __func__, __LINE__, failures);
      failures = 0;
    }

    // Sound is pushed only while the encoder runs, no snapshot is playing and the disk is ready;
    // otherwise the block is dropped. It has been read by then, so old sound is not kept for
    // later.
    if (GetEncoderStatus() && !GetPlaySnapshotStatus() && ReadyForDiskRecord) {
      if (data_queue_push_audio_to_devicedriver(block, bytes) < 0)
        std::printf("[%s:%d] audio push timeout!\n", __func__, __LINE__);
      continue;
    }
    msleep(kNotPushedSleepMs);
  }
  // The record stays allocated; only a newer one is left published.
  audio_rec_t* self = r;
  audio_rec.compare_exchange_strong(self, nullptr);
  // Reported last, after the record has been withdrawn.
  XApp_ThreadStatus_SetSta(THREAD_ID_AUDIO_RECORD, 0);
  return nullptr;
}
