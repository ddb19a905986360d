// The board's camera capture paths.
#include "camera/capture.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bsp/bsp.h"
#include "camera/blockcode.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "scene.h"
#include "../../hostk/src/internal.h"

#include "linux/types.h"
#include <mach/ost_frame.h>

namespace hostk::bsp::camera {
namespace {

constexpr const char* kNames[kPaths] = {"FRONT MAIN", "REAR MAIN", "FRONT SUB", "REAR SUB"};
constexpr Config kDefaults[kPaths] = {{1920, 1080, 30}, {1280, 720, 30}, {640, 360, 30}, {640, 360, 30}};
constexpr const char* kRegion = "cap_video";
constexpr const char* kJpegRegion = "cap_jpeg";

// Paths 0 and 1 are the main streams, 2 and 3 the sub streams. These limits, not the configured
// size, set the buffer spacing, so configure can change a path's size without moving its buffers.
unsigned max_width(int ch) { return ch < 2 ? kMainMaxWidth : kSubMaxWidth; }
unsigned max_height(int ch) { return ch < 2 ? kMainMaxHeight : kSubMaxHeight; }
// One buffer holds the path's largest picture, page aligned.
uint32_t slot_size(int ch) { return (max_width(ch) * max_height(ch) * 3 / 2 + 4095u) & ~4095u; }

// The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits.
int64_t board_now_us() {
  struct timeval tv {};
  plat::gettimeofday(&tv);
  return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

// State of one capture path. Where both locks are needed, deliver is taken before m. ch is set
// once in the Paths constructor, so it is read without m.
struct Path {
  int ch = 0;
  // m guards everything below; deliver serialises whole deliveries (the
  // hooks run without m, since a module may give the buffer back from its
  // hook).
  std::mutex m, deliver;
  std::condition_variable cv;        // the pacer's: a stop
  std::condition_variable returned;  // a buffer back (stepped captures and drains wait for it), an unplug
  Config cfg{};
  // 0 means not slowed; rate() then falls back to the configured rate.
  unsigned slow_fps = 0;
  bool plugged = true, running = false, stop_request = false;
  bool encoder_path = true;
  std::thread pacer;
  uint32_t base = 0;  // physical address of buffer 0
  uint32_t jpeg_base = 0;  // the JPEG copy buffer
  bool jpeg_pending = false;
  unsigned jpeg_requests = 0;
  int jpeg_fail = 0;
  // True from the moment capture claims a buffer until hand_back clears it. stats.outstanding
  // counts the true entries, so the two change together under m.
  bool lent[kBuffers] = {};
  uint32_t frame_no = 0;
  // The capture clock: frame k after the base falls at base + k periods.
  int64_t clock_base_us = -1;
  uint64_t clock_k = 0;
  uint8_t gsensor[32] = {}, gps[64] = {};
  unsigned gsensor_length = 0, gps_length = 0;
  Stats stats{};
  detail::Scene scene;
  detail::Scene::Drawn drawn[kBuffers];  // what each buffer holds of the scene

  // Used as a divisor by the clock and the pacer. It cannot be 0, because configure refuses fps
  // below 1 and a slow_fps of 0 selects cfg.fps.
  unsigned rate() const { return slow_fps ? slow_fps : cfg.fps; }
  // Main path buffers are 3112960 bytes apart (3110400 picture bytes rounded up to 760 pages), sub
  // path buffers 1384448.
  uint32_t address(unsigned idx) const { return base + idx * slot_size(ch); }
  // The lowest free index, or -1 when all are lent out. The caller holds m.
  int free_buffer() const {
    for (unsigned i = 0; i < kBuffers; ++i)
      if (!lent[i]) return static_cast<int>(i);
    return -1;
  }
};

struct Paths {
  Path p[kPaths];
  Paths() {
    for (int i = 0; i < kPaths; ++i) {
      p[i].ch = i;
      p[i].cfg = kDefaults[i];
    }
  }
};
Paths& paths() {
  // Never destroyed: a module's thread may still hand a buffer back while
  // the process exits. The paths only stop then.
  static Paths* all = [] {
    auto* made = new Paths;
    // Joins the pacers at exit. The handler runs long after this initialiser has finished, so its
    // own call of paths() just gets the finished object.
    std::atexit([] {
      for (auto& path : paths().p) stop(path.ch);
    });
    return made;
  }();
  return *all;
}
bool valid(int ch) { return ch >= 0 && ch < kPaths; }

// Reached from a module through the free handler, and from capture itself when the encoder hook
// did not take the frame. It takes m, so the caller must not hold it.
void hand_back(int ch, const queue_unit& f) {
  Path& p = paths().p[ch];
  {
    std::lock_guard<std::mutex> g(p.m);
    // The size is not compared, so a buffer lent before a configure still passes. The index is
    // checked before it is used on lent below.
    if (f.ch != ch || f.idx >= kBuffers || f.buf[0] != p.address(f.idx))
      hostk::detail::bug("capture " + std::to_string(ch) + ": handed back a buffer it never lent (ch " +
                         std::to_string(f.ch) + " idx " + std::to_string(f.idx) + ")");
    if (!p.lent[f.idx])
      hostk::detail::bug("capture " + std::to_string(ch) + ": buffer " + std::to_string(f.idx) + " handed back twice");
    p.lent[f.idx] = false;
    --p.stats.outstanding;
  }
  // Steps and drains wait here on different conditions, so all of them are woken to test their
  // own.
  p.returned.notify_all();
}

void install_hand_back(int ch) {
  set_free_handler(ch, [ch](const queue_unit& f) { hand_back(ch, f); });
}

// kGaveUp comes from stepped captures alone, kNoBuffer from free-running ones: a stepped capture
// goes on past its wait with a buffer free, and deliver keeps any other capture from claiming it.
enum class Capture { kDelivered, kNoBuffer, kUnplugged, kGaveUp };

// One frame: a free buffer, the scene drawn into it, the hooks in interrupt
// context, and the buffer taken back unless the encoder module kept it.
// Stepped frames wait for a buffer and take their time from the capture
// clock; free-running ones take the board clock and are lost without a buffer.
Capture capture(Path& p, bool stepped) {
  // Held until the hooks have returned, so frames of one path reach them one at a time and in
  // number order. A hook must not step its own path, since this mutex is not recursive.
  std::lock_guard<std::mutex> d(p.deliver);
  std::unique_lock<std::mutex> lk(p.m);
  if (!p.plugged) return Capture::kUnplugged;
  // The wait releases m, which lets hand_back free a buffer. An unplug also ends it, hence the
  // second plugged test below.
  if (stepped && !p.returned.wait_for(lk, kGiveUp, [&] { return p.free_buffer() >= 0 || !p.plugged; }))
    return Capture::kGaveUp;
  if (!p.plugged) return Capture::kUnplugged;

  int64_t ts;
  if (stepped) {
    if (p.clock_base_us < 0) {
      p.clock_base_us = board_now_us();
      p.clock_k = 0;
    }
    // Computed from the base each time, so rounding does not add up: at 30 fps frames fall at +0,
    // +33333, +66666 and +100000 us.
    ts = p.clock_base_us + static_cast<int64_t>(p.clock_k * 1000000 / p.rate());
    ++p.clock_k;
  } else {
    ts = board_now_us();
    // Leaves the clock so that a stepped frame after free running falls one period after this one.
    p.clock_base_us = ts;
    p.clock_k = 1;
  }
  // Taken before the buffer is looked for, so a lost frame uses up a number and shows as a gap. An
  // unplugged path returned earlier and uses none.
  uint32_t number = p.frame_no++;
  int idx = p.free_buffer();
  if (idx < 0) {
    ++p.stats.no_buffer;
    return Capture::kNoBuffer;
  }
  p.lent[idx] = true;
  ++p.stats.outstanding;

  queue_unit f{};
  f.ch = p.ch;
  f.used = 1;
  f.idx = static_cast<u32>(idx);
  f.width = p.cfg.width;
  f.height = p.cfg.height;
  // Planar 4:2:0, packed by the current size: at 1280x720 the luminance takes 921600 bytes and
  // each chroma plane 230400.
  uint32_t luma = f.width * f.height;
  f.buf[0] = p.address(f.idx);
  f.buf[1] = f.buf[0] + luma;
  f.buf[2] = f.buf[1] + luma / 4;
  f.timestamp.tv_sec = static_cast<u32>(ts / 1000000);
  f.timestamp.tv_usec = static_cast<u32>(ts % 1000000);
  f.gsensor_length = p.gsensor_length;
  std::memcpy(f.gsensor_data, p.gsensor, sizeof f.gsensor_data);
  f.gps_length = p.gps_length;
  std::memcpy(f.gps_data, p.gps, sizeof f.gps_data);
  p.scene.set(static_cast<unsigned>(p.ch), kNames[p.ch], f.width, f.height);
  detail::Scene::Drawn* drawn = &p.drawn[idx];
  // Drawing and hooks run without m, so settings and hand-backs go on meanwhile. The frame's size
  // and side data are already copied into f, and the buffer is marked lent.
  lk.unlock();

  uint8_t* y = hostk::ram() + (f.buf[0] - hostk::kRamBase);
  p.scene.render(y, y + luma, y + luma + luma / 4, number, drawn);

  // Each hook gets its own copy: what a module does to the record does
  // not change the path's.
  mux_queue_unit live{};
  live.cap = f;
  live.y_virt = static_cast<u32>(reinterpret_cast<uintptr_t>(y));
  push_live(p.ch, &live);
  queue_unit enc = f;
  // Read after the live hook has run, so a JPEG request or encoder switch made from that hook
  // applies to this frame. Several requests before a frame give one copy, as they share one flag.
  lk.lock();
  const bool to_encoder = p.encoder_path;
  const bool to_jpeg = p.jpeg_pending;
  p.jpeg_pending = false;
  const uint32_t jpeg_base = p.jpeg_base;
  lk.unlock();
  if (to_jpeg) {
    // A copy of the path's own, since its frame buffers are reused at the
    // frame rate while the multiplexer copies the picture later.
    uint8_t* copy = hostk::ram() + (jpeg_base - hostk::kRamBase);
    std::memcpy(copy, y, luma * 3 / 2);
    mux_queue_unit jpeg{};
    jpeg.cap = f;
    jpeg.cap.buf[0] = jpeg_base;
    jpeg.cap.buf[1] = jpeg_base + luma;
    jpeg.cap.buf[2] = jpeg_base + luma + luma / 4;
    jpeg.y_virt = static_cast<u32>(reinterpret_cast<uintptr_t>(copy));
    push_jpeg(p.ch, &jpeg);
  }
  // With the encoder path off the hook is not called, and the buffer goes straight back.
  bool taken = to_encoder && push_enc(p.ch, &enc) >= 0;

  lk.lock();
  ++p.stats.delivered;
  // A module that took the buffer may already have returned it from inside its hook, so lent is
  // left alone here.
  if (taken) {
    ++p.stats.taken;
  } else {
    // hand_back locks m itself. It gets f rather than enc, which the hook may have altered.
    lk.unlock();
    hand_back(p.ch, f);
  }
  return Capture::kDelivered;
}

// Thread body of a free-running path. The first frame is due at once. Results of capture are
// ignored, so the pacing goes on through unplugs and lost frames.
void pace(Path& p) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(p.m);
      // The stop is tested before the deadline, so it also ends a pacer that is running late.
      if (p.cv.wait_until(lk, next, [&] { return p.stop_request; })) return;
    }
    capture(p, false);
    unsigned rate;
    {
      std::lock_guard<std::mutex> g(p.m);
      // Read again after each frame, so slow() takes effect without a restart.
      rate = p.rate();
    }
    next += std::chrono::microseconds(1000000 / rate);
    // After a stall (a slow hook, a debugger) go on from now, not in a burst.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

// A rate change restarts the capture clock's count at the next frame's time.
void rebase(Path& p) {
  // A negative base means no frame has set the clock yet. Otherwise the counted periods move into
  // the base: 3 periods at 30 fps add 100000 us and the count restarts at 0. The caller holds m.
  if (p.clock_base_us < 0) return;
  p.clock_base_us += static_cast<int64_t>(p.clock_k * 1000000 / p.rate());
  p.clock_k = 0;
}

}  // namespace

const char* name(int ch) { return valid(ch) ? kNames[ch] : ""; }

const Region& reserved(const char* name, uint32_t need) {
  // A region of the right name but too small is passed over and ends in the same failure as a
  // missing one.
  for (const auto& r : regions())
    if (std::string(r.name) == name && r.size >= need) return r;
  hostk::detail::bug(std::string("capture: reserved region ") + name + " missing or too small");
}

void reset() {
  // The paths share each region, one after another. With the sizes above that needs 125927424
  // bytes for frames and 8994816 for JPEG copies, checked before any path is touched.
  uint32_t need = 0, jpeg_need = 0;
  for (int ch = 0; ch < kPaths; ++ch) {
    need += kBuffers * slot_size(ch);
    jpeg_need += slot_size(ch);
  }
  uint32_t base = reserved(kRegion, need).base;
  uint32_t jpeg_base = reserved(kJpegRegion, jpeg_need).base;
  for (int ch = 0; ch < kPaths; ++ch) {
    // Comes before the lock, because the pacer needs m to finish and stop waits for it.
    stop(ch);
    Path& p = paths().p[ch];
    {
      std::lock_guard<std::mutex> g(p.m);
      p.cfg = kDefaults[ch];
      p.slow_fps = 0;
      p.plugged = true;
      p.encoder_path = true;
      p.base = base;
      p.jpeg_base = jpeg_base;
      p.jpeg_pending = false;
      p.jpeg_requests = 0;
      p.jpeg_fail = 0;
      std::fill(std::begin(p.lent), std::end(p.lent), false);
      std::fill(std::begin(p.drawn), std::end(p.drawn), detail::Scene::Drawn{});  // the memory may be new
      p.frame_no = 0;
      p.clock_base_us = -1;
      p.clock_k = 0;
      p.gsensor_length = p.gps_length = 0;
      std::memset(p.gsensor, 0, sizeof p.gsensor);
      std::memset(p.gps, 0, sizeof p.gps);
      p.stats = Stats{};
    }
    base += kBuffers * slot_size(ch);
    jpeg_base += slot_size(ch);
    install_hand_back(ch);
  }
}

int configure(int ch, unsigned width, unsigned height, unsigned fps) {
  if (!valid(ch)) return -EINVAL;
  // The bitwise or catches an odd width or height in one test; the chroma planes need both even.
  if (width < blockcode::kMinWidth || height < blockcode::kMinHeight || width > max_width(ch) ||
      height > max_height(ch) || (width | height) & 1 || fps < 1 || fps > kMaxFps)
    return -EINVAL;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  if (p.running) return -EBUSY;
  // A slowed rate must stay below the configured one: slowed to 15, then configured to 10, the
  // path runs at 10.
  if (p.slow_fps >= fps) p.slow_fps = 0;
  rebase(p);
  p.cfg = {width, height, fps};
  return 0;
}

Config config(int ch) {
  if (!valid(ch)) return {};
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  return p.cfg;
}

int start(int ch) {
  if (!valid(ch)) return -EINVAL;
  Path& p = paths().p[ch];
  // Installed again here and in step, since hostk::bsp::init clears the handlers.
  install_hand_back(ch);
  std::lock_guard<std::mutex> g(p.m);
  if (p.running) return -EBUSY;
  p.running = true;
  p.stop_request = false;
  // The new thread first waits for m, so it sees the state set here in full.
  p.pacer = std::thread(pace, std::ref(p));
  return 0;
}

void stop(int ch) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  std::thread pacer;
  {
    std::lock_guard<std::mutex> g(p.m);
    if (!p.running) return;
    p.stop_request = true;
    // Moved out so that the join runs without m. running stays true until the pacer has ended, so
    // start, step and configure answer -EBUSY up to then.
    pacer = std::move(p.pacer);
  }
  p.cv.notify_all();
  pacer.join();
  std::lock_guard<std::mutex> g(p.m);
  p.running = false;
}

