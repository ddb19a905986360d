// The board's display stand-ins as the multiplexer module drives them: the
// scaler and the 2-D engine on simulated physical memory, the display
// controller's read channels and mixer composing the panel, its register
// block seen through "/dev/mem", the panel picture as PNG and the control
// command that takes it, and the vsync a test steps.
#include <fcntl.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/control.h"
#include "bsp/bsp.h"
#include "bsp/display.h"
#include "devices/board_devices.h"
#include "devices/soc_registers.h"
#include "hostk/hostk.h"
#include "plat/plat.h"
#include "sandbox_fixture.h"

// Has to stand ahead of the headers below, so that they are read with it set.
#define HOSTK_IMPL 1
#include "linux/types.h"
#include "linux/fs.h"
#include <mach/ost_display.h>

namespace display = hostk::bsp::display;

namespace {

// Scratch pictures in simulated memory, clear of the reserved regions.
constexpr uint32_t kSrc = 0x8D000000u, kDst = 0x8D800000u, kUi = 0x8E000000u;
// The first address past simulated memory; the bounds tests build their outside pictures from it.
constexpr uint32_t kRamEnd = hostk::kRamBase + hostk::kRamSize;

// Turns a simulated physical address into a host pointer. There is no range check, so phys must
// lie from hostk::kRamBase up to but not including kRamEnd.
uint8_t* mem(uint32_t phys) { return hostk::ram() + (phys - hostk::kRamBase); }

// The display constants are 32-bit addresses while the module's functions take typed pointers.
// These three helpers only convert, and nothing here reads through the result.
kdpc_rdma_t* rdma(uint32_t a) { return reinterpret_cast<kdpc_rdma_t*>(static_cast<uintptr_t>(a)); }
kdpc_wmix_t* wmix(uint32_t a) { return reinterpret_cast<kdpc_wmix_t*>(static_cast<uintptr_t>(a)); }
kdpc_disp_t* disp(uint32_t a) { return reinterpret_cast<kdpc_disp_t*>(static_cast<uintptr_t>(a)); }

// A YUV 4:2:0 picture at phys: planes Y, Cb (after w*h), Cr (after w*h/4).
struct Yuv {
  uint32_t phys;
  unsigned w, h;
  uint32_t y() const { return phys; }
  // For 64 x 48 the luma takes 3072 bytes, Cb starts at 3072, Cr at 3840, and the picture ends at
  // 4608. Width and height must be even for the half-size planes to fit this layout.
  uint32_t u() const { return phys + w * h; }
  uint32_t v() const { return phys + w * h * 5 / 4; }
  uint8_t& Y(unsigned x, unsigned yy) const { return mem(y())[yy * w + x]; }
  uint8_t& U(unsigned x, unsigned yy) const { return mem(u())[yy * (w / 2) + x]; }
  uint8_t& V(unsigned x, unsigned yy) const { return mem(v())[yy * (w / 2) + x]; }
  // Cb rises by 3 a sample to the right, Cr is flat.
  void fill_chroma_ramp() const {
    for (unsigned yy = 0; yy < h / 2; ++yy)
      for (unsigned x = 0; x < w / 2; ++x) {
        // Stays inside a byte up to 85 samples; the 96-pixel source has 48, so its largest value
        // is 141.
        U(x, yy) = static_cast<uint8_t>(3 * x);
        V(x, yy) = 128;
      }
  }
  void fill(uint8_t yv, uint8_t uv, uint8_t vv) const {
    std::memset(mem(y()), yv, w * h);
    std::memset(mem(u()), uv, w * h / 4);
    std::memset(mem(v()), vv, w * h / 4);
  }
};

// w is the row length of the whole surface in pixels, not the width of a window in it.
uint16_t& px16(uint32_t phys, unsigned w, unsigned x, unsigned y) {
  return reinterpret_cast<uint16_t*>(mem(phys))[y * w + x];
}

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
// Lets a failed expectation print the colour. The components are widened to int because a uint8_t
// would be printed as a character.
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << ")";
}
Rgb at(const display::Image& img, unsigned x, unsigned y) {
  // Pixels are three bytes each with no padding between rows. The size_t makes the index
  // arithmetic run at full width.
  const uint8_t* p = &img.rgb[(size_t{y} * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}
// Within a step of rounding.
bool near(Rgb a, Rgb b, int tol = 3) {
  // The bytes are promoted to int before subtracting, so 3 - 5 is -2 and not 254.
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Brings up the board support and devices, then opens one file on the scaler and one on the 2-D
// engine. Tests call the module's entry points directly with these files, place pictures in
// simulated memory through mem and Yuv, and read the outcome from memory or from a composed image.
class DisplayTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    std::string error;
    ASSERT_EQ(hostk::bsp::init(&error), 0) << error;
    sim::devices::install_board_devices();
    ASSERT_EQ(hostk_ostxxx_scaler_open(nullptr, &scaler_), 0);
    ASSERT_EQ(hostk_ostxxx_grp_open(nullptr, &grp_), 0);
  }
  void TearDown() override {
    hostk_ostxxx_scaler_release(nullptr, &scaler_);
    hostk_ostxxx_grp_release(nullptr, &grp_);
    // Puts vsync back on its real-time clock, also after a test that stopped early while stepping
    // it.
    display::release_vsync();
    SandboxTest::TearDown();
  }

  long scale(const ost_scaler_req& r) {
    // The request travels as its address in the ioctl's integer argument, as a driver receives it,
    // so r only has to live for the length of the call.
    return hostk_ostxxx_scaler_ioctl(&scaler_, OST_SCALER_SCALE, reinterpret_cast<unsigned long>(&r));
  }
  long rotate(const ost_grp_req& r) {
    return hostk_ostxxx_grp_ioctl(&grp_, OST_GRP_ROTATE, reinterpret_cast<unsigned long>(&r));
  }

  static ost_scaler_req scaler_req(const Yuv& s, unsigned sl, unsigned st, unsigned sr, unsigned sb, const Yuv& d,
                                   unsigned dl, unsigned dt, unsigned dr, unsigned db) {
    // Filled by position: planes, format, picture size, then the window as left, top, right,
    // bottom. Right and bottom are exclusive, so 0, 0, 64, 48 is the whole of a 64 x 48 picture.
    // The scaler's number for this layout is 3, where the 2-D engine and the read channels use 24.
    return {s.y(), s.u(), s.v(), 3, s.w, s.h, sl, st, sr, sb, d.y(), d.u(), d.v(), 3, d.w, d.h, dl, dt, dr, db};
  }

  // The LCD's video channel showing a w x h YUV picture, latched.
  static void show_video(const Yuv& p) {
    // Size, row length and bases are only staged until the mixer update at the end, which makes
    // the new picture visible to the composition. The format is not set here; power-on leaves the
    // channel on 24.
    hostk_KDPC_RDMA_SetSize(rdma(display::kLcdVideo), p.w, p.h);
    hostk_KDPC_RDMA_SetOffset(rdma(display::kLcdVideo), 24, p.w);
    hostk_KDPC_RDMA_SetBase(rdma(display::kLcdVideo), p.y(), p.u(), p.v());
    hostk_KDPC_RDMA_Enable(rdma(display::kLcdVideo), 1);
    hostk_KDPC_WMIX_SetUpdate(wmix(display::kLcdMixer));
  }
  // The LCD's UI channel on a 320 x 480 16-bit surface at kUi.
  static void show_ui(unsigned format) {
    // The format is given both to the channel and to the offset call, together with a row length
    // of 320 pixels. As with the video channel, nothing counts before the mixer's update.
    hostk_KDPC_RDMA_SetFormat(rdma(display::kLcdUi), format);
    hostk_KDPC_RDMA_SetSize(rdma(display::kLcdUi), 320, 480);
    hostk_KDPC_RDMA_SetOffset(rdma(display::kLcdUi), format, 320);
    hostk_KDPC_RDMA_SetBase(rdma(display::kLcdUi), kUi, kUi, kUi);
    hostk_KDPC_RDMA_Enable(rdma(display::kLcdUi), 1);
    hostk_KDPC_WMIX_SetUpdate(wmix(display::kLcdMixer));
  }

  struct file scaler_ {};
  struct file grp_ {};
};

// ---------------------------------------------------------------- power-on

TEST_F(DisplayTest, PowerOnShowsTheBlackBootPictureOnThePanelWithTheUiOff) {
  const display::ReadChannel video = display::read_channel(display::kLcdVideo);
  EXPECT_TRUE(video.enabled);
  EXPECT_EQ(video.format, 24u);
  EXPECT_TRUE(video.convert);
  EXPECT_EQ(video.width, 320u);
  EXPECT_EQ(video.height, 480u);
  const display::ReadChannel ui = display::read_channel(display::kLcdUi);
  EXPECT_FALSE(ui.enabled);
  EXPECT_EQ(ui.width, 320u) << "laid out for the portrait surface";
  EXPECT_EQ(ui.height, 480u);
  unsigned w = 0, h = 0;
  // The first display is scanned in portrait, 320 x 480, while the panel picture checked below is
  // 480 x 320 as the user sees it.
  hostk_KDPC_DISP_GetSize(disp(display::kDisp0), &w, &h);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 480u);
  hostk_KDPC_DISP_GetSize(disp(display::kDisp1), &w, &h);
  EXPECT_EQ(w, 720u);
  EXPECT_EQ(h, 576u);
  const display::Image panel = display::panel_image();
  ASSERT_EQ(panel.width, 480u);
  ASSERT_EQ(panel.height, 320u);
  // A grid of every seventh pixel covers the whole panel without comparing all 153600 of them.
  for (unsigned y = 0; y < panel.height; y += 7)
    for (unsigned x = 0; x < panel.width; x += 7) ASSERT_EQ(at(panel, x, y), (Rgb{0, 0, 0})) << x << "," << y;
}

