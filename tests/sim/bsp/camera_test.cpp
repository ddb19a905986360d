// The board's camera capture paths, driven as the encoder module and the
// tests will drive them: a fixture module in the encoder's place takes the
// frames and gives them back; the block code is read back from the
// pictures, raw and after the damage lossy coding does.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "bsp/bsp.h"
#include "camera/blockcode.h"
#include "camera/capture.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"
#include "scene.h"

// Must stand ahead of the kernel-style headers below, since a macro is seen by the headers that
// come after it.
#define HOSTK_IMPL 1
#include "linux/types.h"
#include <mach/ost_frame.h>
#include "camfix.h"

namespace cam = hostk::bsp::camera;

namespace {

// Widened to 64 bits before the multiplication, so the seconds cannot overflow: 2 s and 33333 us
// give 2033333.
int64_t us(const queue_unit& f) { return int64_t{f.timestamp.tv_sec} * 1000000 + f.timestamp.tv_usec; }
int64_t board_now_us() {
  struct timeval tv {};
  plat::gettimeofday(&tv);
  return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}
// buf[0] is a board address; its distance from kRamBase is the offset into the host's copy of RAM.
// The result points into the live buffer, not a copy, so tests that look at pictures use
// CAMFIX_HOLD to keep the buffers from being drawn again.
const uint8_t* luma(const queue_unit& f) { return hostk::ram() + (f.buf[0] - hostk::kRamBase); }
hostk::bsp::Region region(const char* name) {
  for (const auto& r : hostk::bsp::regions())
    if (std::string(r.name) == name) return r;
  // An unknown name gives a region of size 0, which callers must check before they use the base.
  return {name, 0, 0};
}
// Stepped frames lie one period apart; the clock keeps whole microseconds.
void expect_one_period_apart(const std::vector<queue_unit>& frames, unsigned fps) {
  // Either rounding of the period passes: at 30 fps a step may be 33333 or 33334 us, at 25 fps it
  // must be 40000. Fewer than two frames pass unchecked, so callers assert the count first.
  for (size_t i = 1; i < frames.size(); ++i) {
    int64_t d = us(frames[i]) - us(frames[i - 1]);
    ASSERT_TRUE(d == 1000000 / fps || d == (1000000 + fps - 1) / fps) << "frame " << i << ": " << d << " us";
  }
}

// Gives each test a freshly reset capture, the camfix module loaded with its encoder hooks set,
// and an open /dev/camfix. Tests choose what the module does through ctl(), make frames with
// cam::step() or cam::start(), then read what the hooks saw from the module's log.
class CameraTest : public SandboxTest {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary anew for the death test's child instead of relying
    // on a bare fork, which matters because the module has a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    cam::reset();
    // Cleared so that a failed load reports the messages of this load alone.
    hostk::printk_clear();
    ASSERT_EQ(hostk::insmod(CAMFIX_MODULE, "", &error), 0) << error << hostk::printk_text();
    fd_ = plat::open("/dev/camfix", O_RDWR);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }

  void TearDown() override {
    // The order matters: the paths stop first so no new frames are lent, then held buffers go
    // back, and the module is unloaded after its file is closed.
    for (int ch = 0; ch < cam::kPaths; ++ch) cam::stop(ch);
    // TearDown also runs when an assertion in SetUp failed, so the file may not be open and,
    // below, the module may not be loaded.
    if (fd_ >= 0) {
      ctl(CAMFIX_RELEASE);
      plat::close(fd_);
    }
    if (hostk::module_loaded("camfix")) {
      EXPECT_EQ(hostk::rmmod("camfix", nullptr), 0);
    }
    cam::reset();
    SandboxTest::TearDown();
  }

  int ctl(unsigned long request, uintptr_t arg = 0) { return plat::ioctl(fd_, request, arg); }