int slow(int ch, unsigned fps) {
  if (!valid(ch)) return -EINVAL;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  if (fps > p.cfg.fps) return -EINVAL;
  // Done while rate() still gives the old rate, at which the counted periods passed.
  rebase(p);
  // Both 0 and the configured rate store 0, which ends the slowing.
  p.slow_fps = fps == p.cfg.fps ? 0 : fps;
  return 0;
}

void unplug(int ch) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  {
    std::lock_guard<std::mutex> g(p.m);
    p.plugged = false;
  }
  // Wakes a step waiting for a buffer, which then ends early. A frame already past its plugged
  // tests is still delivered.
  p.returned.notify_all();
}

void replug(int ch) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  p.plugged = true;
}

int step(int ch, unsigned n) {
  if (!valid(ch)) return -EINVAL;
  Path& p = paths().p[ch];
  install_hand_back(ch);
  {
    std::lock_guard<std::mutex> g(p.m);
    if (p.running) return -EBUSY;
  }
  int delivered = 0;
  // Stops at the first frame not delivered, so a short count means an unplug or a wait that gave
  // up.
  for (unsigned i = 0; i < n; ++i) {
    Capture c = capture(p, true);
    if (c != Capture::kDelivered) break;
    ++delivered;
  }
  return delivered;
}