// ---------------------------------------------------------------- scaler

// Source: 4 x 4 blocks, each of its own level; bilinear scaling by exactly
// one half lands every sample between two pixels of one block.
TEST_F(DisplayTest, ScalerScalesWholeAndInsetWindowsAndWritesNothingElse) {
  const Yuv src{kSrc, 64, 48}, dst{kDst, 64, 48};
  // Block column times 16 plus block row: at most 16 * 15 + 11 = 251, so each block keeps its own
  // value within a byte.
  for (unsigned y = 0; y < src.h; ++y)
    for (unsigned x = 0; x < src.w; ++x) src.Y(x, y) = static_cast<uint8_t>(16 * (x / 4) + y / 4);
  for (unsigned y = 0; y < src.h / 2; ++y)
    for (unsigned x = 0; x < src.w / 2; ++x) {
      src.U(x, y) = static_cast<uint8_t>(100 + x / 2);
      src.V(x, y) = static_cast<uint8_t>(200 - y / 2);
    }
  struct Case {
    const char* name;
    unsigned l, t, r, b;  // destination window
  };
  for (Case c : {Case{"full 1:1", 0, 0, 64, 48}, Case{"half size inset", 16, 8, 48, 32}}) {
    SCOPED_TRACE(c.name);
    // A different value in each plane, so a write outside the window, or into the wrong plane,
    // shows up.
    dst.fill(0x55, 0x66, 0x77);
    ASSERT_EQ(scale(scaler_req(src, 0, 0, 64, 48, dst, c.l, c.t, c.r, c.b)), 0);
    // The inset window is 32 x 24, so both factors are 2; the full window gives 1.
    const unsigned sx = 64 / (c.r - c.l), sy = 48 / (c.b - c.t);  // 1 or 2
    for (unsigned y = 0; y < dst.h; ++y)
      for (unsigned x = 0; x < dst.w; ++x) {
        const bool in = x >= c.l && x < c.r && y >= c.t && y < c.b;
        // In the inset case pixel (20, 10) is (4, 2) inside the window, which is (8, 4) in the
        // source and so block (2, 1): 16 * 2 + 1 = 33.
        const unsigned want = in ? 16 * ((x - c.l) * sx / 4) + (y - c.t) * sy / 4 : 0x55;
        ASSERT_EQ(dst.Y(x, y), want) << x << "," << y;
      }
    for (unsigned y = 0; y < dst.h / 2; ++y)
      for (unsigned x = 0; x < dst.w / 2; ++x) {
        const bool in = x >= c.l / 2 && x < c.r / 2 && y >= c.t / 2 && y < c.b / 2;
        if (!in) {
          ASSERT_EQ(dst.U(x, y), 0x66) << x << "," << y;
          ASSERT_EQ(dst.V(x, y), 0x77) << x << "," << y;
        } else if (sx == 1) {
          ASSERT_EQ(dst.U(x, y), src.U(x, y)) << x << "," << y;
          ASSERT_EQ(dst.V(x, y), src.V(x, y)) << x << "," << y;
        }
      }
  }
}

