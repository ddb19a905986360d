// Throughput and CPU cost of the encoder module: both capture paths stepped
// into "/dev/vpu_enc" as fast as the module takes them, once with the model
// codec (what the module itself costs: capture ring, encoder thread, stream
// queue) and once with x264 (what a system run costs). Frames are pushed
// alternately, front 1920x1080 then rear 1280x720, as the two cameras
// deliver them. Nobody reads the queue; the module evicts as it would behind
// a lagging reader.
//
// Counters, per frame of either channel:
//   frames/s          frames the module took and encoded per second of wall time
//   cpu_ms/frame      process CPU time (scene drawing of the capture paths included)
//   enc_cpu_ms/frame  CPU time of the module's encoder thread alone (codec included)
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox/sandbox.h"
#include "uapi/venc.h"

namespace cam = hostk::bsp::camera;

namespace {

constexpr size_t kMapLen = 0x2D00000;
constexpr const char* kSensor = "qv_sensor_front_DUMMY27_drv";
constexpr unsigned kFramesPerChannel = 10;  // per iteration; fewer than a path's buffers

struct ChanCfg {
  int width, height, fps, gop, kbit_per_s;
};
constexpr ChanCfg kFront{1920, 1080, 30, 30, 8000};
constexpr ChanCfg kRear{1280, 720, 30, 30, 4000};

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The CPU clock of another thread of this process, by its kernel thread id
// (the encoding pthread_getcpuclockid uses; hostk gives no pthread_t out).
clockid_t thread_clock(pid_t tid) { return (~clockid_t(tid) << 3) | 6; }

// The module's encoder thread, found by the name hostk gives its kthreads.
pid_t find_thread(const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return pid_t(std::atoi(e.path().filename().c_str()));
  }
  return 0;
}

// A booted board with the sensor placeholder and encunit loaded, the device
// mapped and both channels encoding.
class Board {
 public:
  explicit Board(const char* codec) { ok_ = boot(codec); }

  ~Board() {
    if (map_) plat::munmap(map_, kMapLen);
    if (fd_ >= 0) plat::close(fd_);
    if (hostk::module_loaded("encunit")) hostk::rmmod("encunit", nullptr);
    if (hostk::module_loaded(kSensor)) hostk::rmmod(kSensor, nullptr);
    cam::reset();
    plat::host::set_root("");
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  clockid_t encoder_clock() const { return thread_clock(encoder_tid_); }

  // One frame of each path, front first. False when a path gave up.
  bool step() { return cam::step(0, 1) == 1 && cam::step(1, 1) == 1; }

  // Until the module has taken every frame but the newest (the rear one,
  // which it keeps until the next arrives).
  bool drain() { return cam::drain(0, 0) && cam::drain(1, 1); }

 private:
  bool boot(const char* codec) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drvcap-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return fail("mkdtemp");
    root_ = pattern;
    if (sim::sandbox::prepare_boot({root_, ""}, &error_) != 0) return false;
    plat::host::set_root(root_);
    std::ofstream(root_ + "/state/board.conf") << "codec=" << codec << "\n";
    if (hostk::bsp::init(&error_) != 0) return false;
    cam::reset();
    hostk::printk_clear();
    std::string message;
    if (hostk::insmod(SENSOR_MODULE, "", &message) != 0 || hostk::insmod(ENCUNIT_MODULE, "", &message) != 0)
      return fail(message.c_str());
    fd_ = plat::open("/dev/vpu_enc", O_RDWR);
    if (fd_ < 0) return fail("open /dev/vpu_enc");
    void* p = plat::mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return fail("mmap");
    map_ = p;
    if (cam::configure(0, kFront.width, kFront.height, kFront.fps) != 0 ||
        cam::configure(1, kRear.width, kRear.height, kRear.fps) != 0)
      return fail("camera configure");
    HAL_ENC_CH cfg = config();
    if (plat::ioctl(fd_, V_ENC_INIT, &cfg) != 0) return fail("V_ENC_INIT");
    if (plat::ioctl(fd_, V_ENC_START) != 0) return fail("V_ENC_START");
    // A first GOP, so the x264 instances and the rate control have settled.
    for (int i = 0; i < kFront.gop; ++i)
      if (!step()) return fail("warm-up");
    if (!drain()) return fail("warm-up drain");
    encoder_tid_ = find_thread("encoder_thread");
    if (!encoder_tid_) return fail("no encoder_thread");
    timespec ts;
    if (clock_gettime(encoder_clock(), &ts) != 0) return fail("the encoder thread's CPU clock");
    return true;
  }

  static HAL_ENC_CH config() {
    HAL_ENC_CH cfg{};
    cfg.channel_cnt = 5;
    const ChanCfg* cs[2] = {&kFront, &kRear};
    for (int ch = 0; ch < 2; ++ch) {
      auto& e = cfg.enc_param[ch];
      e.channel = ch;
      e.enabled = 1;
      e.enc.max_quant = 51;
      e.enc.min_quant = 10;
      e.enc.frameRate = cs[ch]->fps;
      e.enc.bitRate = cs[ch]->kbit_per_s * 1000 / 1024;  // the record counts 1024 bit/s
      e.enc.keyInterval = cs[ch]->gop;
      e.enc.srcWidth = e.enc.desWidth = cs[ch]->width;
      e.enc.srcHeight = e.enc.desHeight = cs[ch]->height;
    }
    return cfg;
  }

  // The module's last words are enough to tell what went wrong.
  bool fail(const char* what) {
    const std::string log = hostk::printk_text();
    error_ = std::string(what) + ": " + std::strerror(errno) + "; printk: ";
    error_ += log.substr(log.size() - std::min<size_t>(log.size(), 600));
    return false;
  }

  std::string root_, error_;
  int fd_ = -1;
  void* map_ = nullptr;
  pid_t encoder_tid_ = 0;
  bool ok_ = false;
};

void encode_both_channels(benchmark::State& state, const char* codec) {
  Board board(codec);
  if (!board.ok()) {
    state.SkipWithError(board.error().c_str());
    return;
  }
  const clockid_t enc_clock = board.encoder_clock();
  double cpu = 0, enc_cpu = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), enc0 = seconds(enc_clock);
    for (unsigned i = 0; i < kFramesPerChannel; ++i)
      if (!board.step()) {
        state.SkipWithError("a capture path gave up waiting for a buffer");
        break;
      }
    if (!board.drain()) state.SkipWithError("the module kept its frames");
    cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    enc_cpu += seconds(enc_clock) - enc0;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    frames += 2 * kFramesPerChannel;
  }
  if (!frames) return;
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["cpu_ms/frame"] = benchmark::Counter(cpu * 1e3 / double(frames));
  state.counters["enc_cpu_ms/frame"] = benchmark::Counter(enc_cpu * 1e3 / double(frames));
}

void BM_EncunitModelCodec(benchmark::State& state) { encode_both_channels(state, "model"); }
void BM_EncunitX264(benchmark::State& state) { encode_both_channels(state, "x264"); }

BENCHMARK(BM_EncunitModelCodec)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_EncunitX264)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