bool drain(int ch, unsigned keep, std::chrono::milliseconds limit) {
  if (!valid(ch)) return false;
  Path& p = paths().p[ch];
  std::unique_lock<std::mutex> lk(p.m);
  // Returns true at once if few enough are out, and false if the limit passes first.
  return p.returned.wait_for(lk, limit, [&] { return p.stats.outstanding <= keep; });
}

void set_encoder_path(int ch, bool on) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  p.encoder_path = on;
}

bool encoder_path(int ch) {
  if (!valid(ch)) return false;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  return p.encoder_path;
}

unsigned delivery_rate(int ch) {
  if (!valid(ch)) return 0;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  return p.running && p.plugged ? p.rate() : 0;
}

void set_side_data(int ch, const void* gsensor, unsigned gsensor_length, const void* gps, unsigned gps_length) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  p.gsensor_length = gsensor ? std::min<unsigned>(gsensor_length, sizeof p.gsensor) : 0;
  p.gps_length = gps ? std::min<unsigned>(gps_length, sizeof p.gps) : 0;
  // Cleared first because capture copies the whole arrays: a shorter record must not leave old
  // bytes behind its end.
  std::memset(p.gsensor, 0, sizeof p.gsensor);
  std::memset(p.gps, 0, sizeof p.gps);
  if (p.gsensor_length) std::memcpy(p.gsensor, gsensor, p.gsensor_length);
  if (p.gps_length) std::memcpy(p.gps, gps, p.gps_length);
}

int request_jpeg(int ch) {
  if (!valid(ch)) return -EINVAL;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  ++p.jpeg_requests;
  // Hands out the set error once and clears it. The request is already counted, and an earlier
  // pending one stays pending.
  if (p.jpeg_fail) return std::exchange(p.jpeg_fail, 0);
  p.jpeg_pending = true;
  return 0;
}

unsigned jpeg_requests(int ch) {
  if (!valid(ch)) return 0;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  return p.jpeg_requests;
}

void fail_next_jpeg(int ch, int error) {
  if (!valid(ch)) return;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  p.jpeg_fail = error;
}

uint32_t jpeg_buffer(int ch) {
  if (!valid(ch)) return 0;
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  return p.jpeg_base;
}

Stats stats(int ch) {
  if (!valid(ch)) return {};
  Path& p = paths().p[ch];
  std::lock_guard<std::mutex> g(p.m);
  Stats s = p.stats;
  // Filled in here from the running counter. Between frames it equals delivered plus no_buffer,
  // since each number ends up in one of them.
  s.next_frame = p.frame_no;
  return s;
}

}  // namespace hostk::bsp::camera