// A ramp stays a ramp: where destination samples fall between source
// pixels (down, up, and unequal in the two directions) each is the ramp's
// value at its pixel centre, within a level of rounding.
TEST_F(DisplayTest, ScalerInterpolatesBetweenPixelsOfARamp) {
  const Yuv src{kSrc, 96, 64};
  // The largest level is 2 * 95 + 63 = 253, so the ramp never wraps in a byte.
  for (unsigned y = 0; y < src.h; ++y)
    for (unsigned x = 0; x < src.w; ++x) src.Y(x, y) = static_cast<uint8_t>(2 * x + y);
  src.fill_chroma_ramp();
  struct Case {
    unsigned w, h;  // destination, the whole picture
  };
  // Two reductions, an enlargement, and one with very different factors: 96 to 36 across but 64 to
  // 60 down.
  for (Case c : {Case{40, 24}, Case{64, 48}, Case{144, 80}, Case{36, 60}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Yuv dst{kDst, c.w, c.h};
    ASSERT_EQ(scale(scaler_req(src, 0, 0, src.w, src.h, dst, 0, 0, c.w, c.h)), 0);
    // The source position of a destination centre, held inside the picture.
    const auto at = [](unsigned i, unsigned from, unsigned to) {
      // Pixel centres sit at half positions. From 96 to 40, destination 0 is at 0.5 * 2.4 - 0.5 =
      // 0.7 in the source. From 96 to 144 it is at -0.17, which the clamp moves to 0, the edge
      // pixel.
      const double p = (i + 0.5) * from / to - 0.5;
      return std::clamp(p, 0.0, double(from - 1));
    };
    for (unsigned y = 0; y < c.h; ++y)
      for (unsigned x = 0; x < c.w; ++x)
        ASSERT_NEAR(dst.Y(x, y), 2 * at(x, src.w, c.w) + at(y, src.h, c.h), 1.0) << x << "," << y;
    for (unsigned y = 0; y < c.h / 2; ++y)
      for (unsigned x = 0; x < c.w / 2; ++x)
        ASSERT_NEAR(dst.U(x, y), 3 * at(x, src.w / 2, c.w / 2), 1.0) << x << "," << y;
  }
}

TEST_F(DisplayTest, ScalerRefusesWindowsAndPicturesOutsideTheirBoundsAndWritesNothing) {
  const Yuv src{kSrc, 64, 48}, dst{kDst, 64, 48};
  src.fill(200, 50, 60);
  const Yuv outside{kRamEnd - 64 * 48, 64, 48};  // its chroma lies past the end of memory
  struct Case {
    const char* name;
    ost_scaler_req req;
    long error;
  };
  // Changes only the source format of an otherwise valid request, so the format alone is what gets
  // refused.
  auto fmt = [&](unsigned f) {
    ost_scaler_req r = scaler_req(src, 0, 0, 64, 48, dst, 0, 0, 64, 48);
    r.src_fmt = f;
    return r;
  };
  // Windows that do not fit and unknown formats are expected to give -EINVAL, pictures not wholly
  // in memory -EFAULT. The past-the-edge windows miss by a single pixel: right edge 65 of 64,
  // bottom 49 of 48.
  const Case cases[] = {
      {"source window past the right edge", scaler_req(src, 8, 0, 65, 48, dst, 0, 0, 64, 48), -EINVAL},
      {"destination window past the bottom", scaler_req(src, 0, 0, 64, 48, dst, 0, 40, 64, 49), -EINVAL},
      {"empty window", scaler_req(src, 10, 10, 10, 20, dst, 0, 0, 64, 48), -EINVAL},
      {"inverted window", scaler_req(src, 0, 0, 64, 48, dst, 30, 0, 20, 48), -EINVAL},
      {"other format", fmt(24), -EINVAL},
      {"destination outside memory", scaler_req(src, 0, 0, 64, 48, outside, 0, 0, 64, 48), -EFAULT},
      {"source outside memory", scaler_req(Yuv{0x70000000u, 64, 48}, 0, 0, 64, 48, dst, 0, 0, 64, 48), -EFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dst.fill(1, 2, 3);
    EXPECT_EQ(scale(c.req), c.error);
    // Walks all three planes as one run of 4608 bytes: luma below 3072, Cb up to 64 * 60 = 3840,
    // then Cr. Each must still hold the fill from above.
    for (unsigned i = 0; i < 64 * 48 * 3 / 2; ++i)
      ASSERT_EQ(mem(dst.y())[i], i < 64 * 48 ? 1 : i < 64 * 60 ? 2 : 3) << i;
  }
  const ost_scaler_req ok = scaler_req(src, 0, 0, 64, 48, dst, 0, 0, 64, 48);
  // The request is a valid one here, so the refusal is for the command number 17.
  EXPECT_EQ(hostk_ostxxx_scaler_ioctl(&scaler_, 17, reinterpret_cast<unsigned long>(&ok)), -EINVAL);
  // Releases the file ahead of TearDown, which releases it once more and ignores the result.
  ASSERT_EQ(hostk_ostxxx_scaler_release(nullptr, &scaler_), 0);
  EXPECT_EQ(scale(ok), -EBADF);
  EXPECT_EQ(mem(dst.y())[0], 1) << "nothing written through a released file";
}

// ---------------------------------------------------------------- 2-D engine

// The rotations move samples as (sx, sy) -> (H-1-sy, sx) for 5,
// (W-1-sx, H-1-sy) for 6, (sy, W-1-sx) for 7; a picture of 38 x 34 is
// turned in whole blocks and in the strips they leave, one of 6 x 4 in
// strips only.
TEST_F(DisplayTest, GrpEngineRotatesBothFormatsSampleBySample) {
  struct Case {
    unsigned code;
    bool sideways;
    std::function<void(unsigned, unsigned, unsigned, unsigned, unsigned*, unsigned*)> to;  // W, H, x, y
  };
  const Case cases[] = {
      {0, false, [](unsigned, unsigned, unsigned x, unsigned y, unsigned* dx, unsigned* dy) { *dx = x, *dy = y; }},
      {5, true, [](unsigned, unsigned H, unsigned x, unsigned y, unsigned* dx, unsigned* dy) { *dx = H - 1 - y, *dy = x; }},
      {6, false,
       [](unsigned W, unsigned H, unsigned x, unsigned y, unsigned* dx, unsigned* dy) { *dx = W - 1 - x, *dy = H - 1 - y; }},
      {7, true, [](unsigned W, unsigned, unsigned x, unsigned y, unsigned* dx, unsigned* dy) { *dx = y, *dy = W - 1 - x; }},
  };
  // Both sizes are even, as the half-size chroma planes need, and not square, so swapped sides
  // would be noticed.
  for (auto [W, H] : {std::pair{6u, 4u}, std::pair{38u, 34u}})
    for (const Case& c : cases) {
      SCOPED_TRACE("code " + std::to_string(c.code) + ", " + std::to_string(W) + "x" + std::to_string(H));
      // A quarter turn swaps the sides: 38 x 34 becomes 34 x 38.
      const unsigned dw = c.sideways ? H : W, dh = c.sideways ? W : H;
      const auto to = [&](unsigned x, unsigned y, unsigned* dx, unsigned* dy) { c.to(W, H, x, y, dx, dy); };
      // Format 18: one plane of 16-bit pixels, each unique.
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) px16(kSrc, W, x, y) = static_cast<uint16_t>(0x100 * y + x + 0xA000);
      // Clears what the previous rotation left, so an old result cannot pass for a new one. No
      // source pixel is 0, since each starts from 0xA000.
      std::memset(mem(kDst), 0, W * H * 2);
      // Filled by position: planes, format, image size and window for the source, then planes,
      // format, image size and corner for the destination, and last the code. With code 5 and 6 x
      // 4, source (1, 0) must arrive at (3, 1).
      ost_grp_req r{{kSrc, 0, 0}, 18, W, H, 0, 0, W, H, {kDst, 0, 0}, 18, dw, dh, 0, 0, c.code};
      ASSERT_EQ(rotate(r), 0);
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
          unsigned dx, dy;
          to(x, y, &dx, &dy);
          ASSERT_EQ(px16(kDst, dw, dx, dy), px16(kSrc, W, x, y)) << x << "," << y;
        }
      // Format 24: chroma planes at half size follow the same mapping.
      const Yuv s{kSrc, W, H}, d{kDst, dw, dh};
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) s.Y(x, y) = static_cast<uint8_t>(7 * x + 45 * y + 1);
      for (unsigned y = 0; y < H / 2; ++y)
        for (unsigned x = 0; x < W / 2; ++x) {
          s.U(x, y) = static_cast<uint8_t>(100 + 16 * y + x);
          s.V(x, y) = static_cast<uint8_t>(200 + 16 * y + x);
        }
      d.fill(0, 0, 0);
      ost_grp_req q{{s.y(), s.u(), s.v()}, 24, W, H, 0, 0, W, H, {d.y(), d.u(), d.v()}, 24, dw, dh, 0, 0, c.code};
      ASSERT_EQ(rotate(q), 0);
      for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
          unsigned dx, dy;
          to(x, y, &dx, &dy);
          ASSERT_EQ(d.Y(dx, dy), s.Y(x, y)) << x << "," << y;
          // Halving both positions works because the sides are even, so pixel pairs stay pairs.
          // For code 7 and W = 6, x = 2 and 3 go to rows 3 and 2, which both belong to chroma row
          // 1.
          ASSERT_EQ(d.U(dx / 2, dy / 2), s.U(x / 2, y / 2)) << x << "," << y;
          ASSERT_EQ(d.V(dx / 2, dy / 2), s.V(x / 2, y / 2)) << x << "," << y;
        }
    }
}

