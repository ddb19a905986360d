/*
 * Runs the recording chain inside the calling process and measures the processor time it takes.
 * record_batch prepares a sandbox board, loads the sensor and encoder modules, sets up two
 * cameras, then starts the encoder, the data queue and the recorder in that order. It steps both
 * cameras pair by pair, pushes sound beside them, and after each second of frames waits for the
 * queue's reader to catch up. Start and close are messages whose answers wait_ack polls for. The
 * chain lives in process-wide globals such as record_manager, so its thread times must be read
 * before the tear-down.
 */
#include "batch_chain.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "disk/disk_manager.h"
#include "encoder/encoder_data_queue.h"
#include "encoder/encoder_video.h"
#include "hal/quince/enc_stream_param.h"
#include "hal/quince/hal_codec.h"
#include "hostk/hostk.h"
#include "not_yet_built.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "record/record_manager.h"
#include "sandbox/sandbox.h"
#include "system/config.h"
#include "system/device_table.h"
#include "system/msg_ack.h"
#include "system/msg_queue.h"

namespace cam = hostk::bsp::camera;
namespace fs = std::filesystem;

namespace bench {
namespace {

// The sound pacing in record_batch relies on 30 fps: a packet at every third pair makes ten a
// second.
constexpr unsigned kWidth = 1280, kHeight = 720, kFps = 30;

// Processor time the thread has used so far, not elapsed time; 0 when its clock cannot be read.
double thread_seconds(pthread_t t) {
  clockid_t c;
  timespec ts{};
  if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Needs a live record_manager, since the thread handles are read from it on each call.
double chain_seconds() {
  const record_manager_t* r = record_manager;
  return thread_seconds(r->manager_thread) + thread_seconds(r->normal_thread) + thread_seconds(r->event_thread);
}

// The codec manager takes its clock records; nothing here depends on them.
class VpuMgrFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
};

// Polls for up to 30 s (3000 times 10 ms). A slot that is not pending on entry counts as answered
// at once.
bool wait_ack(int cmd) {
  for (int i = 0; i < 3000 && MsgQueueAckBuf[cmd] == MSG_ACK_PENDING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING;
}

// The recorder's console goes to /dev/null while it runs.
class QuietConsole {
 public:
  QuietConsole() {
    // Flushed first, so that text buffered earlier still reaches the real console.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietConsole() {
    // Flushed while stdout still points at /dev/null, or the recorder's buffered text would appear
    // on the restored console.
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

}  // namespace

int record_batch(int minutes, const std::string& dir, BatchResult* out, std::string* error) {
  const std::string root = dir + "/board";
  if (sim::sandbox::prepare_boot({root, ""}, error) != 0) return 1;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // board is initialised.
  std::ofstream(root + "/state/board.conf") << "codec=model\n";
  plat::host::set_root(root);
  // The low 16 bits of the process id keep parallel runs apart: pid 70000 (0x11170) gives key
  // 0x42001170.
  plat::host::set_msg_queue_key(static_cast<key_t>(0x42000000 + (::getpid() & 0xFFFF)));
  if (hostk::bsp::init(error) != 0) return 1;
  cam::reset();
  if (hostk::insmod(SENSOR_MODULE, "", error) != 0 || hostk::insmod(ENCUNIT_MODULE, "", error) != 0) {
    *error += "\n" + hostk::printk_text();
    return 1;
  }
  plat::host::register_device("/dev/vpu_mgr", [](int) { return std::make_shared<VpuMgrFile>(); });

  // The recorder's set-up, as far as recording needs it.
  OpenDeviceConfig();
  MakeDefaultConfig(GetConfigRunTime(), 0, 2);
  MAX_CAMERA_CHANNEL = 2;
  XAppIf_SupportRearCam = 1;
  for (int ch = 0; ch < 2; ++ch) {
    cam::configure(ch, kWidth, kHeight, kFps);
    cam::set_encoder_path(ch, true);
  }
  // Zeroed as a whole; only the records of the two cameras are filled in below.
  enc_stream_param t[ENC_STREAM_RECORDS] = {};
  for (int ch = 0; ch < 2; ++ch) {
    enc_stream_param& m = t[ch];
    m.width = m.width2 = kWidth;
    m.height = m.height2 = kHeight;
    m.fps = m.fps2 = kFps;
    m.bitrate = 4096;
    m.init_quant = m.min_quant = 20;
    m.max_quant = 50;
  }
  // Lasts until the function returns, by whichever path, so failures are reported through error
  // and not printed.
  QuietConsole quiet;
  // No disk manager runs here: the sandbox card counts as checked and ready.
  static disk_manager_t card;
  // The card is static because disk_manager still points at it after this function has returned.
  card.status = DISK_READY;
  disk_manager = &card;
  const int fd = hal_encoder_init(2, t);
  hal_encoder_set_start();
  hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096);
  // Evaluated left to right: the recorder is started only once the queue exists. These two calls
  // report success as 1, unlike the 0 of the set-up calls above.
  if (fd <= 0 || data_queue_init(0, fd, 10) != 1 || init_recoding() != 1 || !record_manager) {
    *error = "the recording chain did not start";
    return 1;
  }

  // Taken after the start, so that the threads' start-up time is left out of the result.
  const double cpu0 = chain_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  _XApp_SendRecordMsg(MSG_RECORD_READY, 0);
  if (!wait_ack(MSG_RECORD_READY)) {
    *error = "no answer to the record start";
    return 1;
  }
  // Static storage starts zeroed, so every block pushed holds only zeros.
  static uint8_t block[2048];
  const int normal = record_manager->normal_pop_id;
  // One minute gives 60 * 30 + 30 = 1830 pairs, reported below as about 1.017 recorded minutes.
  const unsigned pairs = unsigned(minutes) * 60 * kFps + kFps;  // a second more: the last rotation
  for (unsigned i = 0; i < pairs; ++i) {
    if (cam::step(0, 1) != 1 || cam::step(1, 1) != 1 || !cam::drain(0, 0)) {
      *error = "capture gave up";
      return 1;
    }
    if (i % 3 == 0) {  // 22050 Hz in 2048-byte blocks: ten packets of two a second
      data_queue_push_audio_to_devicedriver(block, sizeof block);
      data_queue_push_audio_to_devicedriver(block, sizeof block);
    }
    // A second of frames at a time, so that the chain keeps up as it does
    // with real-time cameras (the stepped ones are far faster).
    if (i % kFps == kFps - 1) {
      const qv_queue* q = data_queue_status->queue;
      // Waits at most about 2 s, then goes on with the next second of frames even if the reader is
      // still behind.
      for (int w = 0; w < 2000; ++w) {
        // Distance from the newest entry to the reader's position in the ring. Adding the ring
        // size keeps it from going negative after a wrap: push_id 1 and a reader at the last entry
        // give 1. The cast to int keeps the subtraction signed.
        const int behind = (int(q->push_id) - 1 - data_queue_get_popid(normal) + QV_QUEUE_ENTRIES) % QV_QUEUE_ENTRIES;
        if (behind <= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  _XApp_SendRecordMsg(MSG_RECORD_CLOSE, 0);
  if (!wait_ack(MSG_RECORD_CLOSE)) {
    *error = "no answer to the record close";
    return 1;
  }
  // Read after the close was answered, so the closing work is counted, and before deinit_recoding,
  // because chain_seconds needs record_manager.
  out->chain_cpu = chain_seconds() - cpu0;
  out->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  out->recorded_minutes = double(pairs) / kFps / 60;
  deinit_recoding();
  data_queue_destroy();
  SystemMsgQueueRemove();
  // With the error code, a folder that cannot be opened leaves the list empty instead of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL", ec))
    if (e.is_regular_file(ec)) out->files.push_back(e.path().string());
  // Directory order is unspecified; sorting gives callers a stable order.
  std::sort(out->files.begin(), out->files.end());
  return 0;
}

}  // namespace bench
