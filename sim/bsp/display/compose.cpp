// What the display devices show: the latched read channels of a device,
// video at the bottom, GUI and UI over it, each placed by its mixer layer,
// keyed or blended, and clipped at the display's edge. The LCD is a
// 320 x 480 portrait scan mounted so that the user sees it turned 90
// degrees clockwise.
#include <algorithm>

#include "bsp/display.h"
#include "internal.h"
#include "regs.h"

namespace hostk::bsp::display {
namespace {

// Scale fields are shift counts, so the cap of 3 means at most one sample in eight is shown.
constexpr unsigned kMaxScale = 3;

// Intermediate results of the colour sums may be negative or above 255; a plain cast would wrap
// them to a wrong colour.
uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

struct Rgb {
  uint8_t r, g, b;
  // Red lands in bits 16 to 23, the layout the layer's colour key and mask are compared in.
  uint32_t packed() const { return uint32_t{r} << 16 | uint32_t{g} << 8 | b; }
};

// Video-range YCbCr to RGB.
Rgb convert(int y, int cb, int cr) {
  // Coefficients are in 1/256, and the 128 in c rounds each channel before the shift by 8. With
  // neutral chroma, y = 16 gives 128 >> 8 = 0 and y = 235 gives 65390 >> 8 = 255.
  const int c = 298 * (y - 16) + 128, d = cb - 128, e = cr - 128;
  return {clamp8((c + 409 * e) >> 8), clamp8((c - 100 * d - 208 * e) >> 8), clamp8((c + 516 * d) >> 8)};
}

Rgb rgb565(uint16_t v) {
  const unsigned r = v >> 11, g = (v >> 5) & 0x3Fu, b = v & 0x1Fu;
  // The top bits are repeated in the low ones so that full scale stays full: 31 becomes 248 | 7 =
  // 255, where a bare shift would stop at 248.
  return {static_cast<uint8_t>(r << 3 | r >> 2), static_cast<uint8_t>(g << 2 | g >> 4),
          static_cast<uint8_t>(b << 3 | b >> 2)};
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Bytes a read of rows lines of width samples spans at the given pitch.
uint64_t extent(unsigned pitch, unsigned width, unsigned rows, unsigned bytes) {
  // The last line counts only its own samples, so a window ending at the edge of memory is not
  // refused. Pitch 1024, width 320, 2 rows of 2 bytes: 1024 + 640 = 1664. No rows span nothing,
  // which also keeps rows - 1 from wrapping.
  return rows ? uint64_t{pitch} * (rows - 1) + uint64_t{width} * bytes : 0;
}

void draw(Image& img, const ReadChannel& rc, const MixerLayer& ly) {
  const unsigned xs = std::min(rc.xscale, kMaxScale), ys = std::min(rc.yscale, kMaxScale);
  const unsigned w = rc.width >> xs, h = rc.height >> ys;
  // Must come before the unsigned subtractions below, which would wrap for a layer placed beyond
  // the edge or a picture scaled down to nothing.
  if (ly.x >= img.width || ly.y >= img.height || w == 0 || h == 0) return;
  const unsigned cols = std::min(w, img.width - ly.x), rows = std::min(h, img.height - ly.y);
  // The samples the visible part reads.
  const unsigned src_w = ((cols - 1) << xs) + 1, src_h = ((rows - 1) << ys) + 1;
  const bool yuv = rc.format == regs::kFmtYuv420;
  if (!yuv && rc.format != regs::kFmtRgb565 && rc.format != regs::kFmtArgb4444) return;
  const unsigned bytes = yuv ? 1 : 2;
  // A line offset of 0 means the lines are packed without gaps.
  const unsigned pitch = rc.line_offset[0] ? rc.line_offset[0] : rc.width * bytes;
  const unsigned cpitch = rc.line_offset[1] ? rc.line_offset[1] : rc.width / 2;
  const uint8_t* plane0 = phys(rc.base[0], extent(pitch, src_w, src_h, bytes));
  // Chroma is shared by two samples each way, so the count rounds up: 319 luma samples end at
  // index 318, which needs chroma 0 to 159, or 160 samples.
  const uint8_t* cb = yuv ? phys(rc.base[1], extent(cpitch, (src_w + 1) / 2, (src_h + 1) / 2, 1)) : nullptr;
  const uint8_t* cr = yuv ? phys(rc.base[2], extent(cpitch, (src_w + 1) / 2, (src_h + 1) / 2, 1)) : nullptr;
  if (!plane0 || (yuv && (!cb || !cr))) return;  // a channel reading outside memory shows nothing
  const uint32_t key = ly.key & ly.mask;
  for (unsigned j = 0; j < rows; ++j) {
    const unsigned sy = j << ys;
    const uint8_t* line = plane0 + size_t{sy} * pitch;
    uint8_t* out = &img.rgb[(size_t{ly.y + j} * img.width + ly.x) * 3];
    for (unsigned i = 0; i < cols; ++i, out += 3) {
      const unsigned sx = i << xs;
      Rgb px;
      unsigned alpha = 15;
      if (yuv) {
        const size_t c = size_t{sy / 2} * cpitch + sx / 2;
        // With conversion off, the raw Y, Cb and Cr bytes go out as red, green and blue.
        px = rc.convert ? convert(line[sx], cb[c], cr[c]) : Rgb{line[sx], cb[c], cr[c]};
      } else if (rc.format == regs::kFmtRgb565) {
        px = rgb565(le16(line + size_t{sx} * 2));
      } else {
        const uint16_t v = le16(line + size_t{sx} * 2);
        px = {static_cast<uint8_t>(((v >> 8) & 0xFu) * 17), static_cast<uint8_t>(((v >> 4) & 0xFu) * 17),
              static_cast<uint8_t>((v & 0xFu) * 17)};
        // Without the channel's alpha flag the top four bits are ignored and the pixel stays
        // opaque.
        if (rc.alpha) alpha = v >> 12;
      }
      // The key is tested after expansion to 8 bits a channel, so a mask can leave out the low
      // bits that rgb565 fills in. A mask of 0 with the key on matches every pixel and hides the
      // layer.
      if (ly.key_on && (px.packed() & ly.mask) == key) continue;
      if (alpha == 15) {
        out[0] = px.r, out[1] = px.g, out[2] = px.b;
      } else {
        const uint8_t c[3] = {px.r, px.g, px.b};
        // Adding 7 rounds to the nearest fifteenth: 255 at alpha 5 over 0 gives 1282 / 15 = 85.
        // Alpha 0 leaves the pixel below as it was.
        for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>((c[k] * alpha + out[k] * (15 - alpha) + 7) / 15);
      }
    }
  }
}

Image scan(const regs::Snapshot& s, int dev) {
  const Device dv = regs::device(s, dev);
  // The vector starts at zero, so a device that is off, and any area no channel covers, comes out
  // black at the device's full size.
  Image img{dv.width, dv.height, std::vector<uint8_t>(size_t{dv.width} * dv.height * 3)};
  if (!dv.on) return img;
  // Drawing order is stacking order: each channel keys or blends against what the earlier ones
  // left in the image.
  for (int c : {regs::kVideo, regs::kGui, regs::kUi}) {
    const ReadChannel rc = regs::channel(s, dev, c);
    // GUI and UI share one mixer layer, and with it position and colour key; video has its own.
    if (rc.enabled) draw(img, rc, regs::layer(s, dev, c == regs::kVideo ? regs::kVideoLayer : regs::kUiLayer));
  }
  return img;
}

}  // namespace

Image scan_image(int dev) {
  // A bad device number gives an empty image, not a black one.
  if (dev < 0 || dev >= regs::kDevices) return {};
  return scan(regs::snapshot(), dev);
}

Image panel_image() {
  const Image s = scan_image(0);
  Image u{s.height, s.width, std::vector<uint8_t>(s.rgb.size())};
  // Turned 90 degrees clockwise: the scan's left column, bottom up, is the top row.
  for (unsigned uy = 0; uy < u.height; ++uy)
    for (unsigned ux = 0; ux < u.width; ++ux) {
      // Output column ux comes from scan row height - 1 - ux, and output row uy from scan column
      // uy.
      const uint8_t* from = &s.rgb[(size_t{s.height - 1 - ux} * s.width + uy) * 3];
      std::copy(from, from + 3, &u.rgb[(size_t{uy} * u.width + ux) * 3]);
    }
  return u;
}

Image composite_image() { return scan_image(1); }

ReadChannel read_channel(uint32_t kernel_addr) {
  int d, c;
  if (!regs::rdma_at(kernel_addr, &d, &c)) return {};
  return regs::channel(regs::snapshot(), d, c);
}

MixerLayer mixer_layer(uint32_t mixer_kernel_addr, unsigned layer) {
  int d;
  if (!regs::wmix_at(mixer_kernel_addr, &d) || layer >= regs::kLayers) return {};
  return regs::layer(regs::snapshot(), d, layer);
}

Device device(int dev) {
  if (dev < 0 || dev >= regs::kDevices) return {};
  return regs::device(regs::snapshot(), dev);
}

void reset() {
  regs::power_on();
  // 4:2:0 takes one luma byte per pixel and two quarter-size chroma planes, hence 3/2 of the luma
  // size in total.
  const uint32_t luma = kPanelWidth * kPanelHeight;
  if (uint8_t* p = phys(regs::kBootPicture, luma * 3 / 2)) {
    // Luma 16 with chroma 128 is black in video range; zeros everywhere would convert to green.
    std::fill(p, p + luma, uint8_t{16});
    std::fill(p + luma, p + luma * 3 / 2, uint8_t{128});
  }
  reset_vsync();
  reset_engines();
}

}  // namespace hostk::bsp::display
