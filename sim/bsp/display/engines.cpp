// The scaler (operation 16: bilinear scaling of a YUV 4:2:0 window into a
// window of another picture) and the 2-D engine (operation 257: copy or
// rotate a window of a 16-bit or YUV 4:2:0 picture), working on simulated
// physical memory. A request is checked whole before anything is written:
// a window outside its image or a picture outside memory writes nothing.
// The pixel work itself is in pixels.cpp.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "bsp/display.h"
#include "hostk/hostk.h"
#include "internal.h"
#include "pixels.h"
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

// The plane at addr, or a null plane when it is not all in memory.
Plane plane_at(uint32_t addr, unsigned width, unsigned height, unsigned bytes_per_sample) {
  const uint64_t stride = uint64_t{width} * bytes_per_sample;
  Plane p{phys(addr, stride * height), width, height, 0};
  if (p.data) p.stride = static_cast<unsigned>(stride);  // fits: the plane lies in memory
  return p;
}

bool window_fits(const Window& w, unsigned width, unsigned height) {
  return w.left < w.right && w.top < w.bottom && w.right <= width && w.bottom <= height;
}

// The chroma window of a luma window (half size, rounded outwards).
Window chroma(const Window& w) { return {w.left / 2, w.top / 2, (w.right + 1) / 2, (w.bottom + 1) / 2}; }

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

Turn turn_of(unsigned code) {
  switch (code) {
    case OST_GRP_ROT_90:
      return Turn::k90;
    case OST_GRP_ROT_180:
      return Turn::k180;
    case OST_GRP_ROT_270:
      return Turn::k270;
    default:
      return Turn::kNone;
  }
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
    rotate_plane(src[p], r.src_x / div, r.src_y / div, w / div, h / div, dst[p], r.dst_x / div, r.dst_y / div,
                 turn_of(code), bytes);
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
