// The recording chain against slow cards.
//
// The chain (stream-queue reader, record manager, two-camera AVI writer) runs
// in this process on a sandbox card behind the board's page cache, with the
// recorder's write-back settings (5 s expiry and period, 5 % background, 1 %
// limit of 256 MiB). Both cameras are stepped into encunit with the model
// codec at 1280x720, 30 frames a second and 4096 kbit/s, the sound packets
// beside them. Time is the cameras' time: one frame period per step, paced a
// number of times faster than real time (--speedup), and the card takes its
// transfers and stalls on that same clock, so a stall holds the writer while
// the cameras go on, as on the board.
//
// For the U1 floor and for the bad card (U1 with 2000 ms stalls every 30 s),
// over --minutes of recording: the frames lost (gaps in the frame headers of
// the files; must be 0), the largest dirty amount, the longest wait of a
// write past the dirty limit and the data rate recorded. Then the margin: the
// slowest sustained card speed at which nothing is lost, with and without the
// bad card's stalls (trials of --search-minutes, halving the interval
// between a speed that loses frames and one that does not).
//
//   build/host/bench/card_bench [--minutes N] [--search-minutes N] [--speedup S]
//
// Each trial runs in a process of its own (the chain keeps its state for the
// life of a process): card_bench --trial KIB_S STALL_MS EVERY_S MINUTES.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avi_file.h"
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
#include "uapi/qv_stream.h"

namespace cam = hostk::bsp::camera;
namespace fs = std::filesystem;

namespace {

constexpr unsigned kWidth = 1280, kHeight = 720, kFps = 30;
constexpr int64_t kFrameUs = 1000000 / kFps;

// The cameras' time, moved on by the stepping loop; the card's waits follow it.
class CameraClock : public plat::host::CacheClock {
 public:
  explicit CameraClock(double speedup) : speedup_(speedup) {}
  int64_t now_us() override { return now_.load(); }
  void sleep_until_us(int64_t us) override {
    std::unique_lock<std::mutex> g(lock_);
    moved_.wait(g, [&] { return now_.load() >= us || stopped_; });
  }
  double rate() const override { return speedup_; }
  void advance(int64_t us) {
    {
      std::lock_guard<std::mutex> g(lock_);
      now_ += us;
    }
    moved_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
    }
    moved_.notify_all();
  }

 private:
  const double speedup_;
  std::atomic<int64_t> now_{0};
  std::mutex lock_;
  std::condition_variable moved_;
  bool stopped_ = false;
};

class VpuMgrFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
};

std::string make_root() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-cardbench-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

void write_vm(const std::string& root, const char* name, int value) {
  std::ofstream(root + "/proc/sys/vm/" + name) << value << "\n";
}

// ---- the frame headers of the recorded files -----------------------------------------------
// Frames missing in the headers of all files, both cameras.
long frames_lost(const std::string& folder) {
  std::vector<std::string> files = files_in(folder);
  long lost = 0;
  for (int c = 0; c < 2; ++c) {
    uint64_t last = 0;
    for (const std::string& f : files) {
      Recording r{f, {}};
      read_chunks(&r);
      for (const qv_fsh_t& h : r.cam[c].headers) {
        // A file may begin a second before the last one ended.
        const uint64_t ms = stamp(h);
        if (last && ms > last) lost += std::max<long>(0, long((ms - last + kFrameUs / 2000) * 1000 / kFrameUs) - 1);
        last = std::max(last, ms);
      }
    }
  }
  return lost;
}