  std::vector<camfix_entry> logged() {
    // The count is taken once, so entries logged during the read are left out. A failed ioctl
    // counts as an empty log.
    std::vector<camfix_entry> all(static_cast<size_t>(std::max(ctl(CAMFIX_LOGGED), 0)));
    size_t got = 0, want = all.size() * sizeof(camfix_entry);
    auto* p = reinterpret_cast<char*>(all.data());
    int fd = plat::open("/dev/camfix", O_RDONLY);  // a fresh file reads from the start
    // A read may return less than asked, so it goes on until the snapshot is complete, the log
    // ends or an error comes.
    while (fd >= 0 && got < want) {
      ssize_t n = plat::read(fd, p + got, want - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (fd >= 0) plat::close(fd);
    // Drops the entries that were not read in full.
    all.resize(got / sizeof(camfix_entry));
    return all;
  }
  // The frames the encoder hook saw, of one path or all.
  std::vector<queue_unit> encoded(int ch = -1) {
    // Live entries are skipped, so a frame that went to both hooks counts once. The log covers the
    // whole life of the module, so frames from earlier steps of the same test are included.
    std::vector<queue_unit> out;
    for (const auto& e : logged())
      if (!e.live && (ch < 0 || e.frame.ch == ch)) out.push_back(e.frame);
    return out;
  }

  int fd_ = -1;
};
using CameraDeathTest = CameraTest;

// ---- frames --------------------------------------------------------------------------------

TEST_F(CameraTest, FramesCarryTheirSizePlanesClockAndCodeInInterruptContext) {
  // Each path gets its own size and rate, so a mix-up between paths shows in the frame itself.
  struct Case {
    unsigned width, height, fps;
  } cases[cam::kPaths] = {{1920, 1080, 30}, {1280, 720, 25}, {640, 360, 15}, {320, 240, 30}};
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  // Bit 0 sets the encoder hooks and bit 1 the live ones, so 3 sets both.
  ASSERT_EQ(ctl(CAMFIX_HOOKS, 3), 0);
  // Taken before the first step, as the lower bound for each path's first timestamp.
  int64_t before = board_now_us();
  for (int ch = 0; ch < cam::kPaths; ++ch) {
    ASSERT_EQ(cam::configure(ch, cases[ch].width, cases[ch].height, cases[ch].fps), 0);
    ASSERT_EQ(cam::step(ch, 3), 3);
  }
  auto log = logged();
  hostk::bsp::Region pool = region("cap_video");
  ASSERT_GT(pool.size, 0u);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (int ch = 0; ch < cam::kPaths; ++ch) {
    SCOPED_TRACE("path " + std::to_string(ch));
    const Case& c = cases[ch];
    std::vector<queue_unit> frames;
    for (size_t i = 0; i < log.size(); ++i) {
      const camfix_entry& e = log[i];
      if (e.frame.ch != ch) continue;
      EXPECT_TRUE(e.in_irq);
      if (e.live) {
        // The live view sees the frame first, with the kernel address of its picture.
        EXPECT_EQ(uintptr_t{e.y_virt}, reinterpret_cast<uintptr_t>(luma(e.frame)));
        // With both hooks set, a live entry must be followed directly by the encoder's entry for
        // the same buffer.
        ASSERT_LT(i + 1, log.size());
        EXPECT_FALSE(log[i + 1].live);
        EXPECT_EQ(log[i + 1].frame.idx, e.frame.idx);
        continue;
      }
      frames.push_back(e.frame);
    }
    ASSERT_EQ(frames.size(), 3u);
    for (size_t k = 0; k < frames.size(); ++k) {
      const queue_unit& f = frames[k];
      // At 640x360, Y takes 230400 bytes and each chroma plane a quarter of that, 57600. So Cb
      // starts 230400 and Cr 288000 bytes after buf[0].
      uint32_t y = c.width * c.height;
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
      EXPECT_LT(f.idx, cam::kBuffers);
      // Y, then Cb, then Cr, end to end: the encoder module finds the
      // chroma from buf[0] and the size alone.
      EXPECT_EQ(f.buf[1], f.buf[0] + y);
      EXPECT_EQ(f.buf[2], f.buf[1] + y / 4);
      EXPECT_GE(f.buf[0], pool.base);
      // Summed in 64 bits, so an end near the top of the 32-bit address range cannot wrap and pass
      // by mistake.
      EXPECT_LE(uint64_t{f.buf[2]} + y / 4, uint64_t{pool.base} + pool.size);
      // A half-open range: the second address is the first byte past Cr.
      spans.push_back({f.buf[0], f.buf[2] + y / 4});
      auto code = blockcode::read(luma(f), c.width, c.height, c.width);
      ASSERT_TRUE(code.has_value()) << "frame " << k;
      // The drawn code must name the path and the frame number, which starts from 0 after the
      // reset in SetUp.
      EXPECT_EQ(*code, (blockcode::Reading{static_cast<unsigned>(ch), static_cast<uint32_t>(k)}));
    }
    EXPECT_GE(us(frames[0]), before);
    expect_one_period_apart(frames, c.fps);
  }
  // No two lent buffers share a byte, within a path or across paths.
  std::sort(spans.begin(), spans.end());
  // Sorted by start, it is enough to compare neighbours. An end equal to the next start is
  // allowed, because the end is not part of the buffer.
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

TEST_F(CameraTest, SideDataGoesWithEveryFollowingFrame) {
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  // One frame goes out before the side data is set, to show that its lengths are 0 until then.
  ASSERT_EQ(cam::step(0, 1), 1);
  const uint8_t gsensor[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t gps[20];
  for (int i = 0; i < 20; ++i) gps[i] = static_cast<uint8_t>(0xA0 + i);
  cam::set_side_data(0, gsensor, sizeof gsensor, gps, sizeof gps);
  ASSERT_EQ(cam::step(0, 2), 2);
  auto frames = encoded(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].gsensor_length, 0u);
  EXPECT_EQ(frames[0].gps_length, 0u);
  // Two later frames are checked, so data that was spent on the first one alone would fail here.
  for (size_t k = 1; k < 3; ++k) {
    ASSERT_EQ(frames[k].gsensor_length, 12u);
    ASSERT_EQ(frames[k].gps_length, 20u);
    EXPECT_EQ(std::memcmp(frames[k].gsensor_data, gsensor, 12), 0);
    EXPECT_EQ(std::memcmp(frames[k].gps_data, gps, 20), 0);
  }
}

// ---- hand-back ---------------------------------------------------------------------------------

// Three times the path's buffers: a buffer not given back would stall the
// steps; one given back twice aborts.
TEST_F(CameraTest, EveryBufferComesBackExactlyOnce) {
  struct Case {
    const char* what;
    // The argument of CAMFIX_HOOKS: 1 for the encoder hook, 2 for the live view, 0 for neither.
    uintptr_t hooks;
    camfix_mode mode;
    bool taken;
  } cases[] = {
      {"given back from the hook", 1, CAMFIX_NOW, true},
      {"given back from the module's thread", 1, CAMFIX_LATER, true},
      {"now and later in turn", 1, CAMFIX_MIXED, true},
      {"refused by the hook", 1, CAMFIX_REFUSE, false},
      {"live view only", 2, CAMFIX_NOW, false},
      {"no module hook", 0, CAMFIX_NOW, false},
  };
  const unsigned n = 3 * cam::kBuffers;
  ASSERT_EQ(cam::configure(1, 320, 240, 30), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run on from case to case, so each case compares the difference rather than the
    // value.
    cam::Stats before = cam::stats(1);
    ASSERT_EQ(ctl(CAMFIX_HOOKS, c.hooks), 0);
    ASSERT_EQ(ctl(CAMFIX_MODE, c.mode), 0);
    EXPECT_EQ(cam::step(1, n), static_cast<int>(n));
    // In the modes that use the module's thread, buffers may still be on their way back when the
    // steps end. The drain has to come before the counts are read.
    EXPECT_TRUE(cam::drain(1));
    cam::Stats after = cam::stats(1);
    EXPECT_EQ(after.outstanding, 0u);
    EXPECT_EQ(after.next_frame - before.next_frame, n);
    // A frame counts as taken when the encoder hook accepted it. A refusal, a live view or a
    // missing hook leaves the count where it was.
    EXPECT_EQ(after.taken - before.taken, c.taken ? n : 0u);
    EXPECT_EQ(after.no_buffer, 0u);
  }
}

TEST_F(CameraTest, HeldBuffersStayLentUntilTheModuleGivesThemBack) {
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  ASSERT_EQ(cam::configure(2, 320, 240, 30), 0);
  ASSERT_EQ(cam::step(2, cam::kBuffers), static_cast<int>(cam::kBuffers));
  EXPECT_EQ(cam::stats(2).outstanding, cam::kBuffers);
  // With no time to wait, the drain reports at once that buffers are still out.
  EXPECT_FALSE(cam::drain(2, 0, std::chrono::milliseconds(0)));
  // Every buffer of the path is lent at once: all indices, once each.
  std::vector<uint32_t> idx;
  for (const auto& f : encoded(2)) idx.push_back(f.idx);
  std::sort(idx.begin(), idx.end());
  // After sorting, index i must stand at place i. A buffer lent twice would leave a duplicate and
  // shift the rest, such as 0, 1, 1.
  for (unsigned i = 0; i < cam::kBuffers; ++i) EXPECT_EQ(idx[i], i);
  // Giving the buffers back must free the path: it drains, and one more step finds a buffer.
  ASSERT_EQ(ctl(CAMFIX_RELEASE), 0);
  EXPECT_TRUE(cam::drain(2));
  EXPECT_EQ(cam::step(2, 1), 1);
}

TEST_F(CameraDeathTest, AWrongHandBackAborts) {
  struct Case {
    const char* what;
    unsigned long request;
    uintptr_t arg;
    const char* message;
  } cases[] = {
      {"twice", CAMFIX_RETURN_TWICE, 0, "BUG: capture 0: buffer [0-9]+ handed back twice"},
      {"forged index", CAMFIX_RETURN_FORGED, 0, "BUG: capture 0: handed back a buffer it never lent"},
      {"through another path", CAMFIX_RETURN_VIA, 1, "BUG: capture 1: handed back a buffer it never lent"},
  };
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  ASSERT_EQ(cam::configure(0, 320, 240, 30), 0);
  // Held frames are what the return requests work on; without one they answer -ENOENT and nothing
  // would abort.
  ASSERT_EQ(cam::step(0, 2), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request runs in a child process, so the frame it takes from the held list is still held
    // here for the next case and for the return after the loop.
    EXPECT_DEATH(ctl(c.request, c.arg), c.message);
  }
  // Through its own path the same frame comes back as it should.
  EXPECT_EQ(ctl(CAMFIX_RETURN_VIA, 0), 0);
}

// ---- stepping, rates and plugs -------------------------------------------------------------------

TEST_F(CameraTest, TenThousandSteppedFramesDrainWithTheirClock) {
  // The log has to hold n + 1 entries for this test, since the module stops logging at
  // CAMFIX_LOG_MAX.
  const unsigned n = 10000;
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_LATER), 0);
  ASSERT_EQ(cam::configure(1, 320, 240, 30), 0);
  ASSERT_EQ(cam::step(1, n), static_cast<int>(n));
  EXPECT_TRUE(cam::drain(1));
  EXPECT_EQ(cam::stats(1).outstanding, 0u);
  auto frames = encoded(1);
  ASSERT_EQ(frames.size(), n);
  expect_one_period_apart(frames, 30);
  // A second run goes on from where the clock stopped.
  ASSERT_EQ(cam::step(1, 1), 1);
  frames = encoded(1);
  // The last frame of the first run is at n - 1 and the one from the second run at n, so this
  // checks the step across the gap between runs.
  expect_one_period_apart({frames[n - 1], frames[n]}, 30);
}

TEST_F(CameraTest, UnpluggedPathsDeliverNothingAndSlowSensorsStretchTheClock) {
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  ASSERT_EQ(cam::configure(0, 320, 240, 30), 0);
  ASSERT_EQ(cam::step(0, 2), 2);
  cam::unplug(0);
  // An unplugged path steps no frames and takes no hook call; the log stays at two.
  EXPECT_EQ(cam::step(0, 3), 0);
  EXPECT_EQ(encoded(0).size(), 2u);
  cam::replug(0);
  ASSERT_EQ(cam::step(0, 1), 1);
  ASSERT_EQ(cam::slow(0, 10), 0);
  ASSERT_EQ(cam::step(0, 3), 3);
  // A rate of 0 takes the slowdown away and returns to the configured 30 fps.
  ASSERT_EQ(cam::slow(0, 0), 0);
  ASSERT_EQ(cam::step(0, 2), 2);
  auto frames = encoded(0);
  // Two before the unplugging, one after it, three slow and two at full rate again: 2 + 1 + 3 + 2.
  // All are held to the end, because their pictures are read below.
  ASSERT_EQ(frames.size(), 8u);
  // Replugged, the path goes on with the next frame number.
  for (size_t k = 0; k < frames.size(); ++k) {
    auto code = blockcode::read(luma(frames[k]), 320, 240, 320);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->frame, k);
  }
  // Frame 2 came after the replug and still lies one period after frame 1, so the clock does not
  // advance for steps that delivered nothing.
  expect_one_period_apart({frames.begin(), frames.begin() + 3}, 30);
  // Frames 3 to 5 lie 100000 us apart. The steps from frame 2 to 3 and from 5 to 6, where the rate
  // changes, are not compared.
  expect_one_period_apart({frames.begin() + 3, frames.begin() + 6}, 10);
  expect_one_period_apart({frames.begin() + 6, frames.end()}, 30);
  EXPECT_EQ(cam::slow(0, 31), -EINVAL);  // slower only
}

