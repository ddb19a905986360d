// The scaler (operation 16: bilinear scaling of a YUV 4:2:0 window into a
// window of another picture) and the 2-D engine (operation 257: copy or
// rotate a window of a 16-bit or YUV 4:2:0 picture), working on simulated
// physical memory. A request is checked whole before anything is written:
// a window outside its image or a picture outside memory writes nothing.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bsp/display.h"
#include "hostk/hostk.h"
#include "internal.h"
#include "../../hostk/src/internal.h"

#include "linux/types.h"
#include "linux/fs.h"
#include <mach/ost_display.h>

namespace hostk::bsp::display {

uint8_t* phys(uint64_t addr, uint64_t len) {
  uint8_t* ram = hostk::ram();
  if (!ram || addr < hostk::kRamBase || len > hostk::kRamSize || addr - hostk::kRamBase > hostk::kRamSize - len)
    return nullptr;
  return ram + (addr - hostk::kRamBase);
}

namespace {

constexpr unsigned kScalerYuv420 = 3;
constexpr unsigned kGrpRgb16 = 18, kGrpYuv420 = 24;
constexpr unsigned kGrpCopy = 0;

// Files the engines were opened on, per engine.
struct Opened {
  std::mutex lock;
  std::set<const struct file*> files;
  int open(const struct file* f) {
    if (!f) return -EINVAL;
    std::lock_guard<std::mutex> g(lock);
    files.insert(f);
    return 0;
  }
  int release(const struct file* f) {
    std::lock_guard<std::mutex> g(lock);
    return files.erase(f) ? 0 : -EBADF;
  }
  bool is_open(const struct file* f) {
    std::lock_guard<std::mutex> g(lock);
    return files.count(f) != 0;
  }
  bool open_in(const struct module* m) {
    std::lock_guard<std::mutex> g(lock);
    for (const struct file* f : files)
      if (hostk::detail::in_module(f, m)) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    files.clear();
  }
};
Opened g_scaler, g_grp;

// A module must release the engines it opened before it goes.
struct RegisterEngineChecks {
  RegisterEngineChecks() {
    hostk::detail::add_leak_check([](const struct module* m, std::string* what) {
      for (auto [engine, name] : {std::pair{&g_scaler, "the scaler"}, std::pair{&g_grp, "the 2-D engine"}})
        if (engine->open_in(m)) {
          *what = std::string(name) + " still open on a file of the module";
          return true;
        }
      return false;
    });
  }
} register_engine_checks;

// One plane of a picture in memory.
struct Plane {
  uint8_t* data = nullptr;
  unsigned width = 0, height = 0;  // in samples
  unsigned stride = 0;             // in bytes
};

// The plane at addr, or a null plane when it is not all in memory.
Plane plane_at(uint32_t addr, unsigned width, unsigned height, unsigned bytes_per_sample) {
  const uint64_t stride = uint64_t{width} * bytes_per_sample;
  Plane p{phys(addr, stride * height), width, height, 0};
  if (p.data) p.stride = static_cast<unsigned>(stride);  // fits: the plane lies in memory
  return p;
}

struct Window {
  unsigned left, top, right, bottom;  // right and bottom exclusive
  unsigned width() const { return right - left; }
  unsigned height() const { return bottom - top; }
};

bool window_fits(const Window& w, unsigned width, unsigned height) {
  return w.left < w.right && w.top < w.bottom && w.right <= width && w.bottom <= height;
}

// The chroma window of a luma window (half size, rounded outwards).
Window chroma(const Window& w) { return {w.left / 2, w.top / 2, (w.right + 1) / 2, (w.bottom + 1) / 2}; }

// Fixed-point source positions (16.16) of each destination sample, pixel
// centres mapped onto pixel centres, clamped to the source window.
std::vector<uint32_t> positions(unsigned src_first, unsigned src_count, unsigned dst_count) {
  std::vector<uint32_t> pos(dst_count);
  const uint64_t step = (uint64_t{src_count} << 16) / dst_count;
  const int64_t lo = int64_t{src_first} << 16, hi = int64_t{src_first + src_count - 1} << 16;
  for (unsigned i = 0; i < dst_count; ++i) {
    int64_t p = lo + static_cast<int64_t>((2 * uint64_t{i} + 1) * step / 2) - (1 << 15);
    pos[i] = static_cast<uint32_t>(p < lo ? lo : p > hi ? hi : p);
  }
  return pos;
}

void scale_plane(const Plane& src, const Window& sw, const Plane& dst, const Window& dw) {
  const std::vector<uint32_t> xs = positions(sw.left, sw.width(), dw.width());
  const std::vector<uint32_t> ys = positions(sw.top, sw.height(), dw.height());
  for (unsigned j = 0; j < dw.height(); ++j) {
    const unsigned y0 = ys[j] >> 16, fy = (ys[j] >> 8) & 0xFFu;
    const unsigned y1 = y0 + 1 < sw.bottom ? y0 + 1 : y0;
    const uint8_t* r0 = src.data + size_t{y0} * src.stride;
    const uint8_t* r1 = src.data + size_t{y1} * src.stride;
    uint8_t* out = dst.data + size_t{dw.top + j} * dst.stride + dw.left;
    for (unsigned i = 0; i < dw.width(); ++i) {
      const unsigned x0 = xs[i] >> 16, fx = (xs[i] >> 8) & 0xFFu;
      const unsigned x1 = x0 + 1 < sw.right ? x0 + 1 : x0;
      const unsigned top = r0[x0] * (256 - fx) + r0[x1] * fx;
      const unsigned bottom = r1[x0] * (256 - fx) + r1[x1] * fx;
      out[i] = static_cast<uint8_t>((top * (256 - fy) + bottom * fy + (1u << 15)) >> 16);
    }
  }
}

long scale(const struct ost_scaler_req& r) {
  if (r.src_fmt != kScalerYuv420 || r.dest_fmt != kScalerYuv420) return -EINVAL;
  const Window sw{r.src_winLeft, r.src_winTop, r.src_winRight, r.src_winBottom};
  const Window dw{r.dest_winLeft, r.dest_winTop, r.dest_winRight, r.dest_winBottom};
  if (!window_fits(sw, r.src_ImgWidth, r.src_ImgHeight) || !window_fits(dw, r.dest_ImgWidth, r.dest_ImgHeight))
    return -EINVAL;
  // Chroma at half size in both directions: pictures of even size only.
  if ((r.src_ImgWidth | r.src_ImgHeight | r.dest_ImgWidth | r.dest_ImgHeight) & 1u) return -EINVAL;
  const unsigned sw2 = r.src_ImgWidth / 2, sh2 = r.src_ImgHeight / 2;
  const unsigned dw2 = r.dest_ImgWidth / 2, dh2 = r.dest_ImgHeight / 2;
  const Plane src[3] = {plane_at(r.src_Yaddr, r.src_ImgWidth, r.src_ImgHeight, 1), plane_at(r.src_Uaddr, sw2, sh2, 1),
                        plane_at(r.src_Vaddr, sw2, sh2, 1)};
  const Plane dst[3] = {plane_at(r.dest_Yaddr, r.dest_ImgWidth, r.dest_ImgHeight, 1),
                        plane_at(r.dest_Uaddr, dw2, dh2, 1), plane_at(r.dest_Vaddr, dw2, dh2, 1)};
  for (int p = 0; p < 3; ++p)
    if (!src[p].data || !dst[p].data) return -EFAULT;
  scale_plane(src[0], sw, dst[0], dw);
  for (int p = 1; p < 3; ++p) scale_plane(src[p], chroma(sw), dst[p], chroma(dw));
  return 0;
}

// Where sample (u, v) of a w x h window lands, relative to the rotated
// window's top-left corner.
void rotated(unsigned code, unsigned u, unsigned v, unsigned w, unsigned h, unsigned* x, unsigned* y) {
  switch (code) {
    case OST_GRP_ROT_90:
      *x = h - 1 - v, *y = u;
      break;
    case OST_GRP_ROT_180:
      *x = w - 1 - u, *y = h - 1 - v;
      break;
    case OST_GRP_ROT_270:
      *x = v, *y = w - 1 - u;
      break;
    default:
      *x = u, *y = v;
  }
}

// Writes the w x h window samples, rotated, to dst at (dx, dy).
template <typename Sample>
void turn(const std::vector<uint8_t>& win, unsigned w, unsigned h, const Plane& dst, unsigned dx, unsigned dy,
          unsigned code) {
  const auto* in = reinterpret_cast<const Sample*>(win.data());
  for (unsigned v = 0; v < h; ++v)
    for (unsigned u = 0; u < w; ++u) {
      unsigned x, y;
      rotated(code, u, v, w, h, &x, &y);
      std::memcpy(dst.data + size_t{dy + y} * dst.stride + size_t{dx + x} * sizeof(Sample), &in[size_t{v} * w + u],
                  sizeof(Sample));
    }
}

// Copies the window (sx, sy, w, h) of src to dst at (dx, dy), rotated. The
// source window is read whole first, so a destination over the source is
// safe.
void rotate_plane(const Plane& src, unsigned sx, unsigned sy, unsigned w, unsigned h, const Plane& dst, unsigned dx,
                  unsigned dy, unsigned code, unsigned bytes) {
  std::vector<uint8_t> win(size_t{w} * h * bytes);
  for (unsigned v = 0; v < h; ++v)
    std::memcpy(&win[size_t{v} * w * bytes], src.data + size_t{sy + v} * src.stride + size_t{sx} * bytes,
                size_t{w} * bytes);
  if (code == kGrpCopy) {
    for (unsigned v = 0; v < h; ++v)
      std::memcpy(dst.data + size_t{dy + v} * dst.stride + size_t{dx} * bytes, &win[size_t{v} * w * bytes],
                  size_t{w} * bytes);
    return;
  }
  if (bytes == 2)
    turn<uint16_t>(win, w, h, dst, dx, dy, code);
  else
    turn<uint8_t>(win, w, h, dst, dx, dy, code);
}

long rotate(const struct ost_grp_req& r) {
  const unsigned code = r.rotation;
  if (code != kGrpCopy && code != OST_GRP_ROT_90 && code != OST_GRP_ROT_180 && code != OST_GRP_ROT_270) return -EINVAL;
  if (r.src_fmt != r.dst_fmt || (r.src_fmt != kGrpRgb16 && r.src_fmt != kGrpYuv420)) return -EINVAL;
  const bool yuv = r.src_fmt == kGrpYuv420;
  const bool turns = code == OST_GRP_ROT_90 || code == OST_GRP_ROT_270;
  const unsigned w = r.src_width, h = r.src_height;
  const unsigned rw = turns ? h : w, rh = turns ? w : h;
  // 64-bit sums: the fields come from the module and may be anything.
  if (w == 0 || h == 0 || uint64_t{r.src_x} + w > r.src_img_width || uint64_t{r.src_y} + h > r.src_img_height ||
      uint64_t{r.dst_x} + rw > r.dst_img_width || uint64_t{r.dst_y} + rh > r.dst_img_height)
    return -EINVAL;
  // YUV 4:2:0 keeps its chroma at half size: everything on even samples.
  if (yuv && ((r.src_img_width | r.src_img_height | r.dst_img_width | r.dst_img_height | r.src_x | r.src_y | w | h |
               r.dst_x | r.dst_y) &
              1u))
    return -EINVAL;
  const unsigned bytes = yuv ? 1 : 2;
  const int planes = yuv ? 3 : 1;
  Plane src[3], dst[3];
  for (int p = 0; p < planes; ++p) {
    const unsigned div = p ? 2 : 1;
    src[p] = plane_at(r.src_addr[p], r.src_img_width / div, r.src_img_height / div, bytes);
    dst[p] = plane_at(r.dst_addr[p], r.dst_img_width / div, r.dst_img_height / div, bytes);
    if (!src[p].data || !dst[p].data) return -EFAULT;
  }
  for (int p = 0; p < planes; ++p) {
    const unsigned div = p ? 2 : 1;
    rotate_plane(src[p], r.src_x / div, r.src_y / div, w / div, h / div, dst[p], r.dst_x / div, r.dst_y / div, code,
                 bytes);
  }
  return 0;
}

}  // namespace

void reset_engines() {
  g_scaler.clear();
  g_grp.clear();
}

}  // namespace hostk::bsp::display