// ---- one trial -------------------------------------------------------------------------------
int trial(unsigned kib_s, unsigned stall_ms, unsigned every_s, double minutes, double speedup) {
  const std::string root = make_root();
  std::string error;
  if (root.empty() || sim::sandbox::prepare_boot({root, ""}, &error) != 0) {
    std::fprintf(stderr, "sandbox: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(root + "/state/board.conf") << "codec=model\n";
  // The recorder's own write-back settings, as its start-up writes them.
  write_vm(root, "dirty_expire_centisecs", 500);
  write_vm(root, "dirty_writeback_centisecs", 500);
  write_vm(root, "dirty_background_ratio", 5);
  write_vm(root, "dirty_ratio", 1);
  plat::host::set_root(root);
  plat::host::set_msg_queue_key(static_cast<key_t>(0x44000000 + (::getpid() & 0xFFFF)));
  if (hostk::bsp::init(&error) != 0) {
    std::fprintf(stderr, "board: %s\n", error.c_str());
    return 1;
  }
  cam::reset();
  if (hostk::insmod(SENSOR_MODULE, "", &error) != 0 || hostk::insmod(ENCUNIT_MODULE, "", &error) != 0) {
    std::fprintf(stderr, "modules: %s\n", error.c_str());
    return 1;
  }
  plat::host::register_device("/dev/vpu_mgr", [](int) { return std::make_shared<VpuMgrFile>(); });
  auto clock = std::make_shared<CameraClock>(speedup);
  plat::host::set_card_speed({kib_s, stall_ms, every_s});
  plat::host::install_page_cache({clock, true});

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
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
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

  // The cameras in their own time: one pair of frames a frame period, that
  // period passing speedup times faster than real time.
  std::atomic<bool> stepping{true};
  bool capture_failed = false;
  std::thread cameras([&] {
    static uint8_t block[2048];
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; stepping; ++i) {
      if (cam::step(0, 1) != 1 || cam::step(1, 1) != 1 || !cam::drain(0, 0)) {
        capture_failed = true;
        break;
      }
      if (i % 3 == 0) {
        data_queue_push_audio_to_devicedriver(block, sizeof block);
        data_queue_push_audio_to_devicedriver(block, sizeof block);
      }
      clock->advance(kFrameUs);
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(i + 1) * kFrameUs / speedup)));
    }
  });
  auto wait_ack = [&](int cmd) {
    for (int i = 0; i < 6000 && MsgQueueAckBuf[cmd] == MSG_ACK_PENDING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return MsgQueueAckBuf[cmd] != MSG_ACK_PENDING;
  };
  _XApp_SendRecordMsg(MSG_RECORD_READY, 0);
  bool ok = wait_ack(MSG_RECORD_READY);
  const int64_t end_us = int64_t(minutes * 60e6);
  while (ok && clock->now_us() < end_us && !capture_failed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  _XApp_SendRecordMsg(MSG_RECORD_CLOSE, 0);
  ok = ok && wait_ack(MSG_RECORD_CLOSE);
  stepping = false;
  cameras.join();
  const plat::host::PageCacheStats stats = plat::host::page_cache_stats();
  // The rest goes to the card at once: the cameras' time has stopped.
  clock->stop();
  plat::host::page_cache_sync();
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  if (!ok || capture_failed) {
    std::fprintf(stderr, "the trial did not run through\n");
    return 1;
  }

  uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL", ec)) bytes += e.file_size(ec);
  // One line for the parent: lost, most dirty, longest wait, stalls, rate.
  std::printf("trial %ld %llu %lld %llu %.3f\n", frames_lost(root + "/mnt/SD0/NORMAL"),
              static_cast<unsigned long long>(stats.max_dirty_bytes), static_cast<long long>(stats.longest_block_us),
              static_cast<unsigned long long>(stats.stalls), double(bytes) / (minutes * 60) / 1e6);
  std::fflush(stdout);
  fs::remove_all(root, ec);
  // The chain's threads still hold the board: leave without unwinding it.
  ::_exit(0);
}

// ---- the parent ------------------------------------------------------------------------------
struct Result {
  bool ran = false;
  long lost = 0;
  uint64_t max_dirty = 0;
  int64_t longest_block_us = 0;
  uint64_t stalls = 0;
  double mb_s = 0;
};

std::string g_self;
double g_speedup = 20;

Result run_trial(unsigned kib_s, unsigned stall_ms, unsigned every_s, double minutes) {
  Result r;
  char cmd[512];
  std::snprintf(cmd, sizeof cmd, "'%s' --trial %u %u %u %.3f --speedup %.2f", g_self.c_str(), kib_s, stall_ms, every_s,
                minutes, g_speedup);
  FILE* p = ::popen(cmd, "r");
  if (!p) return r;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    unsigned long long dirty = 0, stalls = 0;
    long long block = 0;
    if (std::sscanf(line, "trial %ld %llu %lld %llu %lf", &r.lost, &dirty, &block, &stalls, &r.mb_s) == 5) {
      r.ran = true;
      r.max_dirty = dirty;
      r.longest_block_us = block;
      r.stalls = stalls;
    }
  }
  r.ran = ::pclose(p) == 0 && r.ran;
  return r;
}

void report(const char* name, unsigned kib_s, unsigned stall_ms, unsigned every_s, double minutes) {
  const Result r = run_trial(kib_s, stall_ms, every_s, minutes);
  if (!r.ran) {
    std::printf("%-34s did not run\n", name);
    return;
  }
  std::printf("%-34s %6ld %10.2f MiB %10.0f ms %7llu %8.2f MB/s\n", name, r.lost, double(r.max_dirty) / (1 << 20),
              double(r.longest_block_us) / 1000, static_cast<unsigned long long>(r.stalls), r.mb_s);
}

// The slowest speed (KiB/s) at which a trial loses nothing, to within 5 %.
unsigned margin(unsigned stall_ms, unsigned every_s, double minutes) {
  unsigned good = 10240, bad = 64;
  const Result top = run_trial(good, stall_ms, every_s, minutes);
  if (!top.ran || top.lost > 0) return 0;
  while (good - bad > good / 20) {
    const unsigned mid = (good + bad) / 2;
    const Result r = run_trial(mid, stall_ms, every_s, minutes);
    if (r.ran && r.lost == 0)
      good = mid;
    else
      bad = mid;
  }
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  double minutes = 10, search_minutes = 10;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--speedup") && i + 1 < argc) g_speedup = std::max(1.0, std::atof(argv[++i]));
  if (argc >= 6 && !std::strcmp(argv[1], "--trial"))
    return trial(unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])), unsigned(std::atoi(argv[4])),
                 std::atof(argv[5]), g_speedup);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc)
      minutes = std::max(0.5, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--search-minutes") && i + 1 < argc)
      search_minutes = std::max(0.5, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--speedup") && i + 1 < argc)
      ++i;
    else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--search-minutes N] [--speedup S]\n", argv[0]);
      return 2;
    }
  }
  std::printf("recording chain, model codec, 2 x %ux%u at %u fps and 4096 kbit/s with sound, %.1f minutes each,\n"
              "recorder's write-back settings (5 s, 5 s, 5 %%, 1 %% of 256 MiB); time %.0f x real time\n\n",
              kWidth, kHeight, kFps, minutes, g_speedup);
  std::printf("%-34s %6s %14s %13s %7s %13s\n", "card", "lost", "most dirty", "longest wait", "stalls", "recorded");
  report("U1 floor (10240 KiB/s)", 10240, 0, 0, minutes);
  report("bad card (U1, 2000 ms every 30 s)", 10240, 2000, 30, minutes);
  std::printf("\nmargin (trials of %.1f minutes): nothing lost down to\n", search_minutes);
  std::printf("  %6u KiB/s without stalls\n", margin(0, 0, search_minutes));
  std::printf("  %6u KiB/s with the bad card's stalls (2000 ms every 30 s)\n", margin(2000, 30, search_minutes));
  return 0;
}