TEST_F(CameraTest, SizesAndRatesOutsideThePathAreRefused) {
  // One pixel too wide, one line too high, far too large, too large for that path, too small, a
  // rate of 0, a rate above the range, and a path number past the last.
  struct Case {
    int ch;
    unsigned width, height, fps;
  } bad[] = {
      {0, 1921, 1080, 30}, {0, 1920, 1081, 30}, {0, 3840, 2160, 30}, {2, 1920, 1080, 30},
      {1, 64, 48, 30},     {1, 640, 360, 0},    {1, 640, 360, 61},   {4, 640, 360, 30},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::to_string(c.ch) + ": " + std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                 std::to_string(c.fps));
    EXPECT_EQ(cam::configure(c.ch, c.width, c.height, c.fps), -EINVAL);
  }
  // A refused set-up must leave the path as it was, here with the sizes it has after the reset.
  EXPECT_EQ(cam::config(0).width, 1920u);
  EXPECT_EQ(cam::config(2).width, 640u);
}

TEST_F(CameraTest, FreeRunningPathsPaceFramesOnTheBoardClock) {
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_LATER), 0);
  ASSERT_EQ(cam::configure(3, 320, 240, 30), 0);
  ASSERT_EQ(cam::start(3), 0);
  // While a path runs by itself, a second start, a step and a new set-up are all turned down.
  EXPECT_EQ(cam::start(3), -EBUSY);
  EXPECT_EQ(cam::step(3, 1), -EBUSY);
  EXPECT_EQ(cam::configure(3, 640, 360, 30), -EBUSY);
  // Polls every 10 ms, for about 10 seconds at the longest, and ends early once four frames are
  // logged.
  for (int i = 0; i < 1000 && encoded(3).size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Stopped before the drain, so that no new buffer is lent while it waits.
  cam::stop(3);
  EXPECT_TRUE(cam::drain(3));
  auto frames = encoded(3);
  ASSERT_GE(frames.size(), 4u);
  // The exact spacing depends on how the host schedules the run, so the check asks just that time
  // moves forward.
  for (size_t k = 1; k < frames.size(); ++k) EXPECT_GT(us(frames[k]), us(frames[k - 1]));
  // Stopped, the path can be stepped again.
  EXPECT_EQ(cam::step(3, 1), 1);
}