using hostk::bsp::display::g_grp;
using hostk::bsp::display::g_scaler;

extern "C" {

int hostk_ostxxx_scaler_open(struct inode*, struct file* filp) { return g_scaler.open(filp); }

long hostk_ostxxx_scaler_ioctl(struct file* filp, unsigned int cmd, unsigned long arg) {
  if (!g_scaler.is_open(filp)) return -EBADF;
  if (cmd != OST_SCALER_SCALE) return -EINVAL;
  if (!arg) return -EFAULT;
  return hostk::bsp::display::scale(*reinterpret_cast<const struct ost_scaler_req*>(arg));
}

int hostk_ostxxx_scaler_release(struct inode*, struct file* filp) { return g_scaler.release(filp); }

int hostk_ostxxx_grp_open(struct inode*, struct file* filp) { return g_grp.open(filp); }

long hostk_ostxxx_grp_ioctl(struct file* filp, unsigned int cmd, unsigned long arg) {
  if (!g_grp.is_open(filp)) return -EBADF;
  if (cmd != OST_GRP_ROTATE) return -EINVAL;
  if (!arg) return -EFAULT;
  return hostk::bsp::display::rotate(*reinterpret_cast<const struct ost_grp_req*>(arg));
}

int hostk_ostxxx_grp_release(struct inode*, struct file* filp) { return g_grp.release(filp); }

}  // extern "C"
