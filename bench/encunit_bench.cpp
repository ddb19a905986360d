// Cost of the encoder module per encoded picture, at the sizes the board
// records: the recorder's own stream set-up (its configuration's main
// streams, and in a second set its sub streams: the module has two encoder
// channels, so the sub streams' sizes, rates and bit rates go on those two),
// with the model codec (what the module itself costs: capture ring, encoder
// thread, stream queue) and with x264 (what a system run costs).
//
// Each case runs twice: paced, the capture paths running free in real time
// for a few seconds as on the board, and stepped, frames pushed back to back
// as fast as the module takes them. Nobody reads the queue; the module
// evicts as it would behind a lagging reader.
//
// Counters, per picture the module took:
//   frames/s          pictures taken per second of wall time
//   cpu_ms/frame      process CPU time (the capture paths' scene drawing included)
//   enc_cpu_ms/frame  CPU time of the module's encoder thread alone (codec included)
//
//   build/host/bench/encunit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "encoder/encoder_video.h"
#include "hal/quince/enc_stream_param.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "plat/plat.h"
#include "sandbox/sandbox.h"
#include "system/config.h"
#include "system/device_table.h"
#include "uapi/venc.h"

namespace cam = hostk::bsp::camera;

namespace {

constexpr size_t kMapLen = 0x2D00000;
constexpr const char* kSensor = "qv_sensor_front_DUMMY27_drv";
constexpr unsigned kSteppedFrames = 10;  // per channel and iteration; fewer than a path's buffers
constexpr auto kPacedTime = std::chrono::seconds(8);

// One encoder channel as the recorder sets it up.
struct Stream {
  unsigned width, height, fps, kbit_per_s, init_quant, min_quant, max_quant;
};
struct StreamSet {
  const char* name;
  Stream s[2];
};

// The recorder's start-up table (its default configuration): the two main
// streams, and the two sub streams.
void configured(StreamSet* main, StreamSet* sub) {
  static bool done = false;
  static enc_stream_param t[ENC_STREAM_RECORDS];
  if (!done) {
    OpenDeviceConfig();
    MakeDefaultConfig(GetConfigRunTime(), 0, 2);
    MAX_CAMERA_CHANNEL = 2;
    GetEncoderVideoInfo(t);
    done = true;
  }
  const auto stream = [](const enc_stream_param& p, const enc_stream_param& quant) {
    return Stream{p.width,
                  p.height,
                  unsigned(p.fps),
                  unsigned(p.bitrate),
                  unsigned(quant.init_quant),
                  unsigned(quant.min_quant),
                  unsigned(quant.max_quant)};
  };
  *main = {"main", {stream(t[0], t[0]), stream(t[1], t[1])}};
  // The sub records carry no quantisers; they take their camera's.
  *sub = {"sub", {stream(t[2], t[0]), stream(t[3], t[1])}};
}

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

// The codec manager takes its clock records; nothing here depends on them.
class VpuMgrFile : public plat::host::DeviceFile {
 public:
  int ioctl(unsigned long, uintptr_t) override { return 0; }
};

// A booted board with the sensor placeholder and encunit loaded, the device
// mapped and both channels encoding the set's streams.
class Board {
 public:
  Board(const char* codec, const StreamSet& set) : set_(set) { ok_ = boot(codec); }

  ~Board() {
    for (int ch = 0; ch < 2; ++ch) cam::stop(ch);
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
  uint64_t taken() const { return cam::stats(0).taken + cam::stats(1).taken; }

  // One frame of each path, front first. False when a path gave up.
  bool step() { return cam::step(0, 1) == 1 && cam::step(1, 1) == 1; }

  // Until the module has taken every frame but the newest (the rear one,
  // which it keeps until the next arrives).
  bool drain() { return cam::drain(0, 0) && cam::drain(1, 1); }

  bool run_free(bool on) {
    for (int ch = 0; ch < 2; ++ch) {
      if (!on) {
        cam::stop(ch);
      } else if (cam::start(ch) != 0) {
        return false;
      }
    }
    return true;
  }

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
    plat::host::register_device("/dev/vpu_mgr", [](int) { return std::make_shared<VpuMgrFile>(); });
    fd_ = plat::open("/dev/vpu_enc", O_RDWR);
    if (fd_ < 0) return fail("open /dev/vpu_enc");
    void* p = plat::mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return fail("mmap");
    map_ = p;
    for (int ch = 0; ch < 2; ++ch)
      if (cam::configure(ch, set_.s[ch].width, set_.s[ch].height, set_.s[ch].fps) != 0) return fail("camera configure");
    HAL_ENC_CH cfg = config();
    if (plat::ioctl(fd_, V_ENC_INIT, &cfg) != 0) return fail("V_ENC_INIT");
    if (plat::ioctl(fd_, V_ENC_START) != 0) return fail("V_ENC_START");
    // A first GOP, so the x264 instances and the rate control have settled.
    for (unsigned i = 0; i < set_.s[0].fps; ++i)
      if (!step()) return fail("warm-up");
    if (!drain()) return fail("warm-up drain");
    encoder_tid_ = find_thread("encoder_thread");
    if (!encoder_tid_) return fail("no encoder_thread");
    timespec ts;
    if (clock_gettime(encoder_clock(), &ts) != 0) return fail("the encoder thread's CPU clock");
    return true;
  }

