// What recording costs, in two parts.
//
// 1. The recording chain (stream-queue reader, record manager, two-camera
//    AVI writer) in this process: both cameras stepped into encunit with the
//    model codec (so that encoding does not dominate), 1280x720 at 30 frames
//    a second as the board records them, the sound packets as the audio
//    capture hands them over, the chain writing into a sandbox card. Its CPU
//    time is the CPU time of the record manager's three threads (the reader
//    runs inside the recording thread). Side by side, ffmpeg copies the same
//    streams (both videos and the sound) from each recorded file into a new
//    AVI file (`ffmpeg -c copy`), and its CPU time is taken from the child's
//    resource use. Both per recorded minute, and their ratio.
// 2. The peak resident memory (VmHWM) of the host drvcap while it records:
//    a board booted on a fresh sandbox for a number of seconds, x264 as
//    runs use it unless told otherwise. The host drvcap holds the simulated
//    board as well (kernel, capture rings, codec kit).
//
//   build/host/bench/recording_bench [--minutes N] [--rss-seconds S] [--rss-codec model|x264]
#include <fcntl.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

extern char** environ;

namespace cam = hostk::bsp::camera;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kWidth = 1280, kHeight = 720, kFps = 30;

double thread_seconds(pthread_t t) {
  clockid_t c;
  timespec ts{};
  if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double chain_seconds() {
  const record_manager_t* r = record_manager;
  return thread_seconds(r->manager_thread) + thread_seconds(r->normal_thread) + thread_seconds(r->event_thread);
}

std::string make_root(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-" + tag + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

// The codec manager takes its clock records; nothing here depends on them.
class VpuMgrFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
};

bool wait_ack(int cmd) {
  for (int i = 0; i < 3000 && MsgQueueAckBuf[cmd] == MSG_ACK_PENDING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING;
}

// Runs a program and waits; its CPU seconds (user and system) and exit code.
struct ChildRun {
  int status = -1;
  double cpu = 0;
};
ChildRun run_child(std::vector<std::string> args) {
  ChildRun out;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Its probe decodes a few model pictures, which decode to nothing.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return out;
  int st = 0;
  rusage ru{};
  if (::wait4(pid, &st, 0, &ru) != pid) return out;
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  out.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  return out;
}

// ---- part 1 --------------------------------------------------------------------------------
int bench_chain(int minutes) {
  const std::string root = make_root("recbench");
  std::string error;
  if (root.empty() || sim::sandbox::prepare_boot({root, ""}, &error) != 0) {
    std::fprintf(stderr, "sandbox: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(root + "/state/board.conf") << "codec=model\n";
  plat::host::set_root(root);
  plat::host::set_msg_queue_key(static_cast<key_t>(0x42000000 + (::getpid() & 0xFFFF)));
  if (hostk::bsp::init(&error) != 0) {
    std::fprintf(stderr, "board: %s\n", error.c_str());
    return 1;
  }
  cam::reset();
  if (hostk::insmod(SENSOR_MODULE, "", &error) != 0 || hostk::insmod(ENCUNIT_MODULE, "", &error) != 0) {
    std::fprintf(stderr, "modules: %s\n%s\n", error.c_str(), hostk::printk_text().c_str());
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
  // The recorder's console goes to /dev/null while it runs.
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // No disk manager runs here: the sandbox card counts as checked and ready.
  static disk_manager_t card;
  card.status = DISK_READY;
  disk_manager = &card;
  const int fd = hal_encoder_init(2, t);
  hal_encoder_set_start();
  hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096);
  if (fd <= 0 || data_queue_init(0, fd, 10) != 1 || init_recoding() != 1 || !record_manager) {
    std::fprintf(stderr, "the recording chain did not start\n");
    return 1;
  }
  for (int ch = 0; ch < 2; ++ch) {
    uint16_t size[2] = {0, 0};
    EncoderVideoGetEncSize(size, CfgReadRecordResolution(ch), CfgReadSystemVideoFormat());
    if (size[0] != kWidth || size[1] != kHeight)
      std::fprintf(stderr, "note: the configuration declares camera %d as %ux%u\n", ch, size[0], size[1]);
  }

  const double cpu0 = chain_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  _XApp_SendRecordMsg(MSG_RECORD_READY, 0);
  if (!wait_ack(MSG_RECORD_READY)) return 1;
  static uint8_t block[2048];
  const int normal = record_manager->normal_pop_id;
  const unsigned pairs = unsigned(minutes) * 60 * kFps + kFps;  // a second more: the last rotation
  for (unsigned i = 0; i < pairs; ++i) {
    if (cam::step(0, 1) != 1 || cam::step(1, 1) != 1 || !cam::drain(0, 0)) {
      std::fprintf(stderr, "capture gave up\n");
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
      for (int w = 0; w < 2000; ++w) {
        const int behind = (int(q->push_id) - 1 - data_queue_get_popid(normal) + QV_QUEUE_ENTRIES) % QV_QUEUE_ENTRIES;
        if (behind <= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  _XApp_SendRecordMsg(MSG_RECORD_CLOSE, 0);
  if (!wait_ack(MSG_RECORD_CLOSE)) return 1;
  const double chain = chain_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);

  double copy_cpu = 0;
  int files = 0;
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL")) {
    const std::string in = e.path().string(), out = root + "/copy.avi";
    const ChildRun c = run_child(
        {"ffmpeg", "-v", "error", "-y", "-i", in, "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "avi", out});
    if (c.status != 0) {
      std::fprintf(stderr, "ffmpeg could not copy %s\n", in.c_str());
      return 1;
    }
    copy_cpu += c.cpu;
    bytes += fs::file_size(e.path());
    ++files;
  }
  const double recorded = double(pairs) / kFps / 60;
  std::printf(
      "recording chain, model codec, 2 x %ux%u at %u fps with sound: %.2f recorded minutes in %d files "
      "(%.1f MB), %.1f s wall\n",
      kWidth, kHeight, kFps, recorded, files, double(bytes) / 1e6, wall);
  std::printf("  chain (reader, record manager, writer)  %8.1f ms CPU per recorded minute\n", chain * 1e3 / recorded);
  std::printf("  ffmpeg -c copy into AVI, same streams   %8.1f ms CPU per recorded minute\n",
              copy_cpu * 1e3 / recorded);
  std::printf("  ratio chain / ffmpeg                    %8.2f\n", copy_cpu > 0 ? chain / copy_cpu : 0.0);

  deinit_recoding();
  data_queue_destroy();
  SystemMsgQueueRemove();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// ---- part 2 --------------------------------------------------------------------------------
long status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

int bench_rss(int seconds, const std::string& codec) {
  const std::string root = make_root("rssbench");
  if (root.empty()) return 1;
  fs::create_directories(root + "/state");
  std::ofstream(root + "/state/board.conf") << "codec=" << codec << "\n";
  std::vector<std::string> env = {"DRVCAP_ROOT=" + root,
                                  "DRVCAP_HEADLESS=1",
                                  "DRVCAP_SECONDS=" + std::to_string(seconds),
                                  "DRVCAP_IMAGE_DIR=" DRVCAP_PROGRAM_IMAGE,
                                  "DRVCAP_MSGKEY=" + std::to_string(0x43000000 + (::getpid() & 0xFFFF)),
                                  "TZ=UTC"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DRVCAP_", 7) != 0 && std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = DRVCAP_HOST_BINARY;
  char* argv[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int r = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return 1;
  long hwm = 0, rss_recording = 0;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    hwm = std::max(hwm, status_kb(pid, "VmHWM:"));
    // Once a file is being written, the resident size as recording runs.
    std::error_code ec;
    if (fs::exists(root + "/mnt/SD0/NORMAL", ec) && !fs::is_empty(root + "/mnt/SD0/NORMAL", ec))
      rss_recording = std::max(rss_recording, status_kb(pid, "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int files = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL", ec)) files += e.is_regular_file() ? 1 : 0;
  std::printf(
      "drvcap (host, %s codec) recording %d s: peak resident %.1f MB (VmHWM), largest VmRSS while a file "
      "was written %.1f MB; %d files, exit %d\n",
      codec.c_str(), seconds, double(hwm) / 1024, double(rss_recording) / 1024, files,
      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 2, rss_seconds = 75;
  std::string rss_codec = "x264";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc)
      minutes = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--rss-seconds") && i + 1 < argc)
      rss_seconds = std::max(0, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--rss-codec") && i + 1 < argc)
      rss_codec = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--rss-seconds S (0: none)] [--rss-codec model|x264]\n", argv[0]);
      return 2;
    }
  }
  // Before the board in this process starts its threads.
  if (rss_seconds > 0 && bench_rss(rss_seconds, rss_codec) != 0) return 1;
  return bench_chain(minutes);
}
