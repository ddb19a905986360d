// CPU cost of the display path's engines as the multiplexer module uses them
// for every picture it shows: the scaler taking a camera frame into the
// 480x320 output (and a picture-in-picture window), the 2-D engine turning
// the composed YUV picture for the portrait panel, and the UI layer's
// 16-bit surface turned whole.
//
//   build/host/bench/display_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bsp/bsp.h"
#include "hostk/hostk.h"
#include "plat/host.h"
#include "sandbox/sandbox.h"

// The board's exports under their host names (hostk_...).
#define HOSTK_IMPL 1
#include "linux/types.h"
#include "linux/fs.h"
#include <mach/ost_display.h>

namespace {

// Scratch pictures in simulated memory, clear of the reserved regions: the
// camera frames one after the other (so that, as on the board, a frame is
// not in the cache when it is scaled), the output after them.
constexpr uint32_t kFrames = 0x8D000000u, kFramesEnd = 0x8F800000u, kDst = 0x8F800000u;
constexpr uint32_t kSrc = kFrames;
constexpr unsigned kOutW = 480, kOutH = 320;  // the LCD output the module composes

struct Engines {
  Engines() {
    std::string error;
    char pattern[] = "/tmp/drvcap-display-bench-XXXXXX";
    root = ::mkdtemp(pattern) ? pattern : "";
    ok = !root.empty() && sim::sandbox::prepare_boot({root, "", "model"}, &error) == 0;
    if (root.empty()) error = "no sandbox folder";
    if (ok) {
      plat::host::set_root(root);
      ok = hostk::bsp::init(&error) == 0 && hostk_ostxxx_scaler_open(nullptr, &scaler) == 0 &&
           hostk_ostxxx_grp_open(nullptr, &grp) == 0;
    }
    if (!ok) std::fprintf(stderr, "display_bench: %s\n", error.c_str());
  }
  ~Engines() {
    hostk_ostxxx_scaler_release(nullptr, &scaler);
    hostk_ostxxx_grp_release(nullptr, &grp);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  bool ok = false;
  std::string root;
  struct file scaler {};
  struct file grp {};
};

Engines& engines() {
  static Engines e;
  return e;
}

uint8_t* mem(uint32_t phys) { return hostk::ram() + (phys - hostk::kRamBase); }

// A camera-like picture: gradients and edges, so nothing is uniform.
void draw(uint32_t phys, unsigned w, unsigned h) {
  uint8_t* y = mem(phys);
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i) y[size_t{j} * w + i] = static_cast<uint8_t>((i * 7 + j * 3) ^ (i / 16 * 37));
  std::memset(y + size_t{w} * h, 90, size_t{w} * h / 4);
  std::memset(y + size_t{w} * h * 5 / 4, 160, size_t{w} * h / 4);
}

ost_scaler_req scale_req(uint32_t src, unsigned sw, unsigned sh, unsigned l, unsigned t, unsigned r, unsigned b) {
  return {src,  src + sw * sh,        src + sw * sh * 5 / 4,        3, sw,    sh,    0, 0, sw, sh,
          kDst, kDst + kOutW * kOutH, kDst + kOutW * kOutH * 5 / 4, 3, kOutW, kOutH, l, t, r,  b};
}

void scale(benchmark::State& state, unsigned sw, unsigned sh, unsigned l, unsigned t, unsigned r, unsigned b) {
  Engines& e = engines();
  if (!e.ok) return state.SkipWithError("no board");
  const uint32_t frame = sw * sh * 3 / 2;
  const unsigned frames = (kFramesEnd - kFrames) / frame;
  std::vector<ost_scaler_req> reqs;
  for (unsigned i = 0; i < frames; ++i) {
    draw(kFrames + i * frame, sw, sh);
    reqs.push_back(scale_req(kFrames + i * frame, sw, sh, l, t, r, b));
  }
  size_t next = 0;
  for (auto _ : state) {
    const ost_scaler_req& req = reqs[next++ % reqs.size()];
    if (hostk_ostxxx_scaler_ioctl(&e.scaler, OST_SCALER_SCALE, reinterpret_cast<unsigned long>(&req)) != 0)
      return state.SkipWithError("scale refused");
  }
  state.counters["Msamples/s"] =
      benchmark::Counter(double((r - l) * (b - t)) * 1.5, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::OneK::kIs1000);
}

void rotate(benchmark::State& state, unsigned fmt, unsigned code) {
  Engines& e = engines();
  if (!e.ok) return state.SkipWithError("no board");
  const bool yuv = fmt == 24;
  const bool turns = code == OST_GRP_ROT_90 || code == OST_GRP_ROT_270;
  const unsigned dw = turns ? kOutH : kOutW, dh = turns ? kOutW : kOutH;
  draw(kSrc, kOutW, yuv ? kOutH : 2 * kOutH);
  ost_grp_req g{};
  const unsigned n = kOutW * kOutH;
  g.src_addr[0] = kSrc;
  g.src_addr[1] = yuv ? kSrc + n : 0;
  g.src_addr[2] = yuv ? kSrc + n * 5 / 4 : 0;
  g.src_fmt = fmt;
  g.src_img_width = kOutW;
  g.src_img_height = kOutH;
  g.src_width = kOutW;
  g.src_height = kOutH;
  g.dst_addr[0] = kDst;
  g.dst_addr[1] = yuv ? kDst + n : 0;
  g.dst_addr[2] = yuv ? kDst + n * 5 / 4 : 0;
  g.dst_fmt = fmt;
  g.dst_img_width = dw;
  g.dst_img_height = dh;
  g.rotation = code;
  for (auto _ : state)
    if (hostk_ostxxx_grp_ioctl(&e.grp, OST_GRP_ROTATE, reinterpret_cast<unsigned long>(&g)) != 0)
      return state.SkipWithError("rotation refused");
}

// The main picture: a whole camera frame into the whole output.
BENCHMARK_CAPTURE(scale, front_1920x1080_to_480x320, 1920, 1080, 0, 0, kOutW, kOutH);
BENCHMARK_CAPTURE(scale, rear_1280x720_to_480x320, 1280, 720, 0, 0, kOutW, kOutH);
// The second camera's picture-in-picture window, a quarter of the output.
BENCHMARK_CAPTURE(scale, rear_1280x720_to_pip_240x160, 1280, 720, 240, 0, kOutW, kOutH / 2);
// The composed picture turned for the portrait panel.
BENCHMARK_CAPTURE(rotate, yuv420_270, 24, OST_GRP_ROT_270);
BENCHMARK_CAPTURE(rotate, yuv420_90, 24, OST_GRP_ROT_90);
// The UI surface turned whole.
BENCHMARK_CAPTURE(rotate, rgb565_270, 18, OST_GRP_ROT_270);
BENCHMARK_CAPTURE(rotate, rgb565_copy, 18, 0);

}  // namespace

BENCHMARK_MAIN();