// A partial UI rectangle placed where the module puts it lands on the same
// pixels as the rotation of the whole surface.
TEST_F(DisplayTest, GrpEngineRotatesAWindowToItsPlaceInTheRotatedSurface) {
  constexpr unsigned W = 48, H = 32, x = 10, y = 6, w = 12, h = 8;
  for (unsigned j = 0; j < H; ++j)
    for (unsigned i = 0; i < W; ++i) px16(kSrc, W, i, j) = static_cast<uint16_t>(j * W + i);
  for (unsigned code : {5u, 7u}) {
    SCOPED_TRACE("code " + std::to_string(code));
    std::vector<uint16_t> whole(W * H);
    ost_grp_req all{{kSrc, 0, 0}, 18, W, H, 0, 0, W, H, {kDst, 0, 0}, 18, H, W, 0, 0, code};
    ASSERT_EQ(rotate(all), 0);
    // Kept aside because the partial rotation below writes to the same destination.
    std::memcpy(whole.data(), mem(kDst), W * H * 2);
    std::memset(mem(kDst), 0, W * H * 2);
    // The destination corner is the smallest position the turned window reaches. For code 5 that
    // is 32 - 8 - 6 = 18 across and 10 down, set by the window's bottom row; for code 7 it is 6
    // across and 48 - 12 - 10 = 26 down, set by its right column.
    const unsigned dx = code == 5 ? H - h - y : y, dy = code == 5 ? x : W - w - x;
    ost_grp_req part{{kSrc, 0, 0}, 18, W, H, x, y, w, h, {kDst, 0, 0}, 18, H, W, dx, dy, code};
    ASSERT_EQ(rotate(part), 0);
    unsigned written = 0;
    for (unsigned i = 0; i < W * H; ++i) {
      const uint16_t v = reinterpret_cast<uint16_t*>(mem(kDst))[i];
      if (v == 0) continue;
      ++written;
      ASSERT_EQ(v, whole[i]) << i;
    }
    // 12 * 8 = 96 pixels. The comparison in the loop passes over zeros, so this count is what
    // catches a rotation that wrote too little.
    EXPECT_EQ(written, w * h);
  }
}