// ---- block code ------------------------------------------------------------------------------------

// What lossy coding does to a picture, roughly: detail smeared over
// neighbours, 8x8 blocks flattened and quantised, levels shifted, noise.
struct Damage {
  unsigned blur;      // box radius in pixels
  unsigned quantum;   // 8x8 blocks pulled to their mean by half, levels in steps of this
  int noise;          // +- amplitude
  bool levels;        // contrast squeezed to 3/4 and lifted
};

// Works in place on a tightly packed luma plane. Blur comes first, then the blocks, then levels
// and noise pixel by pixel; a zero or false field skips its step.
void damage(std::vector<uint8_t>& p, unsigned w, unsigned h, const Damage& d) {
  if (d.blur) {
    // Two box passes (across, then down), each a running sum over 2r+1 pixels.
    int r = static_cast<int>(d.blur);
    // The output needs its own buffer, because the running sum still reads pixels the output has
    // already passed.
    std::vector<uint8_t> t(p.size());
    for (int pass = 0; pass < 2; ++pass) {
      // The same loop serves both directions: across, a line is a row with pixels 1 apart; down, a
      // line is a column with pixels w apart.
      unsigned lines = pass ? w : h, len = pass ? h : w;
      size_t step = pass ? w : 1, next = pass ? 1 : w;
      for (unsigned l = 0; l < lines; ++l) {
        const uint8_t* in = p.data() + l * next;
        uint8_t* out = t.data() + l * next;
        // Positions outside the line repeat its end pixel, so the window has 2r+1 values at the
        // edges too.
        auto at = [&](int i) { return int(in[size_t(std::clamp(i, 0, int(len) - 1)) * step]); };
        int sum = 0;
        for (int k = -r; k <= r; ++k) sum += at(k);
        for (int i = 0; i < int(len); ++i) {
          out[size_t(i) * step] = static_cast<uint8_t>(sum / (2 * r + 1));
          // Moves the window on by one: with r = 2, going from pixel 0 to 1 adds pixel 3 and drops
          // position -2.
          sum += at(i + r + 1) - at(i - r);
        }
      }
      p.swap(t);
    }
  }
  if (d.quantum) {
    // Blocks that would cross the right or bottom edge are left alone; the sizes used below divide
    // by 8.
    for (unsigned by = 0; by + 8 <= h; by += 8)
      for (unsigned bx = 0; bx + 8 <= w; bx += 8) {
        int sum = 0;
        for (unsigned y = 0; y < 8; ++y)
          for (unsigned x = 0; x < 8; ++x) sum += p[size_t(by + y) * w + bx + x];
        int mean = sum / 64;
        for (unsigned y = 0; y < 8; ++y)
          for (unsigned x = 0; x < 8; ++x) {
            uint8_t& v = p[size_t(by + y) * w + bx + x];
            // With a mean of 100 and a quantum of 24, a pixel of 200 is pulled to 150, then
            // rounded to the nearest step, 144.
            int q = mean + (v - mean) / 2;
            q = (q + int(d.quantum) / 2) / int(d.quantum) * int(d.quantum);
            // Rounding can go past the range: 255 in a flat block becomes 264 at a quantum of 24,
            // so it is clamped.
            v = static_cast<uint8_t>(std::clamp(q, 0, 255));
          }
      }
  }
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (auto& v : p) {
    int x = v;
    // Maps 0..255 to 32..223, which costs contrast at both ends.
    if (d.levels) x = 32 + x * 3 / 4;
    if (d.noise) {
      seed = seed * 1664525u + 1013904223u;
      // For an amplitude of 30 the remainder is 0..60, so the change lies between -30 and 30.
      x += static_cast<int>((seed >> 16) % (2 * d.noise + 1)) - d.noise;
    }
    v = static_cast<uint8_t>(std::clamp(x, 0, 255));
  }
}