  // As the recorder's hardware layer fills the record from its table.
  HAL_ENC_CH config() const {
    HAL_ENC_CH cfg{};
    cfg.channel_cnt = 5;
    for (int ch = 0; ch < 2; ++ch) {
      const Stream& s = set_.s[ch];
      auto& e = cfg.enc_param[ch];
      e.channel = ch;
      e.enabled = 1;
      e.enc.init_quant = int(s.init_quant);
      e.enc.max_quant = int(s.max_quant);
      e.enc.min_quant = int(s.min_quant);
      e.enc.frameRate = int(s.fps);
      e.enc.bitRate = int(s.kbit_per_s);
      e.enc.keyInterval = int(s.fps);
      e.enc.srcWidth = e.enc.desWidth = int(s.width);
      e.enc.srcHeight = e.enc.desHeight = int(s.height);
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

  StreamSet set_;
  std::string root_, error_;
  int fd_ = -1;
  void* map_ = nullptr;
  pid_t encoder_tid_ = 0;
  bool ok_ = false;
};

void counters(benchmark::State& state, const StreamSet& set, uint64_t frames, double wall, double cpu, double enc_cpu) {
  if (!frames) return;
  state.counters["frames/s"] = benchmark::Counter(double(frames) / wall);
  state.counters["cpu_ms/frame"] = benchmark::Counter(cpu * 1e3 / double(frames));
  state.counters["enc_cpu_ms/frame"] = benchmark::Counter(enc_cpu * 1e3 / double(frames));
  state.SetLabel(std::to_string(set.s[0].width) + "x" + std::to_string(set.s[0].height) + "@" +
                 std::to_string(set.s[0].fps) + " " + std::to_string(set.s[0].kbit_per_s) + "k + " +
                 std::to_string(set.s[1].width) + "x" + std::to_string(set.s[1].height) + "@" +
                 std::to_string(set.s[1].fps) + " " + std::to_string(set.s[1].kbit_per_s) + "k");
}

void stepped(benchmark::State& state, const char* codec, const StreamSet& set) {
  Board board(codec, set);
  if (!board.ok()) return state.SkipWithError(board.error().c_str());
  const clockid_t enc_clock = board.encoder_clock();
  double cpu = 0, enc_cpu = 0, wall = 0;
  const uint64_t taken0 = board.taken();
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), enc0 = seconds(enc_clock);
    for (unsigned i = 0; i < kSteppedFrames; ++i)
      if (!board.step()) {
        state.SkipWithError("a capture path gave up waiting for a buffer");
        break;
      }
    if (!board.drain()) state.SkipWithError("the module kept its frames");
    cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    enc_cpu += seconds(enc_clock) - enc0;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    wall += w;
    state.SetIterationTime(w);
  }
  counters(state, set, board.taken() - taken0, wall, cpu, enc_cpu);
}

void paced(benchmark::State& state, const char* codec, const StreamSet& set) {
  Board board(codec, set);
  if (!board.ok()) return state.SkipWithError(board.error().c_str());
  const clockid_t enc_clock = board.encoder_clock();
  double cpu = 0, enc_cpu = 0, wall = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const uint64_t taken0 = board.taken();
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID), enc0 = seconds(enc_clock);
    if (!board.run_free(true)) return state.SkipWithError("a capture path did not start");
    std::this_thread::sleep_for(kPacedTime);
    board.run_free(false);
    cpu += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    enc_cpu += seconds(enc_clock) - enc0;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    wall += w;
    frames += board.taken() - taken0;
    state.SetIterationTime(w);
  }
  counters(state, set, frames, wall, cpu, enc_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The recorder's configuration prints what it reads; the table is all
  // that matters here.
  StreamSet main_set, sub_set;
  {
    std::fflush(stdout);
    const int console = ::dup(STDOUT_FILENO);
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    configured(&main_set, &sub_set);
    std::fflush(stdout);
    if (console >= 0) {
      ::dup2(console, STDOUT_FILENO);
      ::close(console);
    }
  }
  for (const char* codec : {"model", "x264"})
    for (const StreamSet* set : {&main_set, &sub_set}) {
      const std::string name = std::string("Encunit/") + codec + "/" + set->name;
      benchmark::RegisterBenchmark((name + "/paced").c_str(), paced, codec, *set)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/stepped").c_str(), stepped, codec, *set)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2);
    }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
