// The audio record as start-up leaves it, for suites that run the recording
// chain without a sound card: the audio getters answer (16 bits, 22050 Hz,
// 2048-byte blocks), so the writers declare the sound track and the rewind
// counts the audio packets. Its capture thread has no stream to read and
// pushes nothing, and its mute commands find no mixer: libasound is pointed
// at a configuration without cards, so nothing reaches a sound card of the
// machine. The thread polls the system message queue: unless the suite has
// set a queue of its own first (own_queue false), the helper sets one for
// its scope. It ends with the scope.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "encoder/encoder_audio.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "system/msg_queue.h"
#include "system/thread_registry.h"

class AudioRecord {
 public:
  explicit AudioRecord(bool own_queue = true) : own_queue_(own_queue) {
    if (own_queue_) {
      static int counter = 0;
      const key_t key = static_cast<key_t>(0x45000000 + ::getpid() * 64 + (counter++ % 64));
      if (int q = plat::msgget(key, 0); q >= 0) plat::msgctl(q, IPC_RMID, nullptr);
      plat::host::set_msg_queue_key(key);
    }
    const std::string conf = ::testing::TempDir() + "/drvcap-no-sound-card.conf";
    std::ofstream(conf) << "# no sound cards\n";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    __audio_encoder_record_init();
    wait_status(1);
  }
  ~AudioRecord() {
    XApp_ThreadStatus_SetCmd(THREAD_ID_AUDIO_RECORD, THREAD_CMD_DIE);
    wait_status(0);
    XApp_ThreadStatus_SetCmd(THREAD_ID_AUDIO_RECORD, 0);
    snd_config_update_free_global();
    ::unsetenv("ALSA_CONFIG_PATH");
    if (own_queue_) {
      SystemMsgQueueRemove();
      plat::host::set_msg_queue_key(-1);
    }
  }
  AudioRecord(const AudioRecord&) = delete;
  AudioRecord& operator=(const AudioRecord&) = delete;

 private:
  static void wait_status(int status) {
    for (int i = 0; i < 500 && XApp_ThreadStatus_GetSta(THREAD_ID_AUDIO_RECORD) != status; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool own_queue_;
};