TEST_F(CameraTest, BlockCodeReadsBackAfterLossyDamage) {
  struct Size {
    int ch;
    unsigned width, height;
  } sizes[] = {{0, 1920, 1080}, {1, 1280, 720}, {2, 640, 360}, {3, 144, 80}};
  // The four frames of each path stay lent, so their pictures are intact when they are read after
  // all paths have stepped.
  ASSERT_EQ(ctl(CAMFIX_MODE, CAMFIX_HOLD), 0);
  for (const auto& s : sizes) {
    ASSERT_EQ(cam::configure(s.ch, s.width, s.height, 30), 0);
    ASSERT_EQ(cam::step(s.ch, 4), 4);
  }
  for (const auto& s : sizes) {
    unsigned cell = blockcode::geometry(s.width, s.height).cell;
    ASSERT_GT(cell, 0u);
    // The blur radius follows the cell size, so each picture size is hurt in proportion. Each kind
    // of damage is tried alone first, so a failure of the last case points at the combination.
    Damage damages[] = {
        {cell / 4, 0, 0, false}, {0, 24, 0, false}, {0, 0, 30, false}, {0, 0, 0, true},
        {cell / 4, 24, 30, true},  // all at once
    };
    auto frames = encoded(s.ch);
    ASSERT_EQ(frames.size(), 4u);
    for (size_t k = 0; k < frames.size(); ++k) {
      for (const auto& d : damages) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " frame " + std::to_string(k) +
                     " blur " + std::to_string(d.blur) + " q " + std::to_string(d.quantum) + " noise " +
                     std::to_string(d.noise) + " levels " + std::to_string(d.levels));
        // A fresh copy for each case, since damage() writes in place and the cases must not add
        // up.
        std::vector<uint8_t> picture(luma(frames[k]), luma(frames[k]) + size_t(s.width) * s.height);
        damage(picture, s.width, s.height, d);
        auto code = blockcode::read(picture.data(), s.width, s.height, s.width);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, (blockcode::Reading{static_cast<unsigned>(s.ch), static_cast<uint32_t>(k)}));
      }
    }
  }
}