TEST_F(DisplayTest, GrpEngineRefusesBadRequestsAndWritesNothing) {
  // A valid 8 x 4 copy when the code is 0; each case then spoils one thing about it.
  auto req = [](unsigned code) {
    return ost_grp_req{{kSrc, 0, 0}, 18, 8, 4, 0, 0, 8, 4, {kDst, 0, 0}, 18, 8, 4, 0, 0, code};
  };
  struct Case {
    const char* name;
    std::function<void(ost_grp_req&)> change;
    long error;
  };
  // A quarter turn of 8 x 4 needs a 4 x 8 image, so code 5 is refused with the unchanged 8 x 4
  // one. The YUV case sets both formats to 24, which leaves the odd width 7 as its fault and not a
  // mismatch.
  const Case cases[] = {
      {"rotation code 3", [](ost_grp_req& r) { r.rotation = 3; }, -EINVAL},
      {"rotation code 4", [](ost_grp_req& r) { r.rotation = 4; }, -EINVAL},
      {"format 10", [](ost_grp_req& r) { r.src_fmt = r.dst_fmt = 10; }, -EINVAL},
      {"formats differ", [](ost_grp_req& r) { r.dst_fmt = 24; }, -EINVAL},
      {"window past the source", [](ost_grp_req& r) { r.src_x = 1; }, -EINVAL},
      {"destination past its image", [](ost_grp_req& r) { r.dst_y = 1; }, -EINVAL},
      {"90 degrees into a same-shaped image", [](ost_grp_req& r) { r.rotation = 5; }, -EINVAL},
      {"odd YUV window", [](ost_grp_req& r) { r.src_fmt = r.dst_fmt = 24, r.src_width = 7, r.dst_img_width = 8; },
       -EINVAL},
      {"destination outside memory", [](ost_grp_req& r) { r.dst_addr[0] = kRamEnd - 16; }, -EFAULT},
      {"source below memory", [](ost_grp_req& r) { r.src_addr[0] = 0x1000; }, -EFAULT},
  };
  // Non-zero everywhere, so any pixel copied despite the refusal would show against the cleared
  // destination.
  for (unsigned i = 0; i < 8 * 4; ++i) reinterpret_cast<uint16_t*>(mem(kSrc))[i] = 0xBEEF;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(mem(kDst), 0, 8 * 4 * 2);
    // The last 16 bytes of memory are where the out-of-memory destination starts. The copy needs
    // 64 bytes, and the check below makes sure not even the part that would fit is written.
    std::memset(mem(kRamEnd - 16), 0, 16);
    ost_grp_req r = req(0);
    c.change(r);
    EXPECT_EQ(rotate(r), c.error);
    for (unsigned i = 0; i < 8 * 4 * 2; ++i) ASSERT_EQ(mem(kDst)[i], 0) << i;
    for (unsigned i = 0; i < 16; ++i) ASSERT_EQ(mem(kRamEnd - 16)[i], 0) << i;
  }
  ASSERT_EQ(hostk_ostxxx_grp_release(nullptr, &grp_), 0);
  const ost_grp_req ok = req(0);
  EXPECT_EQ(rotate(ok), -EBADF);
  // A second release is refused as well, so TearDown's own release after this is harmless and its
  // result ignored.
  EXPECT_EQ(hostk_ostxxx_grp_release(nullptr, &grp_), -EBADF);
}

