/*
 * Shared harness for the display multiplexer tests. SetUp takes over the refreshes and loads the
 * module; a test then captures camera frames, steps refreshes until a new picture is scanned out,
 * and reads it back through luma and read_code to learn which camera and frame it shows. The
 * module's descriptor and mapping live in the fixture, so load must come before commands or map,
 * and unload drops both before removing the module.
 */
#include "dispmux_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bsp/bsp.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"

namespace dispmux_test {

namespace cam = hostk::bsp::camera;
using namespace std::chrono_literals;

// How long a wait for the module gives up after: a stuck module fails the
// test instead of hanging it.
constexpr auto kGiveUp = 10s;

Luma luma(const disp::Image& rgb) {
  Luma l{rgb.width, rgb.height, std::vector<uint8_t>(size_t{rgb.width} * rgb.height)};
  for (size_t i = 0; i < l.y.size(); ++i) {
    const uint8_t* p = &rgb.rgb[i * 3];
    // Integer RGB to limited-range luminance: black gives 128 / 256 + 16 = 16, white gives 56228 /
    // 256 + 16 = 235, so a blank panel averages 16, not 0.
    l.y[i] = static_cast<uint8_t>((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) / 256 + 16);
  }
  return l;
}

// The window must lie inside l; nothing is clipped here.
Luma crop(const Luma& l, unsigned x, unsigned y, unsigned w, unsigned h) {
  Luma c{w, h, std::vector<uint8_t>(size_t{w} * h)};
  for (unsigned j = 0; j < h; ++j) std::memcpy(&c.y[size_t{j} * w], &l.y[size_t{y + j} * l.width + x], w);
  return c;
}

Luma resample(const Luma& l, unsigned w, unsigned h) {
  Luma r{w, h, std::vector<uint8_t>(size_t{w} * h)};
  // Samples at pixel centres, which keeps the index in range: from 480 to 640 columns, the last is
  // 1279 * 480 / 1280 = 479.
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i)
      r.y[size_t{j} * w + i] = l.at(static_cast<unsigned>((i * 2 + 1) * uint64_t{l.width} / (2 * w)),
                                    static_cast<unsigned>((j * 2 + 1) * uint64_t{l.height} / (2 * h)));
  return r;
}

Luma turn180(const Luma& l) {
  Luma t = l;
  // Reversing the row-major buffer flips rows and columns together, which is a half turn.
  std::reverse(t.y.begin(), t.y.end());
  return t;
}

std::optional<blockcode::Reading> read_code(const Luma& l, unsigned cam_w, unsigned cam_h) {
  const Luma r = resample(l, cam_w, cam_h);
  return blockcode::read(r.y.data(), r.width, r.height, r.width);
}

double mean(const Luma& l) {
  double s = 0;
  for (uint8_t v : l.y) s += v;
  return l.y.empty() ? 0 : s / static_cast<double>(l.y.size());
}

mux_queue_unit draw_frame(uint32_t phys, unsigned w, unsigned h, unsigned camera, uint32_t frame) {
  uint8_t* y = hostk::ram() + (phys - hostk::kRamBase);
  const size_t luma_size = size_t{w} * h;
  std::memset(y, 128, luma_size * 3 / 2);
  blockcode::draw(y, w, h, w, camera, frame);
  mux_queue_unit u{};
  u.cap.ch = static_cast<int32_t>(camera);
  u.cap.used = 1;
  u.cap.buf[0] = phys;
  // The chroma planes follow the luminance without gaps: at 640 x 360 they start at offsets 230400
  // and 288000.
  u.cap.buf[1] = phys + static_cast<uint32_t>(luma_size);
  u.cap.buf[2] = phys + static_cast<uint32_t>(luma_size + luma_size / 4);
  u.cap.width = w;
  u.cap.height = h;
  u.y_virt = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(y));
  return u;
}

void DispmuxTest::SetUp() {
  SandboxTest::SetUp();
  std::string error;
  ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
  cam::reset();
  disp::take_vsync();
  hostk::printk_clear();
  ASSERT_EQ(load(), 0) << hostk::printk_text();
}

void DispmuxTest::TearDown() {
  unload();
  disp::release_vsync();
  cam::reset();
  SandboxTest::TearDown();
}

int DispmuxTest::load(const std::string& params) {
  std::string message;
  const int r = hostk::insmod(DISPMUX_MODULE, params, &message);
  if (r != 0) return r;
  fd_ = plat::open("/dev/qv_mux", O_RDWR);
  // A failed open fails the test, yet load still returns 0, since its result speaks for insmod
  // alone.
  EXPECT_GE(fd_, 0) << std::strerror(errno);
  return 0;
}

// Each step checks its own state, so TearDown may call this after a failed load or an earlier
// unload.
void DispmuxTest::unload() {
  if (map_) plat::munmap(map_, kMapLen);
  map_ = nullptr;
  if (fd_ >= 0) plat::close(fd_);
  fd_ = -1;
  if (hostk::module_loaded("dispmux")) {
    std::string message;
    EXPECT_EQ(hostk::rmmod("dispmux", &message), 0) << message << hostk::printk_text();
  }
}

int DispmuxTest::cmd_ptr(unsigned long c, void* arg) {
  errno = 0;
  return plat::ioctl(fd_, c, arg) < 0 ? -errno : 0;
}

int DispmuxTest::cmd(unsigned long c) { return cmd_ptr(c, nullptr); }

// The module gets the address of a local copy, so an answer written there is lost; use cmd_ptr to
// read one.
int DispmuxTest::cmd(unsigned long c, int value) { return cmd_ptr(c, &value); }

uint8_t* DispmuxTest::map() {
  if (!map_) {
    void* p = plat::mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    EXPECT_NE(p, MAP_FAILED) << std::strerror(errno);
    map_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  return map_;
}

uint32_t DispmuxTest::capture(int ch) {
  // Read before the step, which moves the counter on.
  const uint32_t n = cam::stats(ch).next_frame;
  EXPECT_EQ(cam::step(ch, 1), 1);
  return n;
}

bool DispmuxTest::show(int dev) {
  const uint32_t channel = dev ? disp::kCvbsVideo : disp::kLcdVideo;
  // A new picture is recognised by its changed luminance address, so this must be read before any
  // refresh is stepped.
  const uint32_t before = disp::read_channel(channel).base[0];
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (std::chrono::steady_clock::now() < give_up) {
    if (!disp::step_vsync(dev, 1)) return false;
    if (disp::read_channel(channel).base[0] != before) return true;
    // Gives the module real time to prepare a picture between refreshes.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool DispmuxTest::logged(const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (hostk::printk_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace dispmux_test