// A buffer that holds an earlier picture of the scene gets only its moving
// parts put back and drawn anew: the result is the whole picture, whatever
// moved (the box, the frame number's digits, the text growing a digit), and
// a new set-up draws the buffer whole again.
TEST(Scene, APictureDrawnOverAnEarlierOneIsTheWholePicture) {
  namespace detail = hostk::bsp::camera::detail;
  detail::Scene scene;
  // The reused buffer and its record live across both sizes, so the second set-up meets a record
  // made for the first.
  std::vector<uint8_t> reused, whole;
  detail::Scene::Drawn drawn;
  const auto draw = [&](std::vector<uint8_t>& buf, uint32_t frame, detail::Scene::Drawn* d, unsigned w, unsigned h) {
    const size_t luma = size_t(w) * h;
    // Only bytes that resize adds get the fill; what was drawn earlier stays, as the redraw case
    // needs.
    buf.resize(luma * 3 / 2, 0x5A);
    scene.render(buf.data(), buf.data() + luma, buf.data() + luma + luma / 4, frame, d);
  };
  for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 360u}}) {
    scene.set(1, "REAR MAIN", w, h);
    // The numbers cover small steps, jumps, the growth from eight digits to nine, and a return to
    // one digit, where old digits must vanish.
    for (uint32_t frame : {0u, 1u, 2u, 57u, 1000u, 99999999u, 100000000u, 3u}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " frame " + std::to_string(frame));
      // This fill differs from the 0x5A of the reused buffer, so a byte neither drawing touches
      // shows up as a difference.
      whole.assign(size_t(w) * h * 3 / 2, 0xA5);  // whatever was there before
      draw(reused, frame, &drawn, w, h);
      draw(whole, frame, nullptr, w, h);
      ASSERT_EQ(reused, whole);
    }
  }
}