// ---------------------------------------------------------------- composition

// The module's picture path: a 480 x 320 picture rotated by code 7 into the
// portrait video channel appears upright to the user.
TEST_F(DisplayTest, APictureRotatedForThePortraitPanelIsUprightForTheUser) {
  const Yuv pic{kSrc, 480, 320}, scan{kDst, 320, 480};
  pic.fill(81, 90, 240);  // red
  // The light corner is 60 x 40 in luma and 30 x 20 in chroma. Luma 235 with chroma 128 is white;
  // the same luma over the red chroma would be tinted.
  for (unsigned y = 0; y < 40; ++y)
    for (unsigned x = 0; x < 60; ++x) pic.Y(x, y) = 235;  // top-left corner: light
  for (unsigned y = 0; y < 20; ++y)
    for (unsigned x = 0; x < 30; ++x) pic.U(x, y) = pic.V(x, y) = 128;  // ... and grey: white
  // Code 7 takes the picture's top-left pixel to (0, 479), the bottom-left of the 320 x 480 scan.
  // The panel picture turns the scan back, so the corner is expected at the top left again.
  ost_grp_req r{{pic.y(), pic.u(), pic.v()},    24, 480, 320, 0, 0, 480, 320,
                {scan.y(), scan.u(), scan.v()}, 24, 320, 480, 0, 0, 7};
  ASSERT_EQ(rotate(r), 0);
  show_video(scan);
  const display::Image panel = display::panel_image();
  ASSERT_EQ(panel.width, 480u);
  ASSERT_EQ(panel.height, 320u);
  EXPECT_EQ(at(panel, 10, 10), (Rgb{255, 255, 255}));
  // The last pixel of the white corner; (60, 10) in the next check is already red. Together they
  // pin the edge and show that the picture is neither mirrored nor shifted.
  EXPECT_EQ(at(panel, 59, 39), (Rgb{255, 255, 255}));
  EXPECT_TRUE(near(at(panel, 60, 10), Rgb{255, 0, 0}, 8)) << at(panel, 60, 10);
  EXPECT_TRUE(near(at(panel, 470, 310), Rgb{255, 0, 0}, 8)) << at(panel, 470, 310);
}

// Video grey under a UI whose magenta is keyed out and whose ARGB4444
// pixels blend by their alpha; the format word is the recorder's, written
// through "/dev/mem".
TEST_F(DisplayTest, UiLayerIsKeyedInRgb565AndBlendsInArgb4444AsTheDevMemFormatWordSays) {
  const Yuv video{kSrc, 320, 480};
  // Video luma runs from 16 to 235, so 126 becomes (126 - 16) * 255 / 219 = 128.
  video.fill(126, 128, 128);  // mid grey: RGB 128
  show_video(video);
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 320; ++x) px16(kUi, 320, x, y) = 0xF81F;  // the key colour
  for (unsigned y = 100; y < 200; ++y)
    for (unsigned x = 50; x < 150; ++x) px16(kUi, 320, x, y) = 0x07E0;  // RGB565 green, ARGB4444 alpha 0
  for (unsigned y = 300; y < 400; ++y)
    for (unsigned x = 50; x < 150; ++x) px16(kUi, 320, x, y) = 0x8F00;  // ARGB4444 half red
  // The mask keeps the top 5, 6 and 5 bits of the three colours, which is all RGB565 can hold, so
  // 0xF81F matches magenta however its low bits are filled when it is widened.
  hostk_KDPC_WMIX_SetChromaKey(wmix(display::kLcdMixer), 1, 1, 0xFF00FF, 0xF8FCF8);
  show_ui(10);
  int fd = plat::open("/dev/mem", O_RDWR);
  ASSERT_GE(fd, 0);
  auto set_format = [&](uint32_t bits) {
    auto* regs =
        static_cast<volatile uint32_t*>(plat::mmap(nullptr, sim::devices::kRegisterBlockSize, PROT_READ | PROT_WRITE,
                                                   MAP_SHARED, fd, sim::devices::kDisplayBlock));
    ASSERT_NE(regs, MAP_FAILED);
    // The mask clears bits 24, 15 and 11 and the low five bits, and keeps the rest of the word as
    // it was. The low five then hold the format, 9 or 10. The index is divided by 4 because the
    // block is addressed in 32-bit words.
    regs[0x400 / 4] = (regs[0x400 / 4] & 0xFEFF77E0u) | bits;
    plat::munmap(const_cast<uint32_t*>(regs), sim::devices::kRegisterBlockSize);
  };
  struct Sample {
    unsigned x, y;  // scan coordinates
    Rgb rgb565, argb4444;
  };
  const Rgb grey{128, 128, 128};
  // Read as ARGB4444, 0xF81F is alpha 15 with 8, 1 and 15, each times 17: 136, 17, 255. 0x8F00 has
  // alpha 8 and full red, so red is (255 * 8 + 128 * 7) / 15 = 195 and the others 128 * 7 / 15,
  // about 60. As RGB565 the same word is red 17 of 31 and green 56 of 63: 0x8C and 0xE3.
  const Sample samples[] = {
      {10, 10, grey, {136, 17, 255}},  // 0xF81F: keyed; ARGB4444 opaque, no key match
      {100, 150, {0, 255, 0}, grey},   // alpha 0 shows the video
      {100, 350, {0x8C, 0xE3, 0x00}, {(255 * 8 + 128 * 7) / 15, 60, 60}},  // alpha 8 of 15
  };
  for (bool argb : {false, true}) {
    SCOPED_TRACE(argb ? "ARGB4444" : "RGB565");
    set_format(argb ? 0x01008809u : 0x0Au);
    // No mixer update comes after the write: a format word changed through the mapping is seen at
    // once, unlike the base address set by the module's function.
    EXPECT_EQ(display::read_channel(display::kLcdUi).format, argb ? 9u : 10u);
    const display::Image scan = display::scan_image(0);
    for (const Sample& s : samples) {
      const Rgb want = argb ? s.argb4444 : s.rgb565;
      EXPECT_TRUE(near(at(scan, s.x, s.y), want))
          << s.x << "," << s.y << ": " << at(scan, s.x, s.y) << " want " << want;
    }
  }
  plat::close(fd);
}

TEST_F(DisplayTest, DevMemAndTheKernelSeeOneRegisterBlock) {
  // The new base can be read from the register block straight away, but the channel goes on
  // showing the power-on picture until the mixer's update.
  hostk_KDPC_RDMA_SetBase(rdma(display::kLcdVideo), 0x83000000u, 0x83025800u, 0x8302EE00u);
  EXPECT_EQ(sim::devices::read_register(sim::devices::kDisplayBlock + 0x610), 0x83000000u);
  EXPECT_EQ(display::read_channel(display::kLcdVideo).base[0], 0x84300000u) << "not before the mixer's update";
  hostk_KDPC_WMIX_SetUpdate(wmix(display::kLcdMixer));
  EXPECT_EQ(display::read_channel(display::kLcdVideo).base[0], 0x83000000u);
  // Turned off through "/dev/mem": the kernel's view follows.
  sim::devices::write_register(sim::devices::kDisplayBlock + 0x600, 0);
  // Clearing the channel's format word is seen without a mixer update.
  EXPECT_EQ(display::read_channel(display::kLcdVideo).format, 0u);
  hostk_KDPC_DISP_TurnOff(disp(display::kDisp0));
  EXPECT_EQ(sim::devices::read_register(sim::devices::kDisplayBlock) & 1u, 0u);
  // The display's on state follows bit 0 of the first word of the block.
  EXPECT_FALSE(display::device(0).on);
}