TEST(BlockCode, EveryCameraAndFrameNumberRoundTripsInAPaddedPlane) {
  // The stride leaves 64 bytes after each row, so code that used the width as the row step would
  // read the wrong cells.
  const unsigned w = 320, h = 240, stride = 384;
  // All bits clear, all set and both alternating patterns are included, so a stuck or swapped bit
  // shows.
  const uint32_t numbers[] = {0, 1, 0x55555555u, 0xAAAAAAAAu, 0xDEADBEEFu, 0xFFFFFFFFu};
  for (unsigned camera = 0; camera < 4; ++camera)
    for (uint32_t n : numbers) {
      std::vector<uint8_t> plane(size_t(stride) * h, 90);
      ASSERT_TRUE(blockcode::draw(plane.data(), w, h, stride, camera, n));
      auto code = blockcode::read(plane.data(), w, h, stride);
      ASSERT_TRUE(code.has_value()) << camera << " " << n;
      EXPECT_EQ(*code, (blockcode::Reading{camera, n}));
    }
}

TEST(BlockCode, NothingIsReadWhereNoIntactCodeIs) {
  const unsigned w = 320, h = 240;
  std::vector<uint8_t> flat(size_t(w) * h, 128);
  EXPECT_FALSE(blockcode::read(flat.data(), w, h, w).has_value());

  // One data cell flipped: the checksum refuses it rather than misread.
  std::vector<uint8_t> p(size_t(w) * h, 128);
  ASSERT_TRUE(blockcode::draw(p.data(), w, h, w, 2, 777));
  blockcode::Geometry g = blockcode::geometry(w, h);
  // Cells are numbered along rows of 16: cell 20 lies in row 1, column 4.
  for (unsigned cell = 2; cell < 44; ++cell) {
    std::vector<uint8_t> q = p;
    unsigned x = g.x0 + (cell % 16) * g.cell, y = g.y0 + (cell / 16) * g.cell;
    // The middle of the cell tells whether it is light or dark; the whole cell is then painted the
    // opposite, so the reader meets a clear wrong bit and not a doubtful one.
    uint8_t was = q[size_t(y + g.cell / 2) * w + x + g.cell / 2];
    for (unsigned r = 0; r < g.cell; ++r)
      std::fill_n(q.begin() + long(size_t(y + r) * w + x), g.cell, was > 128 ? 16 : 235);
    EXPECT_FALSE(blockcode::read(q.data(), w, h, w).has_value()) << "cell " << cell;
  }

  // The same picture read as another size finds no code.
  EXPECT_FALSE(blockcode::read(p.data(), 240, 320, 240).has_value());
  // At 100x60 both drawing and reading decline, whereas the 144x80 pictures above still carry a
  // code.
  std::vector<uint8_t> tiny(100 * 60, 0);
  EXPECT_FALSE(blockcode::draw(tiny.data(), 100, 60, 100, 0, 1));
  EXPECT_FALSE(blockcode::read(tiny.data(), 100, 60, 100).has_value());
}

}  // namespace