// A read channel larger than its display is cut at the display's edge; a
// layer placed partly off the display shows its part inside.
TEST_F(DisplayTest, ReadChannelsAreClippedAtTheDisplaysEdge) {
  // Wider and shorter than the 320 x 480 display: columns from 320 on are cut and rows from 320 on
  // stay uncovered.
  const Yuv wide{kSrc, 480, 320};
  wide.fill(235, 128, 128);  // white
  for (unsigned y = 0; y < 320; ++y)
    for (unsigned x = 0; x < 480; ++x)
      if (x >= 316) wide.Y(x, y) = 16;  // black from column 316
  show_video(wide);
  const display::Image scan = display::scan_image(0);
  ASSERT_EQ(scan.width, 320u);
  // Of the black columns only 316 to 319 fit on the display. White at 315 and black at 319 show
  // that the picture is cut and not squeezed to fit.
  EXPECT_EQ(at(scan, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(scan, 315, 319), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(scan, 319, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(scan, 0, 320), (Rgb{0, 0, 0})) << "below the channel";
  EXPECT_EQ(at(scan, 100, 479), (Rgb{0, 0, 0}));

  // With its corner at (300, 470) only 20 x 10 pixels of the layer are left on the display. They
  // come from the picture's white top-left part, so the edge stands out against the black around
  // it.
  hostk_KDPC_WMIX_SetPosition(wmix(display::kLcdMixer), 2, 300, 470);
  hostk_KDPC_WMIX_SetUpdate(wmix(display::kLcdMixer));
  const display::Image moved = display::scan_image(0);
  EXPECT_EQ(at(moved, 299, 469), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(moved, 300, 470), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(moved, 319, 479), (Rgb{255, 255, 255}));
}

// ---------------------------------------------------------------- PNG and the control command

TEST_F(DisplayTest, PanelPngRoundTripsAndTheScreenshotCommandWritesIt) {
  const Yuv video{kSrc, 320, 480};
  // Levels run from 16 to 235 along the diagonals, so rows or columns that were swapped, shifted
  // or dropped would change the picture.
  for (unsigned y = 0; y < 480; ++y)
    for (unsigned x = 0; x < 320; ++x) video.Y(x, y) = static_cast<uint8_t>(16 + (x + y) % 220);
  std::memset(mem(video.u()), 90, 320 * 480 / 4);
  std::memset(mem(video.v()), 170, 320 * 480 / 4);
  show_video(video);
  const display::Image panel = display::panel_image();
  ASSERT_EQ(display::write_png(panel, root_ + "/direct.png"), 0);
  std::optional<display::Image> back = display::read_png(root_ + "/direct.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 480u);
  EXPECT_EQ(back->height, 320u);
  // Compared as one truth value, since a failure printed by EXPECT_EQ would spell out 460800
  // bytes.
  EXPECT_TRUE(back->rgb == panel.rgb);

  std::function<void()> act;
  // The file is read back with act never called, so the command must have written it by the time
  // it answers.
  EXPECT_EQ(sim::board::control_command("screenshot state/shot.png", &act), "ok");
  back = display::read_png(root_ + "/state/shot.png");
  ASSERT_TRUE(back) << "relative to the sandbox root";
  EXPECT_TRUE(back->rgb == panel.rgb);
  EXPECT_EQ(sim::board::control_command("screenshot " + root_ + "/abs.png", &act), "ok");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/abs.png"));

  // rfind with position 0 looks only at the start, so this checks that the answer begins with
  // "error: ".
  EXPECT_EQ(sim::board::control_command("screenshot no/such/dir/x.png", &act).rfind("error: ", 0), 0u);
  EXPECT_EQ(display::write_png(panel, root_ + "/no/such/dir/x.png"), -ENOENT);
  // A directory and, below, a text file: both must come back empty and not as a picture.
  EXPECT_FALSE(display::read_png(root_ + "/state"));
  std::FILE* f = std::fopen((root_ + "/not.png").c_str(), "w");
  std::fputs("not a picture", f);
  std::fclose(f);
  EXPECT_FALSE(display::read_png(root_ + "/not.png"));
}

// ---------------------------------------------------------------- vsync

TEST_F(DisplayTest, SteppedVsyncReleasesTheWaitingThreadOncePerStep) {
  // Stops the real-time clock before the counts are read; otherwise they could move on between
  // here and the steps.
  display::take_vsync();
  const uint64_t before0 = display::vsync_count(0), before1 = display::vsync_count(1);
  std::atomic<int> woken{0};
  // Waits three times, matching the three steps given below. With fewer steps the join would never
  // return.
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      hostk_ovk_vsync0_wait();
      ++woken;
    }
  });
  EXPECT_FALSE(display::step_vsync(1)) << "nobody waits for device 1";
  EXPECT_TRUE(display::step_vsync(0, 3));
  // After the join the waiter has finished counting, so woken is final.
  waiter.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(display::vsync_count(0), before0 + 3);
  EXPECT_EQ(display::vsync_count(1), before1);
  // Back on the real-time clock the wait returns by itself.
  display::release_vsync();
  hostk_ovk_vsync1_wait();
  // Only greater is asked for, since the clock runs by itself now and may have ticked more than
  // once.
  EXPECT_GT(display::vsync_count(1), before1);
}

}  // namespace
